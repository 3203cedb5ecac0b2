#pragma once
// Counting client starts while an update is pending, and rolling back a crash loop.

#include <chrono>
#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "common/log.hpp"
#include "install/state.hpp"
#include "install/state_store.hpp"
#include "manifest/manifest.hpp"

namespace dm {

inline constexpr std::chrono::seconds kCrashLoopWindow{300};
inline constexpr std::uint32_t kCrashLoopThreshold = 2;  // a rollback when attempts exceed this

// Counts one start at `now` (300 s window, exactly 300 s still inside).
void record_startup_attempt(UpdateState& state, Timestamp now);

// The verdict after counting a start: an update is pending and its client has failed to prove a
// good start more than the threshold allows. Both front ends roll back on it.
bool crash_loop_detected(const UpdateState& state);

// While the record says an update is pending, counts a start at `now` and saves the record. True
// when the count makes a crash loop.
Result<bool> count_startup(StateStore& store, Timestamp now);

struct GuardOutcome {
  bool stop = false;  // true: the run ends with `result`, no subcommand runs
  Status result;
};
// While the loaded record says an update is pending, counts this start and rolls back a crash
// loop; `store` then holds the record to go on with. Only runs that count as a start call it (every
// one of them holds the install directory's lock). Its lines go to `log`, the caller's.
GuardOutcome run_crash_loop_guard(const std::filesystem::path& install_dir, StateStore& store, Timestamp now,
                                  const std::shared_ptr<spdlog::logger>& log = log::get(log::kMain));

// The version the local manifest copy names, when there is a readable one.
std::optional<std::string> installed_version(const std::filesystem::path& install_dir);
// What a rollback now would take the installation away from: while an update is pending its apply
// has finished, so the tree holds the state's new_version even when the run was cut short before
// the local copy named it; otherwise the local copy's version (installed_version).
std::optional<std::string> release_rolled_back_from(const std::filesystem::path& install_dir, const UpdateState& state);
// run_rollback, recording release_rolled_back_from as the one rolled back from.
Status roll_back_installation(const std::filesystem::path& install_dir, StateStore& store,
                              const std::shared_ptr<spdlog::logger>& log = log::get(log::kMain));

struct Confirmation {
  bool confirmed = false;
  std::string installed;  // the local copy's version, "0.0.0" without one
  std::string message;    // what was done, or why nothing was
};
// The client's word that the installed release starts: while an update is pending and the local
// copy names the pending release, the state becomes `success` and the counted starts are cleared.
// Otherwise nothing changes and the message says why (not an error: the client calls this at
// every start).
Result<Confirmation> confirm_started(StateStore& store, const std::optional<Manifest>& local);

}  // namespace dm
