#include "platform/mapped_read.hpp"

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <utility>

namespace dm::platform {
namespace {

struct Guard {
  std::uintptr_t begin;
  std::uintptr_t end;
  sigjmp_buf jump;
};

// The guard of the step running on this thread. A pointer with a constant initialiser: the handler
// reads it without any lazy initialisation.
thread_local Guard* current = nullptr;

void on_sigbus(int sig, siginfo_t* info, void* /*context*/) {
  Guard* guard = current;
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (guard != nullptr && at >= guard->begin && at < guard->end) siglongjmp(guard->jump, 1);
  // Not ours: the signal is blocked while this runs, so it is delivered again on return, now
  // with the default action.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
}

// The jump's target. Its frame and the step's hold nothing with a destructor, and nothing here
// changes after sigsetjmp, so nothing is lost or stale after a jump. The signal mask is saved with
// it: SIGBUS, blocked in the handler, is unblocked again when the jump lands.
[[gnu::noinline]] bool run_step(Guard& guard, GuardedStep step, void* arg) {
  if (sigsetjmp(guard.jump, 1) != 0) return false;
  step(arg);
  return true;
}

}  // namespace

bool run_guarded(const void* begin, std::size_t length, GuardedStep step, void* arg) {
  install_handler();
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  Guard guard{start, start + length, {}};
  Guard* const outer = std::exchange(current, &guard);
  const bool finished = run_step(guard, step, arg);
  current = outer;
  return finished;
}

}  // namespace dm::platform
