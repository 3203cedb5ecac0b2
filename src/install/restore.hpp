#pragma once
// Putting the last good installation back from .backup: the rollback command, the crash-loop
// guard and the window's worker restore through these.

#include <filesystem>

#include "common/error.hpp"
#include "install/state_store.hpp"

namespace dm {

// Puts the installation back from .backup (a swap cut short is settled first); false when there
// is no backup. The state record is the caller's.
Result<bool> restore_last_good(const std::filesystem::path& install_dir);
// "No backup available for rollback" when .backup is absent.
Status run_rollback(const std::filesystem::path& install_dir, StateStore& store);
// A rollback cut short (a kill, a full disk) left the installation partly removed: restores the
// backup again and records the rollback. Does nothing when no restore was interrupted.
Status finish_interrupted_restore(const std::filesystem::path& install_dir, StateStore& store);
// Empties the install directory (reserved names kept, links removed not followed) and copies the
// backup back. Fails before removing anything when a directory cannot be made writable; an
// interrupted restore is repeated by finish_interrupted_restore.
Status restore_backup(const std::filesystem::path& install_dir, const std::filesystem::path& backup_dir);

}  // namespace dm
