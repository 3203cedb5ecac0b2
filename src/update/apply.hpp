#pragma once
// Applying a staged package over the installation (with a backup), and first-time installation.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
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

struct ApplyOptions {
  // The exact file to unpack; without it the first staged package found is used.
  std::optional<std::filesystem::path> package = std::nullopt;
  // The version being applied, and the one the local manifest copy names, when the caller knows them.
  std::optional<std::string> target_version = std::nullopt;
  std::optional<std::string> installed_version = std::nullopt;
  // Puts the new version into the installation in place of unpacking a package (a delta, with the
  // full package as its fallback); runs after the backup, like the unpacking.
  std::function<Status(const std::filesystem::path& install_dir)> unpack = nullptr;
  // The release's file list, fetched and checked before the backup, when the release has one.
  const FileList* file_list = nullptr;
};

// The steps of an apply, for front ends that run them in their own order:
// 1. Finishes an interrupted restore; refuses the update when a directory stands where the
//    release (options.file_list) has a link or a file and holds what no release installed
//    (update/dirs_in_the_way.hpp, judged against the list copy too); then backs the installation
//    up into .backup (or keeps .backup when the installation may hold part of an untried
//    version) and saves `applying`. The installation is untouched until then. Last, under the
//    apply marker, it removes the directories standing where the release has a link or a file
//    (which neither tar nor the delta can replace while they hold anything).
Status back_up_for_apply(const std::filesystem::path& install_dir, StateStore& store, const ApplyOptions& options);
// 2. Unpacks the package over the installation under the apply marker (directories the release
//    made read-only are opened while tar writes, and get their modes back).
Status unpack_over_installation(const std::filesystem::path& package, const std::filesystem::path& install_dir);
// 3. Flushes the new version to disk, records the files the apply wrote (update/written_files.hpp)
//    when the release has a file list, saves `pending` (applied_at now, no startup attempts) and
//    removes the apply marker.
Status finish_apply(const std::filesystem::path& install_dir, StateStore& store, const FileList* file_list);

// State applying -> backup (kept when the installation may hold part of the target) -> unpack ->
// manifest.json from staging -> self-update -> flush -> pending -> staging removed. An unfinished
// restore is finished first.
Status apply_update(const std::filesystem::path& staging_dir, const std::filesystem::path& install_dir,
                    StateStore& store, const ApplyOptions& options = {});

Status install_package(const std::filesystem::path& package, const std::filesystem::path& install_dir);

}  // namespace dm
