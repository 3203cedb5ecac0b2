// Applying a staged package over the installation, and first-time installation.
//
// Backup rule: an apply cut short (power loss, SIGKILL) must never let the next run replace the
// last good copy with a half-applied installation, nor leave .backup partial or missing.
// - .backup is replaced only by renaming a finished, flushed copy (see backup.hpp), and that
//   happens before `applying` is saved: `applying` therefore means the installation may be a mix
//   of two versions and .backup is the copy of the last good one.
// - The package is read and checked before the backup; the backup and the unpacking must fit
//   together before anything is copied, and the unpacking once more when the backup has taken its
//   own: still before `applying`, so a disk that cannot take the release never ends with a
//   half-unpacked tree.
// - .apply-in-progress is created right before unpacking and removed after `pending` is saved;
//   it says the same as `applying` for runs that saved another status since.
// - The state the run started with decides on its own: `applying`, or `pending` for an update
//   whose run did not finish (the same version again, or a local manifest copy that still names
//   another version: the run failed after its apply, say on the asset bundle), means the
//   installation already holds (part of) a new, untried version, so .backup is kept.
// - A restore that did not finish is finished before anything else: its marker means the
//   installation is a wreck that must never be backed up.
// - An unfinished apply that finds no backup (a player removed it) goes on without one: the tree
//   it finds is never recorded as the last good installation. No command removes .backup while
//   an apply or a restore is unfinished (backup_must_stay).
// - A repair cut short (.repair-in-progress) left a damaged tree: it is kept out of .backup the
//   same way, and the apply that installs the whole release again removes its marker.
// - The local manifest copy names the new release only once `pending` is saved.
// - The release's file list is kept (update/applying_lists.hpp) before `applying` is saved, until
//   the local copy names the release: a later apply over one cut short then knows what it wrote.

#include "update/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "extract/extract.hpp"
#include "install/backup.hpp"
#include "install/beneath.hpp"
#include "install/client.hpp"
#include "install/layout.hpp"
#include "install/marker.hpp"
#include "install/restore.hpp"
#include "install/tree.hpp"
#include "install/unpacked_mode.hpp"
#include "platform/atomic_file.hpp"
#include "platform/durable.hpp"
#include "self_update/self_update.hpp"
#include "update/applying_lists.hpp"
#include "update/dirs_in_the_way.hpp"
#include "update/stale_files.hpp"
#include "update/tree_comparison.hpp"
#include "update/update_room.hpp"
#include "update/written_files.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

Result<fs::path> choose_package(const fs::path& staging_dir, const std::optional<fs::path>& package) {
  if (package) return *package;
  DM_TRY_ASSIGN(const std::vector<fs::path> found, find_staged_packages(staging_dir));
  if (found.empty()) return fail("No package found in staging directory");
  return found.front();
}

// Written whole under a temporary name, like every copy the next run trusts.
Status install_manifest_copy(const fs::path& staging_dir, const fs::path& install_dir) {
  const fs::path staged = staging_dir / kManifestFileName;
  if (!entry_present(staged)) return {};
  DM_TRY_ASSIGN(const std::string content, json::read_utf8_file(staged));
  return write_file_atomically(install_dir / kManifestFileName, content);
}

// Directories the release made read-only are opened for the owner while tar writes into them.
// Afterwards tar has set the modes of the package's own directories; the others get theirs back.
Status extract_over(const CheckedPackage& package, const fs::path& install_dir) {
  DM_TRY_ASSIGN(const std::vector<DirMode> opened, open_directories_for_writing(install_dir, kReservedNames));
  auto contents = unpack_checked_package(package, install_dir);
  std::set<fs::path> packaged;
  if (contents) {
    for (const fs::path& dir : contents->directories) packaged.insert(install_dir / dir);
  }
  std::vector<DirMode> untouched;
  for (const DirMode& dir : opened) {
    if (!packaged.contains(dir.path)) untouched.push_back(dir);
  }
  restore_directory_modes(untouched);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  return {};
}

