// Putting the last good installation back from .backup, and the rollback that records it.

#include "install/restore.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "install/backup.hpp"
#include "install/client.hpp"
#include "install/layout.hpp"
#include "install/marker.hpp"
#include "install/tree.hpp"
#include "platform/durable.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// The entries a restore replaces: everything at the top but the updater's own names.
Result<std::vector<fs::path>> installation_entries(const fs::path& install_dir) {
  return list_directory(
      install_dir, [](const fs::path& entry) { return !is_reserved_name(to_utf8_lossy(entry.filename().string())); });
}

}  // namespace

Result<RestoreOutcome> restore_last_good(const fs::path& install_dir) {
  const fs::path backup = install_dir / kBackupDirName;
  // A backup swap cut short leaves the finished copy (or the previous one) under a work name.
  DM_TRY(settle_backup(install_dir));
  std::error_code ec;
  if (!fs::exists(backup, ec)) return RestoreOutcome::NoBackup;
  if (!holds_client(backup)) return RestoreOutcome::BackupHoldsNoClient;
  DM_TRY(restore_backup(install_dir, backup));
  // The installation is whole again: a later apply must back it up afresh, and a repair cut short
  // before has nothing left to finish (nor any use for what it downloaded).
  (void)remove_marker(install_dir / kApplyMarkerName);
  (void)end_repair(install_dir);
  // Nor does it hold anything of the applies cut short since the backup was made.
  (void)remove_tree(install_dir / kApplyListsDirName);
  return RestoreOutcome::Restored;
}

Status record_rollback(StateStore& store, std::string_view error, const std::optional<std::string>& from) {
  return store.update([&](UpdateState& state) {
    state.status = UpdateStatus::RolledBack;
    state.error = std::string(error);
    if (from) state.rolled_back_from = from;
  });
}

Status run_rollback(const fs::path& install_dir, StateStore& store, const std::optional<std::string>& from,
                    const std::shared_ptr<spdlog::logger>& log) {
  log->info("Rolling back to previous version...");
  DM_TRY_ASSIGN(const RestoreOutcome restored, restore_last_good(install_dir));
  if (restored == RestoreOutcome::NoBackup) return fail("No backup available for rollback");
  if (restored == RestoreOutcome::BackupHoldsNoClient)
    return fail("No backup available for rollback",
                Error{"the backup holds no client: it was made before the first installation", {}});
  DM_TRY(record_rollback(store, kRollbackError, from));
  log->info("Rollback complete. Previous version restored.");
  return {};
}

Status finish_interrupted_restore(const fs::path& install_dir, StateStore& store,
                                  const std::shared_ptr<spdlog::logger>& log) {
  if (!entry_present(install_dir / kRestoreMarkerName)) return {};
  log->warn("Previous rollback did not finish; restoring the backup again");
  return run_rollback(install_dir, store, std::nullopt, log);
}

// The marker goes down before the first entry is removed and comes off only once the copy is
// whole and on disk: while it exists the installation is a wreck and .backup the only good copy,
// so the next run repeats the restore instead of backing up the wreck.
Status restore_backup(const fs::path& install_dir, const fs::path& backup_dir) {
  DM_TRY_ASSIGN(const std::vector<fs::path> entries, installation_entries(install_dir));
  const fs::path marker = install_dir / kRestoreMarkerName;
  const bool restoring_again = entry_present(marker);
  // Opening read-only directories changes their modes: a kill from then on must find the marker,
  // or the next run would take that tree for the last good installation.
  DM_TRY(create_marker(marker));
  // Fail on a directory that cannot be made writable before anything is removed.
  std::vector<DirMode> opened;
  for (const fs::path& entry : entries) {
    auto dirs = open_directories_for_writing(entry, kReservedNames);
    if (!dirs) {
      restore_directory_modes(opened);
      if (!restoring_again) (void)remove_marker(marker);
      return tl::unexpected(std::move(dirs.error()));
    }
    opened.insert(opened.end(), dirs->begin(), dirs->end());
  }
  for (const fs::path& entry : entries) DM_TRY(remove_tree(entry));
  DM_TRY(copy_dir_recursive(backup_dir, install_dir, kReservedNames));
  DM_TRY(platform::make_file_system_durable(install_dir));
  return remove_marker(marker);
}

}  // namespace dm
