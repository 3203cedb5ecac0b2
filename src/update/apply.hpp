#pragma once
// Applying a staged package over the installation (with a backup), and first-time installation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "extract/extract.hpp"
#include "install/state.hpp"
#include "install/state_store.hpp"
#include "install/tree.hpp"
#include "manifest/file_list.hpp"

namespace dm {

// Entries whose extension is exactly "zst", in listing order.
Result<std::vector<std::filesystem::path>> find_staged_packages(const std::filesystem::path& staging_dir);

// Whether the state a run started with says the installation may already hold (part of) a new,
// untried version: an apply cut short (`applying`), or an update whose run did not finish after its
// apply (`pending` with `target_version` as `new_version`, or with a `new_version` the local
// manifest copy, `installed_version`, does not name yet). The existing backup is then the last
// good copy and must be kept.
bool apply_unfinished(const UpdateState& prior, const std::optional<std::string>& target_version,
                      const std::optional<std::string>& installed_version);

// Whether the next apply keeps .backup instead of backing the installation up: an apply cut short
// (its marker), a repair cut short, or apply_unfinished by the state the run started with.
bool keeps_backup(const std::filesystem::path& install_dir, const UpdateState& prior,
                  const std::optional<std::string>& target_version,
                  const std::optional<std::string>& installed_version);

struct ApplyOptions {
  // The exact file to unpack; without it the first staged package found is used.
  std::optional<std::filesystem::path> package = std::nullopt;
  // The version being applied, and the one the local manifest copy names, when the caller knows them.
  std::optional<std::string> target_version = std::nullopt;
  std::optional<std::string> installed_version = std::nullopt;
  // Puts the new version into the installation in place of unpacking a package (a delta, with the
  // full package as its fallback); runs after the backup, like the unpacking.
  std::function<Status(const std::filesystem::path& install_dir)> unpack = nullptr;
  // What `unpack` adds to the installation's file system (a delta's delta_space_needed).
  std::uint64_t unpack_room = 0;
  // The release's file list, fetched and checked before the backup, when the release has one.
  const FileList* file_list = nullptr;
  // Its bytes as fetched, kept as they are for .apply-lists; empty: file_list is encoded again.
  std::string_view encoded_file_list = {};
  // Where the apply's lines go: the front end's own logger.
  std::shared_ptr<spdlog::logger> log = log::get(log::kMain);
};

// The steps of an apply, for front ends that run them in their own order:
// 1. Finishes an interrupted restore; refuses the update while a directory stands where
//    options.file_list has a link or a file and holds what no release installed
//    (update/dirs_in_the_way.hpp); reads and checks options.package when set (check_package);
//    refuses an update whose backup and unpacking (the package's space_needed, or unpack_room) do not fit
//    together (ensure_room_for: "Not enough room to install {version}: ..."), before anything is
//    copied; backs the installation up into .backup (or keeps .backup when the installation may
//    hold part of an untried version); then, with the backup's own room taken, refuses a package
//    the installation has no room to unpack ("Not enough disk space: ..."); then saves `applying`.
//    The installation is untouched until then, so a refusal leaves it whole and the state
//    recoverable. Last, under the apply marker, it removes the directories standing where the
//    release has a link or a file (which neither tar nor the delta can replace while they hold
//    anything). Returns the checked package for step 2.
Result<std::optional<CheckedPackage>> back_up_for_apply(const std::filesystem::path& install_dir, StateStore& store,
                                                        const ApplyOptions& options);
// 2. Unpacks the package over the installation under the apply marker (directories the release
//    made read-only are opened while tar writes, and get their modes back). A package not checked
//    in step 1 (the full package after a delta failed) is checked, its room included, first.
Status unpack_over_installation(const CheckedPackage& package, const std::filesystem::path& install_dir);
Status unpack_over_installation(const std::filesystem::path& package, const std::filesystem::path& install_dir);
// 3. With the release's file list, gives every directory it lists the listed mode (less the umask
//    for a player) where it has another: what an apply cut short left opened for writing is closed
//    again. Then flushes the new version to disk, records the files the apply wrote
//    (update/written_files.hpp) when the release has a file list, saves `pending` (applied_at now,
//    no startup attempts, no error) and removes the apply marker. Both front ends record a
//    successful apply here.
Status finish_apply(const std::filesystem::path& install_dir, StateStore& store, const FileList* file_list,
                    const std::shared_ptr<spdlog::logger>& log = log::get(log::kMain));

// In this order: an unfinished restore is finished; the package (unless `unpack` is given) is
// chosen and checked; the room of the backup and the unpacking together is checked; the backup is
// made (or kept when the installation may hold part of an untried version); the room to unpack is
// checked, and only then `applying` saved; directories in the way of the release's links and files
// are removed; the package (or `unpack`) is put in under the apply marker; entries the release
// dropped are removed; the updater updates itself; listed directories get their listed modes; what
// was written is flushed and recorded, `pending` saved, and the markers removed; only then does
// manifest.json from staging become the local copy; staging is removed.
Status apply_update(const std::filesystem::path& staging_dir, const std::filesystem::path& install_dir,
                    StateStore& store, const ApplyOptions& options = {});

// The `install` command, a first-time installation from a package file: `install_dir` is created
// when missing, the package checked to fit and unpacked over it, and the Applications link made.
// No backup, state or manifest copy is written.
Status first_install(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                     const std::shared_ptr<spdlog::logger>& log = log::get(log::kMain));

}  // namespace dm
