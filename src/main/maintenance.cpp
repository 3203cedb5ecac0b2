/*
 * Builds the status report as text or JSON, removes what updates leave in the install directory,
 * and confirms a started installation. For status, `status_report` picks one of two builders and
 * returns a string, which `run_status` prints; both only read the state. Cleanup also only reads
 * it, to decide whether the backup may go, while confirmation works on the store itself. A failing
 * step returns its error at once through DM_TRY, so the steps after it do not run.
 */
#include "main/maintenance.hpp"

#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "install/backup.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "manifest/channels.hpp"
#include "update/crash_guard.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// This order shows only in the text report; the JSON object sorts its keys, giving dev, gmt, int,
// prod, ptr.
constexpr std::string_view kStatusChannels[] = {"int", "gmt", "ptr", "prod", "dev"};

// Unset optional fields get no line at all, while the attempts line and the key list are printed
// even for a fresh state.
std::string status_text(const UpdateState& state, const SigningKeys& keys) {
  std::string out = fmt::format("Status: {}\n", status_display_text(state.status));
  if (state.new_version) out += fmt::format("New version: {}\n", *state.new_version);
  if (state.old_version) out += fmt::format("Old version: {}\n", *state.old_version);
  if (state.applied_at) out += fmt::format("Applied at: {}\n", format_display_time(*state.applied_at));
  out += fmt::format("Startup attempts: {}\n", state.startup_attempts);
  if (state.error) out += fmt::format("Error: {}\n", *state.error);
  out += "\nSigning keys:\n";
  for (std::string_view channel : kStatusChannels) out += fmt::format("  {}\n", signing_key_status(channel, keys).text);
  return out;
}

// Unset optional fields are left out rather than written as null, so a reader of the JSON must
// test for the key.
Result<std::string> status_json(const UpdateState& state, const SigningKeys& keys) {
  // nlohmann::json keeps object keys in a std::map, so every level comes out sorted by byte order.
  nlohmann::json doc;
  doc["status"] = status_json_text(state.status);
  if (state.new_version) doc["new_version"] = *state.new_version;
  if (state.old_version) doc["old_version"] = *state.old_version;
  if (state.applied_at) doc["applied_at"] = format_rfc3339(*state.applied_at);
  doc["startup_attempts"] = state.startup_attempts;
  if (state.first_startup_in_window) doc["first_startup_in_window"] = format_rfc3339(*state.first_startup_in_window);
  if (state.error) doc["error"] = *state.error;
  if (state.rolled_back_from) doc["rolled_back_from"] = *state.rolled_back_from;
  nlohmann::json signing = nlohmann::json::object();
  for (std::string_view channel : kStatusChannels) {
    const SigningKeyStatus key = signing_key_status(channel, keys);
    signing[std::string(channel)] = {
        {"enabled", key.enabled}, {"fingerprints", key.fingerprints}, {"status", key.text}};
  }
  doc["signature_verification"] = std::move(signing);
  try {
    // By default dump is strict and throws on malformed bytes; the catch below turns that into an
    // ordinary error result.
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());  // text that is not valid UTF-8
  }
}

}  // namespace

Result<std::string> status_report(const UpdateState& state, OutputFormat format, const SigningKeys& keys) {
  if (format == OutputFormat::Json) return status_json(state, keys);
  return status_text(state, keys);
}

Status run_status(const UpdateState& state, OutputFormat format, const SigningKeys& keys) {
  // The report is complete before anything is printed, so a failure leaves no partial JSON on
  // standard output.
  DM_TRY_ASSIGN(const std::string report, status_report(state, format, keys));
  std::cout << report << std::flush;
  return {};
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
    // Checked before the backup or any work copy is touched, so a refusal leaves all of them in
    // place.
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

Status run_confirm(const fs::path& install_dir, StateStore& store, OutputFormat format) {
  // Read before the store is handed on, so an unreadable manifest fails the command without
  // confirming anything.
  DM_TRY_ASSIGN(const std::optional<Manifest> local, read_local_manifest(install_dir));
  DM_TRY_ASSIGN(const Confirmation done, confirm_started(store, local));
  if (format == OutputFormat::Text) {
    fmt::print(stdout, "{}\n", done.message);
    return {};
  }
  // The status is taken from the store after `confirm_started` has run, so it includes any change
  // that call made.
  const nlohmann::json out = {{"confirmed", done.confirmed},
                              {"message", done.message},
                              {"status", status_json_text(store.state.status)},
                              {"version", done.installed}};
  // Unlike the status report, malformed UTF-8 is replaced here instead of failing: the
  // confirmation has already been carried out.
  fmt::print(stdout, "{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

}  // namespace dm
