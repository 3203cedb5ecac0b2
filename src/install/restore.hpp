#pragma once
// Putting the last good installation back from .backup: the rollback command, the crash-loop
// guard and the window's worker restore through these.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log.hpp"
#include "install/state_store.hpp"

namespace dm {

enum class RestoreOutcome {
  Restored,
  NoBackup,
  // The backup of a first installation holds the empty directory it was made from: restoring it
  // would leave no client at all, so it is treated as no backup.
  BackupHoldsNoClient,
};
// Puts the installation back from .backup (a swap cut short is settled first), unless there is no
// backup or it holds no client. The state record is the caller's.
Result<RestoreOutcome> restore_last_good(const std::filesystem::path& install_dir);
// The error a rollback records: the rollback command's and the command line's crash guard's.
inline constexpr std::string_view kRollbackError = "Rollback performed due to crash loop or manual request";
// After a restore: the state becomes `rolled_back` with `error`, and `from`, when known, is
// recorded as rolled_back_from.
Status record_rollback(StateStore& store, std::string_view error, const std::optional<std::string>& from);
// "No backup available for rollback" when .backup is absent or holds no client. `from`, the
// version installed before the restore when the caller knows it, is recorded as rolled_back_from.
// Its lines go to `log`, the caller's.
Status run_rollback(const std::filesystem::path& install_dir, StateStore& store,
                    const std::optional<std::string>& from = std::nullopt,
                    const std::shared_ptr<spdlog::logger>& log = log::get(log::kMain));
// A rollback cut short (a kill, a full disk) left the installation partly removed: restores the
// backup again and records the rollback. Does nothing when no restore was interrupted.
Status finish_interrupted_restore(const std::filesystem::path& install_dir, StateStore& store,
                                  const std::shared_ptr<spdlog::logger>& log = log::get(log::kMain));
// Empties the install directory (reserved names kept, links removed not followed) and copies the
// backup back. Fails before removing anything when a directory cannot be made writable; an
// interrupted restore is repeated by finish_interrupted_restore.
Status restore_backup(const std::filesystem::path& install_dir, const std::filesystem::path& backup_dir);

}  // namespace dm
