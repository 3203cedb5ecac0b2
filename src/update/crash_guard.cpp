/*
 * Counts client starts in the stored update state while an update is pending, and rolls the
 * installation back when too many fall into one window. The guard saves the count first, then
 * judges it, and hands a crash loop to run_rollback. A confirmation ends the cycle by moving the
 * state out of Pending, after which starts are neither counted nor judged.
 */
#include "update/crash_guard.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "install/restore.hpp"
#include "update/front_end_words.hpp"

namespace dm {

void record_startup_attempt(UpdateState& state, Timestamp now) {
  // The window is fixed at its first start and does not slide: starts at 0, 200 and 301 s count 1,
  // 2, then 1 again, with a new window from 301.
  if (state.first_startup_in_window && now - *state.first_startup_in_window > kCrashLoopWindow) {
    state.startup_attempts = 1;
    state.first_startup_in_window = now;
    return;
  }
  // Saturate rather than wrap: a huge count read from the file must still count as a crash loop.
  if (state.startup_attempts < UINT32_MAX) ++state.startup_attempts;
  if (!state.first_startup_in_window) state.first_startup_in_window = now;
}

bool crash_loop_detected(const UpdateState& state) {
  // With a threshold of 2, the third start in a window is the first to trip this.
  return state.status == UpdateStatus::Pending && state.startup_attempts > kCrashLoopThreshold;
}

Result<bool> count_startup(StateStore& store, Timestamp now) {
  if (store.state.status != UpdateStatus::Pending) return false;
  // Saved before the verdict, so a client that crashes right after still leaves this start on
  // record.
  DM_TRY(store.update([now](UpdateState& state) { record_startup_attempt(state, now); }));
  return crash_loop_detected(store.state);
}

GuardOutcome run_crash_loop_guard(const std::filesystem::path& install_dir, StateStore& store, Timestamp now,
                                  const std::shared_ptr<spdlog::logger>& log) {
  Result<bool> crash_loop = count_startup(store, now);
  // A start that could not be counted gives no verdict, so the run stops with the error and
  // nothing is rolled back.
  if (!crash_loop) return {true, tl::unexpected(std::move(crash_loop.error()))};
  if (!*crash_loop) return {false, {}};
  log->warn("{}", crash_loop_warning(FrontEnd::CommandLine));
  return {true, roll_back_installation(install_dir, store, log)};
}

std::optional<std::string> installed_version(const std::filesystem::path& install_dir) {
  Result<std::optional<Manifest>> local = read_local_manifest(install_dir);
  // An unreadable copy and an absent one look the same to callers.
  if (!local || !*local) return std::nullopt;
  return (*local)->version;
}

std::optional<std::string> release_rolled_back_from(const std::filesystem::path& install_dir,
                                                    const UpdateState& state) {
  if (state.status == UpdateStatus::Pending && state.new_version) return state.new_version;
  return installed_version(install_dir);
}

Status roll_back_installation(const std::filesystem::path& install_dir, StateStore& store,
                              const std::shared_ptr<spdlog::logger>& log) {
  return run_rollback(install_dir, store, release_rolled_back_from(install_dir, store.state), log);
}

Result<Confirmation> confirm_started(StateStore& store, const std::optional<Manifest>& local) {
  Confirmation out{.installed = local_version(local), .message = {}};
  const UpdateState& state = store.state;
  if (state.status != UpdateStatus::Pending) {
    out.message = fmt::format("Nothing to confirm: no update is pending (status: {})", status_json_text(state.status));
    return out;
  }
  // An apply whose local copy was not yet written: the release it installed is not the one that runs.
  if (state.new_version != out.installed) {
    // Also reached without a new_version, since an empty optional equals no version string.
    out.message = fmt::format("Nothing to confirm: the installed release {} is not the pending {}", out.installed,
                              state.new_version.value_or("(none)"));
    return out;
  }
  // If this update fails, the error returns before `confirmed` is set.
  DM_TRY(store.update([](UpdateState& s) {
    s.status = UpdateStatus::Success;
    s.startup_attempts = 0;
    s.first_startup_in_window.reset();
  }));
  out.confirmed = true;
  out.message = fmt::format("Confirmed {}: its starts are no longer counted", out.installed);
  return out;
}

}  // namespace dm
