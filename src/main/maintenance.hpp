#pragma once
// status, rollback and cleanup.

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "install/state.hpp"
#include "install/state_store.hpp"
#include "main/output_format.hpp"
#include "manifest/channels.hpp"

namespace dm {

// The text or JSON report (without printing it); it shows what `keys` make of each channel.
Result<std::string> status_report(const UpdateState& state, OutputFormat format, const SigningKeys& keys);
Status run_status(const UpdateState& state, OutputFormat format, const SigningKeys& keys);
enum class CleanupScope {
  Staging,  // the staging directory
  All,      // also the backup and the work copies an interrupted apply left
};
// With CleanupScope::All while an apply or a restore is unfinished (backup_must_stay), the staging
// directory goes and the backup stays: "Keeping the backup: ...", an error.
Status run_cleanup(const std::filesystem::path& install_dir, CleanupScope scope, const UpdateState& state);

// confirm: confirm_started with the local manifest copy, then the message (text) or an object
// {confirmed, message, status, version} (JSON) on standard output.
Status run_confirm(const std::filesystem::path& install_dir, StateStore& store, OutputFormat format);

}  // namespace dm
