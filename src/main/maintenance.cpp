#include "main/maintenance.hpp"

#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "main/apply.hpp"
#include "main/layout.hpp"
#include "manifest/channels.hpp"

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
    signing[std::string(channel)] = {{"enabled", key.enabled}, {"status", key.text}};
  }
  doc["signature_verification"] = std::move(signing);
  try {
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());  // text that is not valid UTF-8
  }
}

bool is_reserved(const std::string& name) {
  for (std::string_view reserved : kReservedNames) {
    if (name == reserved) return true;
  }
  return false;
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

Status run_rollback(const fs::path& install_dir, UpdateState& state, const fs::path& state_path) {
  const auto logger = log::get(log::kMain);
  logger->info("Rolling back to previous version...");
  const fs::path backup = install_dir / kBackupDirName;
  std::error_code ec;
  const fs::path set_aside = install_dir / kBackupOldDirName;
  if (!fs::exists(backup, ec) && fs::is_directory(set_aside, ec)) {
    // An apply stopped between setting the previous backup aside and finishing the new one: the
    // installation was not touched yet and the set-aside copy is still whole.
    fs::rename(set_aside, backup, ec);
  }
  if (!fs::exists(backup, ec)) return fail("No backup available for rollback");
  if (auto restored = restore_backup(install_dir, backup); !restored) return restored;
  // The installation is whole again: a later apply must back it up afresh.
  fs::remove(install_dir / kApplyMarkerName, ec);
  state.status = UpdateStatus::RolledBack;
  state.error = "Rollback performed due to crash loop or manual request";
  if (auto saved = save_state(state, state_path); !saved) return saved;
  logger->info("Rollback complete. Previous version restored.");
  return {};
}

Status restore_backup(const fs::path& install_dir, const fs::path& backup_dir) {
  std::error_code ec;
  fs::directory_iterator it(install_dir, ec);
  if (ec) return tl::unexpected(fs_error("cannot list", install_dir.string(), ec));
  // Collect first: removing entries while iterating the same directory may skip some.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return tl::unexpected(fs_error("cannot list", install_dir.string(), ec));
  for (const fs::path& entry : entries) {
    if (is_reserved(to_utf8_lossy(entry.filename().string()))) continue;
    // remove_all never follows a symbolic link: a link is removed itself, its target untouched.
    fs::remove_all(entry, ec);
    if (ec) return tl::unexpected(fs_error("cannot remove", entry.string(), ec));
  }
  return copy_dir_recursive(backup_dir, install_dir, {});
}

Status run_cleanup(const fs::path& install_dir, bool all) {
  const auto logger = log::get(log::kMain);
  logger->info("Cleaning up...");
  std::error_code ec;
  const fs::path staging = install_dir / kStagingDirName;
  if (fs::exists(staging, ec)) {
    logger->info("Removing staging directory...");
    fs::remove_all(staging, ec);
    if (ec) return tl::unexpected(fs_error("cannot remove", staging.string(), ec));
  }
  const fs::path backup = install_dir / kBackupDirName;
  if (all && fs::exists(backup, ec)) {
    logger->info("Removing backup directory...");
    fs::remove_all(backup, ec);
    if (ec) return tl::unexpected(fs_error("cannot remove", backup.string(), ec));
  }
  if (all) {
    // Work copies an interrupted apply may have left; a rollback must not find them afterwards.
    for (std::string_view name : {kBackupTempDirName, kBackupOldDirName}) {
      fs::remove_all(install_dir / name, ec);
      if (ec) return tl::unexpected(fs_error("cannot remove", (install_dir / name).string(), ec));
    }
  }
  logger->info("Cleanup complete.");
  return {};
}

}  // namespace dm