// The package checked, with room to unpack it: nothing is written otherwise.
Result<CheckedPackage> check_package_fits(const fs::path& package, const fs::path& install_dir) {
  DM_TRY_ASSIGN(CheckedPackage checked, check_package(package, install_dir));
  DM_TRY(ensure_room_to_unpack(checked, install_dir));
  return checked;
}

// The staging directory is removed at the end, so it must not be (or hold) the installation.
Status check_staging_outside_install(const fs::path& staging_dir, const fs::path& install_dir) {
  std::error_code ec;
  const fs::path staging = fs::weakly_canonical(fs::absolute(staging_dir, ec), ec);
  const fs::path install = fs::weakly_canonical(fs::absolute(install_dir, ec), ec);
  const auto [mismatch, ignored] = std::mismatch(staging.begin(), staging.end(), install.begin(), install.end());
  if (mismatch != staging.end()) return {};
  return fail(fmt::format("Refusing to apply from {}: the staging directory contains the install directory",
                          staging_dir.string()));
}

// The listed permission bits, as an unpack leaves them (less the umask for a player); set-ID and
// sticky bits are not listed, so they stay as the unpack left them. A listed directory that is
// missing, of another type or behind a link is passed over: verify and repair report those.
Status give_listed_mode(BeneathWalk& walk, const FileListEntry& e, mode_t cleared) {
  Result<const Beneath*> at = walk.parent(e.path);
  if (!at) return {};
  struct stat st {};
  if (::fstatat((*at)->dir.get(), (*at)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(errno_error("Cannot read", (*at)->path.string(), errno));
  }
  const mode_t want = (st.st_mode & 07000) | (static_cast<mode_t>(e.mode) & 0777 & ~cleared);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) == want) return {};
  const fs::path shown = (*at)->path;
  DM_TRY_ASSIGN(const UniqueFd fd, walk.open(e.path, OpenKind::Directory));
  if (::fchmod(fd.get(), want) != 0)
    return tl::unexpected(errno_error("Cannot set permissions of", shown.string(), errno));
  return {};
}

// Read-only directories are opened for the owner while an apply (or the removal of a directory in
// the way) writes, and only get their modes back when it finishes: one cut short leaves them open.
// The next apply cannot tell them apart, and neither puts their modes back by itself: a delta names
// only the directories the release changes, tar only those of its package. So every directory the
// release lists gets its listed mode here, a look at each and a change only where one differs.
// Deepest first: a parent left without search permission would hide its entries.
Status give_listed_directory_modes(const fs::path& install_dir, const FileList& list) {
  const mode_t cleared = cleared_mode_bits();
  BeneathWalk walk(install_dir);
  for (auto it = list.entries.rbegin(); it != list.entries.rend(); ++it) {
    if (it->kind == FileListEntry::Kind::Directory) DM_TRY(give_listed_mode(walk, *it, cleared));
  }
  return {};
}

// Flushes what the apply wrote (the release's entries it changed, and an asset bundle a front end
// fetched first), then records the release's files. A staged download about to be removed need
// never reach the disk. Without a list, or when an entry cannot be flushed on its own (a directory
// without read permission), the whole file system is flushed.
Status make_durable_and_record(const fs::path& install_dir, const FileList* file_list,
                               const std::shared_ptr<spdlog::logger>& log) {
  if (!file_list) return platform::make_file_system_durable(install_dir);
  const fs::path marker = install_dir / kApplyMarkerName;
  WrittenEntries written = find_written_entries(install_dir, *file_list, marker);
  if (entry_present(install_dir / kAssetBundleName)) written.written.push_back(install_dir / kAssetBundleName);
  // Without the marker nothing tells what was written.
  if (!entry_present(marker) || !platform::make_entries_durable(written.written))
    DM_TRY(platform::make_file_system_durable(install_dir));
  // Only what is on disk may be vouched for.
  if (Status saved = save_file_record(install_dir, written.record); !saved)
    log->warn("Cannot save {}: {}", kFileRecordName, saved.error().joined());
  return {};
}

