// Placeholder until this module is written.
#include "main/crash_guard.hpp"

namespace dm {
void record_startup_attempt(UpdateState&, Timestamp) {}
GuardOutcome run_crash_loop_guard(const std::filesystem::path&, const std::filesystem::path&, Timestamp) { return {false, {}, UpdateState{}}; }
}
