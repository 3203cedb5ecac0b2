#pragma once
// status, rollback and cleanup.

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "main/output_format.hpp"
#include "main/state.hpp"
#include "main/state_store.hpp"

namespace dm {

// The text or JSON report (without printing it).
Result<std::string> status_report(const UpdateState& state, OutputFormat format);
Status run_status(const UpdateState& state, OutputFormat format);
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
enum class CleanupScope {
  Staging,  // the staging directory
  All,      // also the backup and the work copies an interrupted apply left
};
// With CleanupScope::All while an apply or a restore is unfinished (backup_must_stay), the staging
// directory goes and the backup stays: "Keeping the backup: ...", an error.
Status run_cleanup(const std::filesystem::path& install_dir, CleanupScope scope, const UpdateState& state);

}  // namespace dm
