#pragma once
// Running built programs the way a user or the game client would: an argument vector, an
// environment given in full, standard output and error captured.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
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

// Where `name` is found through PATH; the bare name when nowhere, so that running it fails and
// says which program was missing.
std::string program_path(std::string_view name);

// This process's own environment, for children that need what the test runner was given.
EnvMap inherited_env();

// A child left running while the test acts on it; its output goes to `log_file`. Killed (SIGKILL)
// and reaped on destruction if still running. `child_fd3`, when not -1, is handed to the child as
// its descriptor 3 (a channel on which a server reports that it is ready).
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const EnvMap& env, const std::filesystem::path& log_file,
                    int child_fd3 = -1);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // SIGKILL and reap.
  void kill_now();
  // `signal` and reap; nothing when it has already been reaped.
  void stop(int signal);
  // Whether the child has already exited (reaping it when it has).
  bool exited();
  // Its exit status once exited() said so; -1 when it was ended by a signal or is still running.
  int exit_code() const { return exit_code_; }
  // Its process id; -1 once it has been reaped.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// Polls `condition` every 10 ms until it holds or `limit` has passed; returns its last value.
// Only a guard against a hang: tests never depend on how long something takes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits (wait_until) for a file another process writes and returns its content; "" when it never
// came. An empty file counts as not yet written.
std::string wait_for_file(const std::filesystem::path& path);

// Copies the running test program to `to` (mode 0755): a program of its own that a test may
// replace or update while it runs.
void copy_test_program(const std::filesystem::path& to);
// The command that runs only the test `test_name` of the test program `program`, disabled or not:
// how a test has one step done in a process of its own.
std::vector<std::string> single_test_command(const std::filesystem::path& program, std::string_view test_name);

// The http/test-domain variant of the updater: $DM_TEST_UPDATER when set (the suites copied to
// where another user can run them), else the one in the build tree.
std::filesystem::path updater_test_binary();

}  // namespace dm::test
