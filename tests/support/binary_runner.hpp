#pragma once
// Running built programs the way a user or the game client would: an argument vector, an
// environment given in full, standard output and error captured.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dm::test {

using EnvMap = std::map<std::string, std::string>;

struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with exactly `env` and waits for it. Aborts the test when it cannot start.
RunResult run_program(const std::vector<std::string>& argv, const EnvMap& env);

// A child left running while the test acts on it; its output goes to `log_file`. Killed (SIGKILL)
// and reaped on destruction if still running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const EnvMap& env, const std::filesystem::path& log_file);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // SIGKILL and reap.
  void kill_now();
  // Whether the child has already exited (reaping it when it has).
  bool exited();
  // Its exit status once exited() said so; -1 when it was ended by a signal or is still running.
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// Polls `condition` every 10 ms until it holds or `limit` has passed; returns its last value.
// Only a guard against a hang: tests never depend on how long something takes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The http/test-domain variant of the updater: $DM_TEST_UPDATER when set (the suites copied to
// where another user can run them), else the one in the build tree.
std::filesystem::path updater_test_binary();

}  // namespace dm::test
