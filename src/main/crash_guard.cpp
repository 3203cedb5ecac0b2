#include "main/crash_guard.hpp"

#include "common/log.hpp"
#include "main/maintenance.hpp"

namespace dm {

void record_startup_attempt(UpdateState& state, Timestamp now) {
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
  return state.status == UpdateStatus::Pending && state.startup_attempts > kCrashLoopThreshold;
}

GuardOutcome run_crash_loop_guard(const std::filesystem::path& install_dir, const std::filesystem::path& state_path,
                                  Timestamp now, bool may_write) {
  // An unreadable or invalid file means no pending update; it is replaced by the next save.
  UpdateState state = load_state(state_path).value_or(UpdateState{});
  if (!may_write || state.status != UpdateStatus::Pending) return {false, {}, std::move(state)};
  record_startup_attempt(state, now);
  if (auto saved = save_state(state, state_path); !saved) return {true, std::move(saved), std::move(state)};
  if (!crash_loop_detected(state)) return {false, {}, std::move(state)};
  log::get(log::kMain)->warn("Crash loop detected! Rolling back to previous version...");
  Status result = run_rollback(install_dir, state, state_path);
  return {true, std::move(result), std::move(state)};
}

}  // namespace dm
