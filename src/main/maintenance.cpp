#include "main/maintenance.hpp"

#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "main/apply.hpp"
#include "main/backup.hpp"
#include "main/layout.hpp"
#include "main/marker.hpp"
#include "main/tree.hpp"
#include "manifest/channels.hpp"
#include "platform/durable.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStatusChannels[] = {"int", "gmt", "ptr", "prod", "dev"};

std::string status_text(const UpdateState& state) {
  std::string out = fmt::format("Status: {}\n", status_display_text(state.status));
  if (state.new_version) out += fmt::format("New version: {}\n", *state.new_version);
  if (state.old_version) out += fmt::format("Old version: {}\n", *state.old_version);
  if (state.applied_at) out += fmt::format("Applied at: {}\n", format_display_time(*state.applied_at));
  out += fmt::format("Startup attempts: {}\n", state.startup_attempts);
  if (state.error) out += fmt::format("Error: {}\n", *state.error);
  out += "\nSigning keys:\n";
  for (std::string_view channel : kStatusChannels) out += fmt::format("  {}\n", signing_key_status(channel).text);
  return out;
}

Result<std::string> status_json(const UpdateState& state) {
  // nlohmann::json keeps object keys in a std::map, so every level comes out sorted by byte order.
  nlohmann::json doc;
  doc["status"] = status_json_text(state.status);
  if (state.new_version) doc["new_version"] = *state.new_version;
  if (state.old_version) doc["old_version"] = *state.old_version;
  if (state.applied_at) doc["applied_at"] = format_rfc3339(*state.applied_at);
  doc["startup_attempts"] = state.startup_attempts;
  if (state.first_startup_in_window) doc["first_startup_in_window"] = format_rfc3339(*state.first_startup_in_window);
  if (state.error) doc["error"] = *state.error;
  nlohmann::json signing = nlohmann::json::object();
  for (std::string_view channel : kStatusChannels) {
    const SigningKeyStatus key = signing_key_status(channel);
    signing[std::string(channel)] = {
        {"enabled", key.enabled}, {"fingerprints", key.fingerprints}, {"status", key.text}};
  }
  doc["signature_verification"] = std::move(signing);
  try {
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());  // text that is not valid UTF-8
  }
}

// The entries a restore replaces: everything at the top but the updater's own names.
Result<std::vector<fs::path>> installation_entries(const fs::path& install_dir) {
  return list_directory(
      install_dir, [](const fs::path& entry) { return !is_reserved_name(to_utf8_lossy(entry.filename().string())); });
}

}  // namespace

Result<std::string> status_report(const UpdateState& state, OutputFormat format) {
  if (format == OutputFormat::Json) return status_json(state);
  return status_text(state);
}

Status run_status(const UpdateState& state, OutputFormat format) {
  DM_TRY_ASSIGN(const std::string report, status_report(state, format));
  std::cout << report << std::flush;
  return {};
}

Result<bool> restore_last_good(const fs::path& install_dir) {
  const fs::path backup = install_dir / kBackupDirName;
  // A backup swap cut short leaves the finished copy (or the previous one) under a work name.
  DM_TRY(settle_backup(install_dir));
  std::error_code ec;
  if (!fs::exists(backup, ec)) return false;
  DM_TRY(restore_backup(install_dir, backup));
  // The installation is whole again: a later apply must back it up afresh.
  (void)remove_marker(install_dir / kApplyMarkerName);
  return true;
}

Status run_rollback(const fs::path& install_dir, StateStore& store) {
  const auto logger = log::get(log::kMain);
  logger->info("Rolling back to previous version...");
  DM_TRY_ASSIGN(const bool restored, restore_last_good(install_dir));
  if (!restored) return fail("No backup available for rollback");
  DM_TRY(store.update([](UpdateState& state) {
    state.status = UpdateStatus::RolledBack;
    state.error = "Rollback performed due to crash loop or manual request";
  }));
  logger->info("Rollback complete. Previous version restored.");
  return {};
}

Status finish_interrupted_restore(const fs::path& install_dir, StateStore& store) {
  if (!entry_present(install_dir / kRestoreMarkerName)) return {};
  log::get(log::kMain)->warn("Previous rollback did not finish; restoring the backup again");
  return run_rollback(install_dir, store);
}

// The marker goes down before the first entry is removed and comes off only once the copy is
// whole and on disk: while it exists the installation is a wreck and .backup the only good copy,
// so the next run repeats the restore instead of backing up the wreck.
Status restore_backup(const fs::path& install_dir, const fs::path& backup_dir) {
  DM_TRY_ASSIGN(const std::vector<fs::path> entries, installation_entries(install_dir));
  // Fail on a directory that cannot be made writable before anything is removed.
  for (const fs::path& entry : entries) DM_TRY(open_directories_for_writing(entry, kReservedNames));
  const fs::path marker = install_dir / kRestoreMarkerName;
  DM_TRY(create_marker(marker));
  for (const fs::path& entry : entries) DM_TRY(remove_tree(entry));
  DM_TRY(copy_dir_recursive(backup_dir, install_dir, kReservedNames));
  DM_TRY(platform::flush_file_system(install_dir));
  return remove_marker(marker);
}

Status run_cleanup(const fs::path& install_dir, CleanupScope scope, const UpdateState& state) {
  const auto logger = log::get(log::kMain);
  logger->info("Cleaning up...");
  std::error_code ec;
  const fs::path staging = install_dir / kStagingDirName;
  if (fs::exists(staging, ec)) {
    logger->info("Removing staging directory...");
    DM_TRY(remove_tree(staging));
  }
  if (scope == CleanupScope::All) {
    if (backup_must_stay(install_dir, state))
      return fail(
          "Keeping the backup: an update or a rollback did not finish and the backup holds the last good "
          "installation (run the update or `rollback` first)");
    const fs::path backup = install_dir / kBackupDirName;
    if (fs::exists(backup, ec)) {
      logger->info("Removing backup directory...");
      DM_TRY(remove_tree(backup));
    }
    // Work copies an interrupted apply may have left; a rollback must not find them afterwards.
    for (std::string_view name : {kBackupTempDirName, kBackupNewDirName, kBackupOldDirName}) {
      DM_TRY(remove_tree(install_dir / name));
    }
  }
  logger->info("Cleanup complete.");
  return {};
}

}  // namespace dm
