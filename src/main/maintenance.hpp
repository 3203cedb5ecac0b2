#pragma once
// status, rollback and cleanup.

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "main/state.hpp"

namespace dm {

// The text or JSON report (without printing it).
Result<std::string> status_report(const UpdateState& state, bool json);
Status run_status(const UpdateState& state, bool json);
// "No backup available for rollback" when .backup is absent.
Status run_rollback(const std::filesystem::path& install_dir, UpdateState& state,
                    const std::filesystem::path& state_path);
// Empties the install directory (reserved names kept, links removed not followed) and copies the
// backup back.
Status restore_backup(const std::filesystem::path& install_dir, const std::filesystem::path& backup_dir);
Status run_cleanup(const std::filesystem::path& install_dir, bool all);

}  // namespace dm
