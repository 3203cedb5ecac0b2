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

Result<std::string> status_report(const UpdateState& state, bool json) {
  if (json) return status_json(state);
  return status_text(state);
}

Status run_status(const UpdateState& state, bool json) {
  auto report = status_report(state, json);
  if (!report) return tl::unexpected(std::move(report.error()));
  std::cout << *report << std::flush;
  return {};
}

Result<bool> restore_last_good(const fs::path& install_dir) {
  const fs::path backup = install_dir / kBackupDirName;
  // A backup swap cut short leaves the finished copy (or the previous one) under a work name.
  if (auto settled = settle_backup(install_dir); !settled) return tl::unexpected(std::move(settled.error()));
  std::error_code ec;
  if (!fs::exists(backup, ec)) return false;
  if (auto restored = restore_backup(install_dir, backup); !restored)
    return tl::unexpected(std::move(restored.error()));
  // The installation is whole again: a later apply must back it up afresh.
  (void)remove_marker(install_dir / kApplyMarkerName);
  return true;
}

Status run_rollback(const fs::path& install_dir, UpdateState& state, const fs::path& state_path) {
  const auto logger = log::get(log::kMain);
  logger->info("Rolling back to previous version...");
  Result<bool> restored = restore_last_good(install_dir);
  if (!restored) return tl::unexpected(std::move(restored.error()));
  if (!*restored) return fail("No backup available for rollback");
  state.status = UpdateStatus::RolledBack;
  state.error = "Rollback performed due to crash loop or manual request";
  if (auto saved = save_state(state, state_path); !saved) return saved;
  logger->info("Rollback complete. Previous version restored.");
  return {};
}

Status finish_interrupted_restore(const fs::path& install_dir, UpdateState& state, const fs::path& state_path) {
  if (!entry_present(install_dir / kRestoreMarkerName)) return {};
  log::get(log::kMain)->warn("Previous rollback did not finish; restoring the backup again");
  return run_rollback(install_dir, state, state_path);
}

// The marker goes down before the first entry is removed and comes off only once the copy is
// whole and on disk: while it exists the installation is a wreck and .backup the only good copy,
// so the next run repeats the restore instead of backing up the wreck.
Status restore_backup(const fs::path& install_dir, const fs::path& backup_dir) {
  auto entries = installation_entries(install_dir);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  // Fail on a directory that cannot be made writable before anything is removed.
  for (const fs::path& entry : *entries) {
    auto opened = open_directories_for_writing(entry, kReservedNames);
    if (!opened) return tl::unexpected(std::move(opened.error()));
  }
  const fs::path marker = install_dir / kRestoreMarkerName;
  if (auto s = create_marker(marker); !s) return s;
  for (const fs::path& entry : *entries) {
    if (auto s = remove_tree(entry); !s) return s;
  }
  if (auto s = copy_dir_recursive(backup_dir, install_dir, kReservedNames); !s) return s;
  if (auto s = platform::flush_file_system(install_dir); !s) return s;
  return remove_marker(marker);
}

Status run_cleanup(const fs::path& install_dir, bool all) {
  const auto logger = log::get(log::kMain);
  logger->info("Cleaning up...");
  std::error_code ec;
  const fs::path staging = install_dir / kStagingDirName;
  if (fs::exists(staging, ec)) {
    logger->info("Removing staging directory...");
    if (auto s = remove_tree(staging); !s) return s;
  }
  const fs::path backup = install_dir / kBackupDirName;
  if (all && fs::exists(backup, ec)) {
    logger->info("Removing backup directory...");
    if (auto s = remove_tree(backup); !s) return s;
  }
  if (all) {
    // Work copies an interrupted apply may have left; a rollback must not find them afterwards.
    for (std::string_view name : {kBackupTempDirName, kBackupNewDirName, kBackupOldDirName}) {
      if (auto s = remove_tree(install_dir / name); !s) return s;
    }
  }
  logger->info("Cleanup complete.");
  return {};
}

}  // namespace dm
