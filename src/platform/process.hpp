#pragma once
// Processes and per-process facts: the running executable, the temporary directory, children.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dm::platform {

// The path the running executable was started from (macOS: _NSGetExecutablePath; Linux:
// /proc/self/exe, without the " (deleted)" suffix once the file has been replaced).
Result<std::filesystem::path> current_executable_path();

// $TMPDIR, else the per-user temporary directory the system reports, else /tmp.
std::filesystem::path temp_dir();
// The rule behind temp_dir: `tmpdir_env` when set and not empty, else `system_temp` when not
// empty (macOS reports a per-user directory; other systems none), else /tmp.
std::filesystem::path choose_temp_dir(const char* tmpdir_env, std::string_view system_temp);

struct ProcessResult {
  bool exited = false;      // false: ended by a signal
  int exit_code = -1;       // valid when exited
  std::string stderr_text;  // raw bytes of standard error
  std::string stdout_text;  // raw bytes of standard output, when ProcessOptions::keep_stdout
};

// Writes bytes to a child's standard input, draining its output while the pipe is full. An error
// once the child no longer reads it (it closed it or ended): "Cannot write to {argv[0]}: ...".
using StdinWriter = std::function<Status(std::string_view)>;

// A child to run and wait for.
struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up through PATH unless it contains a slash
  // Its whole environment ("NAME=value" each); none: this process's own.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // Standard output is drained either way (a full pipe would stall the child); kept on request.
  bool keep_stdout = false;
  // Gets standard output as it arrives instead (output too large to keep, like an archive being
  // written). An error from it closes the pipe, so the child sees a broken pipe and ends, and is
  // the run's error once the child has been waited for.
  std::function<Status(std::string_view)> stdout_sink = nullptr;
  // Feeds standard input instead of the null device: called once with a writer, and the pipe is
  // closed when it returns. An error from it (a writer error it passes on included) kills the
  // child, which must not act on half an input, and is the run's error once the child has been
  // waited for. To let the child's own exit status tell why it stopped reading, return success.
  std::function<Status(const StdinWriter&)> stdin_source = nullptr;
};

// Runs argv[0] (looked up through PATH) with stdin from the null device (or stdin_source), both
// output pipes drained while it runs, and waits for it. An error when it cannot be started, or
// from a sink or stdin_source.
Result<ProcessResult> run_process(const std::vector<std::string>& argv);
Result<ProcessResult> run_process(const ProcessOptions& options);

// Lets a pipe hold 1 MiB where the system allows it (Linux; on macOS nothing: a pipe grows by
// itself), so that a child fed through it takes its input in fewer, larger turns.
void widen_pipe(int fd);

// One write to a pipe that never raises SIGPIPE, whatever this process does with the signal: a
// reader that is gone shows as EPIPE only (macOS: F_SETNOSIGPIPE; Linux: the signal is held back
// for the call and taken off again). Returns what write(2) returns.
ssize_t write_to_pipe(int fd, const void* data, std::size_t size);

// The first executable regular file named `name` in the directories of $PATH (an empty entry is
// the working directory; without PATH: /usr/bin:/bin). An error when there is none.
Result<std::filesystem::path> find_in_path(std::string_view name);

// Starts a child without waiting for it; standard streams and environment inherited. argv[0] is
// looked up through PATH unless it contains a slash. An error when it cannot be started
// (including a missing execute permission).
Status spawn_detached(const std::vector<std::string>& argv,
                      const std::optional<std::filesystem::path>& working_dir = std::nullopt);

}  // namespace dm::platform