// Directories standing where the release has a link or a file, judged against the releases the
// tree may hold files of as well (its list copy, and the lists of applies cut short since: what a
// release installed there is no player's).
Result<std::vector<DirInTheWay>> dirs_in_the_way(const fs::path& install_dir, const FileList& next) {
  // Those lists only tell what such a directory holds: they are read when one stands in the way.
  DM_TRY_ASSIGN(std::vector<DirInTheWay> found, find_dirs_in_the_way(install_dir, next, {}));
  if (found.empty()) return found;
  return find_dirs_in_the_way(install_dir, next, lists_of_releases_in_tree(install_dir));
}

// Neither tar nor the delta can put a link or a file where a directory holding anything stands, so
// those directories go before either runs, under the apply marker; by then they are known to hold
// nothing but what a release installed (back_up_for_apply refused the others).
Status clear_dirs_in_the_way(const fs::path& install_dir, const std::vector<DirInTheWay>& dirs,
                             std::string_view version, const std::shared_ptr<spdlog::logger>& log) {
  if (dirs.empty()) return {};
  DM_TRY(create_marker(install_dir / kApplyMarkerName));
  for (const DirInTheWay& dir : dirs)
    log->info("Removing the directory {}: {} has a {} there", dir.path, version, kind_word(dir.listed));
  return remove_dirs_in_the_way(install_dir, dirs, version);
}

}  // namespace

Result<std::vector<fs::path>> find_staged_packages(const fs::path& staging_dir) {
  return list_directory(staging_dir, [](const fs::path& entry) { return entry.extension() == ".zst"; });
}

bool apply_unfinished(const UpdateState& prior, const std::optional<std::string>& target_version,
                      const std::optional<std::string>& installed_version) {
  if (prior.status == UpdateStatus::Applying) return true;
  if (prior.status != UpdateStatus::Pending || !prior.new_version) return false;
  return prior.new_version == target_version || (installed_version && prior.new_version != installed_version);
}

bool keeps_backup(const fs::path& install_dir, const UpdateState& prior,
                  const std::optional<std::string>& target_version,
                  const std::optional<std::string>& installed_version) {
  return entry_present(install_dir / kApplyMarkerName) || repair_cut_short(install_dir) ||
         apply_unfinished(prior, target_version, installed_version);
}

// The installation is untouched until `applying` is saved: a fresh backup is in place by then,
// or the one kept is the last good installation. An installation an earlier apply left half done
// is never backed up: without a backup left, this apply goes on without one. A player's files in
// a directory the release puts a link or a file in refuse the update before anything changes. The
// package is read and checked before the backup, and the room to unpack it is measured once the
// backup has taken its own: a refusal then leaves the installation as it was, `applying` unsaved.
Result<std::optional<CheckedPackage>> back_up_for_apply(const fs::path& install_dir, StateStore& store,
                                                        const ApplyOptions& options) {
  DM_TRY(finish_interrupted_restore(install_dir, store, options.log));
  DM_TRY(settle_backup(install_dir));
  // Judged once: nothing the backup does changes what those directories hold.
  std::vector<DirInTheWay> in_the_way;
  if (options.file_list) {
    DM_TRY_ASSIGN(in_the_way, dirs_in_the_way(install_dir, *options.file_list));
    DM_TRY(refuse_foreign_dirs(in_the_way, options.file_list->version));
  }
  std::optional<CheckedPackage> checked;
  if (options.package) {
    DM_TRY_ASSIGN(checked, check_package(*options.package, install_dir));
  }
  const bool kept = keeps_backup(install_dir, store.loaded, options.target_version, options.installed_version);
  if (!kept) {
    const UpdateSpace room{.backup = measure_backup(install_dir),
                           .unpack = checked ? checked->space_needed : options.unpack_room};
    DM_TRY(ensure_room_for(room, install_dir, options.target_version.value_or("the release")));
    DM_TRY(make_backup(install_dir, options.log));
  } else if (entry_present(install_dir / kBackupDirName)) {
    options.log->warn("Previous apply did not finish; keeping the existing backup");
  } else {
    options.log->warn("Previous apply did not finish and no backup is left; applying without one");
  }
  if (checked) DM_TRY(ensure_room_to_unpack(*checked, install_dir));
  // Whatever this apply writes is known as the release's to any run after it.
  DM_TRY(keep_applying_list(install_dir, options.file_list, options.encoded_file_list, !kept));
  DM_TRY(store.update([](UpdateState& state) { state.status = UpdateStatus::Applying; }));
  if (options.file_list)
    DM_TRY(clear_dirs_in_the_way(install_dir, in_the_way, options.file_list->version, options.log));
  return checked;
}

