#pragma once
// The world an end-to-end test runs the updater in: its own HOME and TMPDIR, an install
// directory, and a local update host reached through http_proxy, serving releases built by the
// publisher from a small test client.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "main/state.hpp"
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
};

// The test client of `version`, packaged once per test program: Duskmere.app whose executable
// appends "Duskmere client started {version}" to the file named by DM_CLIENT_MARKER, its
// Contents/Resources/version.txt, and a top-level only-{version}.txt. `padding` bytes of random
// data are added as Contents/Resources/data.bin (for transfers that must take a while).
const BuiltRelease& built_release(std::string_view version, std::size_t padding = 0);

class UpdaterEnv {
 public:
  UpdaterEnv();

  const std::filesystem::path& install_dir() const { return install_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& host_root() const { return host_root_; }
  const std::filesystem::path& marker() const { return marker_; }
  tools::UpdateHost& host() { return host_; }

  // Puts the release's package on the host under `url` (default name when empty) and returns a
  // manifest naming it; serve() makes it the published one.
  Manifest stage(const BuiltRelease& release, std::string url = {});
  void serve(const Manifest& manifest);
  // stage() + serve().
  Manifest publish(std::string_view version);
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
  // Requests the host saw for a path ("/name").
  std::vector<tools::HostRequest> requests_for(std::string_view path) const;

 private:
  TempDir root_;
  std::filesystem::path home_, tmp_, install_, host_root_, marker_;
  tools::UpdateHost host_;
};

// Success when `needle` occurs in `text`; the failure shows the whole text.
::testing::AssertionResult Contains(const std::string& text, std::string_view needle);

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
