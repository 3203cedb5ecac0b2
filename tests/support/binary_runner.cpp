/*
 * Starts programs for tests, either to completion with their output captured or in the background
 * with a log file. Both ways turn an EnvMap into "KEY=VALUE" entries and report a failed start as
 * a test failure instead of throwing. A BackgroundProcess owns its child through pid_: a positive
 * value means a child not yet reaped, and stop() and exited() set it to -1 once they have waited
 * for it. The remaining helpers poll for conditions and build commands that run a copy of the test
 * program.
 */
#include "support/binary_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/unique_fd.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace dm::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> env_entries(const EnvMap& env) {
  std::vector<std::string> items;
  for (const auto& [key, value] : env) items.push_back(key + "=" + value);
  return items;
}

// The pointers refer to the strings in items, so that vector must outlive the result and stay
// unchanged. The closing null marks the end of the array for posix_spawn.
std::vector<char*> c_pointers(std::vector<std::string>& items) {
  std::vector<char*> ptrs;
  for (std::string& s : items) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// A child ended by a signal has no exit code and gives -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const EnvMap& env) {
  auto ran = platform::run_process({.argv = argv, .env = env_entries(env), .keep_stdout = true});
  if (!ran) {
    ADD_FAILURE() << ran.error().joined();
    return {};
  }
  return RunResult{ran->exit_code, std::move(ran->stdout_text), std::move(ran->stderr_text)};
}

std::string program_path(std::string_view name) {
  auto found = platform::find_in_path(name);
  return found ? found->string() : std::string(name);
}

EnvMap inherited_env() {
  EnvMap env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Only the first "=" splits an entry, so "A=b=c" gives the key "A" and the value "b=c".
    // Entries without one are skipped.
    if (eq != std::string_view::npos) env.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvMap& env,
                                     const std::filesystem::path& log_file, int child_fd3) {
  // dup2 onto itself would leave the descriptor close-on-exec; a copy elsewhere gets through.
  UniqueFd moved(child_fd3 == 3 ? fcntl(child_fd3, F_DUPFD_CLOEXEC, 4) : -1);
  // The copy is numbered 4 or higher, so the dup2 onto 3 is a real one and clears close-on-exec
  // there.
  if (moved.is_open()) child_fd3 = moved.get();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (child_fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, child_fd3, 3);
  std::vector<std::string> args_storage = argv;
  std::vector<std::string> env_storage = env_entries(env);
  const auto args = c_pointers(args_storage);
  const auto envp = c_pointers(env_storage);
  // Returns the error number itself instead of setting errno, and does not search PATH, so argv[0]
  // must be a path.
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  }
}

BackgroundProcess::~BackgroundProcess() { kill_now(); }

void BackgroundProcess::kill_now() { stop(SIGKILL); }

// Blocks until the child has ended, so a signal it ignores would make this wait forever. Clearing
// pid_ keeps a later call from signalling an unrelated process that got the same number.
void BackgroundProcess::stop(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool BackgroundProcess::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // With WNOHANG the result is 0 while the child still runs.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exit_code_ = exit_code_of(status);
  pid_ = -1;
  return true;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // One last check after the deadline catches a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string wait_for_file(const fs::path& path) {
  wait_until([&] { return !read_file(path).empty(); });
  return read_file(path);
}

void copy_test_program(const fs::path& to) {
  auto self = platform::current_executable_path();
  // A failed assertion only leaves this function, so the caller carries on unless it checks for
  // failures.
  ASSERT_TRUE(self.has_value()) << self.error().joined();
  fs::create_directories(to.parent_path());
  fs::copy_file(*self, to);
  fs::permissions(to, static_cast<fs::perms>(0755));
}

// The last flag lets the filter also reach tests marked as disabled, which a normal run skips.
std::vector<std::string> single_test_command(const fs::path& program, std::string_view test_name) {
  return {program.string(), "--gtest_filter=" + std::string(test_name), "--gtest_also_run_disabled_tests"};
}

// A variable that is set but empty counts as unset.
std::filesystem::path updater_test_binary() {
  const char* copied = std::getenv("DM_TEST_UPDATER");
  return copied != nullptr && *copied != '\0' ? copied : DM_UPDATER_TEST_BINARY;
}

}  // namespace dm::test