Status unpack_over_installation(const CheckedPackage& package, const fs::path& install_dir) {
  DM_TRY(create_marker(install_dir / kApplyMarkerName));
  return extract_over(package, install_dir);
}

Status unpack_over_installation(const fs::path& package, const fs::path& install_dir) {
  DM_TRY_ASSIGN(const CheckedPackage checked, check_package_fits(package, install_dir));
  return unpack_over_installation(checked, install_dir);
}

Status finish_apply(const fs::path& install_dir, StateStore& store, const FileList* file_list,
                    const std::shared_ptr<spdlog::logger>& log) {
  if (file_list) DM_TRY(give_listed_directory_modes(install_dir, *file_list));
  // The new version is on disk before the state says it is there.
  DM_TRY(make_durable_and_record(install_dir, file_list, log));
  DM_TRY(store.update([](UpdateState& state) {
    state.status = UpdateStatus::Pending;
    state.applied_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    state.startup_attempts = 0;
    // An earlier rollback's error no longer describes an installation a release was applied to.
    state.error.reset();
  }));
  // The release is whole again, so a repair cut short before it has nothing left to finish.
  DM_TRY(remove_marker(install_dir / kRepairMarkerName));
  return remove_marker(install_dir / kApplyMarkerName);
}

Status apply_update(const fs::path& staging_dir, const fs::path& install_dir, StateStore& store,
                    const ApplyOptions& options) {
  const auto& log = options.log;
  log->info("Applying update...");
  DM_TRY(check_staging_outside_install(staging_dir, install_dir));
  ApplyOptions chosen = options;
  if (options.unpack) {
    chosen.package.reset();
  } else {
    DM_TRY_ASSIGN(chosen.package, choose_package(staging_dir, options.package));
  }
  DM_TRY_ASSIGN(const std::optional<CheckedPackage> checked, back_up_for_apply(install_dir, store, chosen));
  if (checked) {
    log->info("Extracting {}...", checked->archive.string());
    DM_TRY(unpack_over_installation(*checked, install_dir));
  } else {
    DM_TRY(options.unpack(install_dir));
  }
  DM_TRY(remove_dropped_entries(install_dir, options.file_list, log, options.encoded_file_list));
  log->info("Checking for updater self-update...");
  if (auto s = self_update(install_dir); !s) log->warn("Self-update skipped: {}", s.error().message);
  DM_TRY(finish_apply(install_dir, store, options.file_list, log));
  // Only once `pending` is saved may the local copy name the new release: a copy that names it
  // while the state still says `applying` would make the next run call a half-done apply current.
  DM_TRY(install_manifest_copy(staging_dir, install_dir));
  DM_TRY(remove_tree(staging_dir));
  log->info("Update applied successfully!");
  return {};
}

Status first_install(const fs::path& package, const fs::path& install_dir, const std::shared_ptr<spdlog::logger>& log) {
  log->info("Installing from {}...", package.string());
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", install_dir.string(), ec));
  DM_TRY_ASSIGN(const CheckedPackage checked, check_package_fits(package, install_dir));
  DM_TRY(extract_over(checked, install_dir));
  DM_TRY(create_applications_symlink(install_dir));
  log->info("Installation complete at {}", install_dir.string());
  return {};
}

}  // namespace dm
