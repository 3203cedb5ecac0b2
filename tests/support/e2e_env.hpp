#pragma once
// The world an end-to-end test runs the updater in: its own HOME and TMPDIR, an install
// directory, and a local update host reached through http_proxy, serving releases built by the
// publisher from a small test client.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/state.hpp"
#include "manifest/manifest.hpp"
#include "publish.hpp"
#include "support/binary_runner.hpp"
#include "support/temp_dir.hpp"
#include "update_host.hpp"

namespace dm::test {

struct BuiltRelease {
  std::string version;
  std::filesystem::path package;
  tools::FileDigest digest;
  std::filesystem::path tree = {};  // what the package holds (empty for packages built by a test itself)
};

// The test client of `version`, packaged once per test program: Duskmere.app whose executable
// (mode 0555) appends "Duskmere client started {version}" to the file named by DM_CLIENT_MARKER,
// its Contents/Resources/version.txt, a read-only Contents/Resources/locked (0555) holding another
// version.txt (0444), and a top-level only-{version}.txt. `padding` bytes of random data are added
// as Contents/Resources/data.bin (for transfers that must take a while), the same in every version;
// `own` bytes of random data that differ from version to version as Contents/Resources/level.bin.
const BuiltRelease& built_release(std::string_view version, std::size_t padding = 0, std::size_t own = 0);
// 2.0.0 with `zeros` bytes of zeros added (Contents/Resources/big.bin), built under `dir`: a
// package of a few kilobytes that unpacks to much more, built by the publisher (whose packages
// state no unpacked size).
BuiltRelease release_unpacking_to(const std::filesystem::path& dir, std::size_t zeros);
// Writes that client tree (without padding) into `dir`, as an installation or backup made by hand.
void write_client_tree(const std::filesystem::path& dir, std::string_view version);
// The release `version` of the tree a test built at `tree`, packaged into `package`.
BuiltRelease package_tree(const std::filesystem::path& tree, std::string_view version,
                          const std::filesystem::path& package);

// A client holding kRetypedLink and kRetypedFile as directories (kRetypedLink's parent read-only,
// a read-only directory inside kRetypedLink), or with kRetypedLink a link to "A" beside it and
// kRetypedFile a file; built below `dir`. Without a shape, 1.0.0 holds the directories and every
// other version the link and the file.
inline const std::string kRetypedLink = "Duskmere.app/Contents/Frameworks/Engine.framework/Versions/Current";
inline const std::string kRetypedFile = "Duskmere.app/Contents/Resources/config";
enum class Retyped { Directories, LinkAndFile };
BuiltRelease retyping_release(const std::filesystem::path& dir, std::string_view version, Retyped shape);
BuiltRelease retyping_release(const std::filesystem::path& dir, std::string_view version);

// One entry of a directory tree, as the end-to-end tests compare trees.
struct TreeEntry {
  enum class Kind { File, Directory, Symlink, Other };
  Kind kind = Kind::Other;
  unsigned mode = 0;  // permission bits (07777)
  // File: its bytes when short, else "sha256:<hex>"; symlink: its target; other: "fifo", "socket"
  // or "device"; directory: "" (or why it could not be listed).
  std::string content;
  bool operator==(const TreeEntry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TreeEntry& entry);

// Relative path ("a/b", sorted) -> entry.
using TreeSnapshot = std::map<std::string, TreeEntry>;

// Everything under `dir` except, at its top, the updater's own entries (is_reserved_name: the
// ones a backup leaves out) and the `skipped` names. An absent `dir` gives an empty snapshot.
TreeSnapshot snapshot_tree(const std::filesystem::path& dir, std::initializer_list<std::string_view> skipped = {});
// `top` unpacked over `base`: entries of `top` replace those of `base`, the rest of `base` stays.
TreeSnapshot overlay(TreeSnapshot base, const TreeSnapshot& top);
// `tree` without FIFOs, sockets and devices (what a backup of it holds).
TreeSnapshot without_special_files(TreeSnapshot tree);
// Success when equal; the failure lists every path missing, unexpected or different, with both sides.
::testing::AssertionResult SameTree(const TreeSnapshot& expected, const TreeSnapshot& actual);
// What updating an installation that was `before` to `release` must leave, apart from the files
// the updater adds next to the release's (manifest.json, the list copy, assets.dmpak): compare with
// UpdaterEnv::unpacked().
TreeSnapshot unpacked_over(const TreeSnapshot& before, const BuiltRelease& release);
// The same for an installation the updater installed from `previous` (so with its file list): in
// addition, what `previous` installed, `release` no longer has and is still as `previous` installed
// it is gone (a directory once nothing is left in it).
TreeSnapshot updated_from(const TreeSnapshot& before, const BuiltRelease& previous, const BuiltRelease& release);

class UpdaterEnv {
 public:
  UpdaterEnv();

  const std::filesystem::path& install_dir() const { return install_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& host_root() const { return host_root_; }
  const std::filesystem::path& marker() const { return marker_; }
  tools::UpdateHost& host() { return host_; }

  // Puts the release's package on the host under `url` (default name when empty), and for a
  // release built from a tree its file list and store files, and returns a manifest naming them;
  // serve() makes it the published one.
  Manifest stage(const BuiltRelease& release, std::string url = {});
  void serve(const Manifest& manifest);
  // stage() + serve().
  Manifest publish(std::string_view version);
  // Builds the delta from `from` to `to` onto the host and lists it in the manifest.
  void add_delta(Manifest& manifest, const BuiltRelease& from, const BuiltRelease& to);
  // Spoils the payload of the listed delta's last-written file, so that its apply fails part way
  // (after earlier files were replaced), and lists the spoiled file with its new digest and size.
  void spoil_delta_part_way(Manifest& manifest);
  // Lists every file of the staged release larger than `chunk_size` (read from `release.tree`) as
  // chunks of that size (a fixed cut: the list's form is what the updater reads, not where it is
  // cut), puts each chunk into the host's store and names the new list in `manifest`.
  void cut_into_chunks(Manifest& manifest, const BuiltRelease& release, std::size_t chunk_size);
  // Adds a standalone asset bundle with `content` to the manifest and the host.
  void add_asset(Manifest& manifest, std::string_view content);

  // The updater with --install-dir and then `args`, in the test's environment.
  RunResult run(const std::vector<std::string>& args, const EnvMap& extra_env = {}) const;
  std::vector<std::string> command(const std::vector<std::string>& args) const;
  EnvMap env() const;

  // The state file as the updater reads it; a test failure when it does not parse.
  UpdateState state() const;
  // Waits for the launched client's marker file and returns its content ("" when it never came).
  std::string wait_for_client() const;
  // The version.txt of the installed client, or of the backup.
  std::string installed_version() const;
  std::string backup_version() const;
  // Snapshots of the installation and of its backup (snapshot_tree); unpacked() leaves out
  // manifest.json, the list copy and assets.dmpak, for comparing with unpacked_over().
  TreeSnapshot installation() const;
  TreeSnapshot backup() const;
  TreeSnapshot unpacked() const;
  // Requests the host saw for a path ("/name").
  std::vector<tools::HostRequest> requests_for(std::string_view path) const;

 private:
  TempDir root_;
  std::filesystem::path home_, tmp_, install_, host_root_, marker_;
  tools::UpdateHost host_;
};

// The size of the file at `path`, 0 when there is none (a download that has not begun).
std::uint64_t size_or_zero(const std::filesystem::path& path);

// Starts `update --no-launch` and kills it (SIGKILL) the moment `path` appears. True when the kill
// landed while `path` was still there (the step it marks unfinished); false when it came too late.
bool kill_update_when_present(const UpdaterEnv& env, const std::filesystem::path& path);
// The same for the updater run with `args`.
bool kill_when_present(const UpdaterEnv& env, const std::vector<std::string>& args, const std::filesystem::path& path);
// The same for a moment `reached` tells (polled while the run goes on): true when it still held
// after the kill.
bool kill_when(const UpdaterEnv& env, const std::vector<std::string>& args, const std::function<bool()>& reached);

// A tar first on PATH that announces itself (its pid into home/tar.pid) and then never finishes,
// so a kill lands inside the unpacking: before anything is unpacked, or, with `unpack_first`,
// once the real tar has unpacked everything (the installation then holds the new version while
// the state still says `applying`).
EnvMap env_with_stalling_tar(const UpdaterEnv& env, bool unpack_first);

// A tar first on PATH that first fills the file system holding `filler` with that file (as another
// program might, once the package is downloaded and checked), then runs the real tar.
EnvMap env_with_filling_tar(const UpdaterEnv& env, const std::filesystem::path& filler);

// The updater with `args` (an update) run with env_with_stalling_tar, from the moment its tar
// stalls: it holds the install directory's lock with the apply under way. Destroying it, or
// kill_now(), kills both with SIGKILL, leaving the apply cut short.
class StalledApply {
 public:
  StalledApply(const UpdaterEnv& env, bool unpack_first,
               const std::vector<std::string>& args = {"update", "--no-launch"});
  ~StalledApply() { kill_now(); }
  StalledApply(const StalledApply&) = delete;
  StalledApply& operator=(const StalledApply&) = delete;
  // False (after a test failure naming the run's log) when tar never started.
  bool stalled() const { return tar_pid_ > 0; }
  void kill_now();

 private:
  BackgroundProcess updater_;
  int tar_pid_ = -1;
};

// Runs the update with `args` and kills it inside the unpacking (see StalledApply).
void cut_apply(const UpdaterEnv& env, bool unpack_first,
               const std::vector<std::string>& args = {"update", "--no-launch"});

// Success when `needle` occurs in `text`; the failure shows the whole text.
::testing::AssertionResult Contains(const std::string& text, std::string_view needle);
// Standard output as the one JSON document it must be; an empty object (and a test failure) when
// anything else is there.
nlohmann::json json_alone(const RunResult& r);

// Names a table row after its `name` field in the test's name.
struct CaseName {
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P>& row) const {
    return row.param.name;
  }
};

// The state file's text with these fields (pending, attempts, window start) for crash-loop tests.
std::string pending_state_json(unsigned attempts, Timestamp window_start);

}  // namespace dm::test
