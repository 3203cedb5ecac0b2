// Child processes shared by macOS and Linux: captured runs (tar, fed through its standard input)
// and detached starts (the client).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "common/unique_fd.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace dm::platform {

std::filesystem::path choose_temp_dir(const char* tmpdir_env, std::string_view system_temp) {
  if (tmpdir_env != nullptr && *tmpdir_env != '\0') return tmpdir_env;
  if (!system_temp.empty()) return system_temp;
  return "/tmp";
}
namespace {

// pipe2 is Linux-only; the close-on-exec flag keeps other children from holding our pipe ends.
Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return tl::unexpected(errno_error("Cannot create pipe", "", errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return {};
}

// The null-terminated pointer array exec wants, pointing into `items`.
std::vector<char*> c_pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

using Sink = std::function<Status(std::string_view)>;

Sink append_to(std::string& text) {
  return [&text](std::string_view bytes) -> Status {
    text.append(bytes);
    return {};
  };
}

// The child's output pipes, read whenever they hold data so that the child never blocks on a full
// one; a null sink drops what its pipe carries. A pipe whose sink fails is closed at once; the
// first such error is kept.
class OutputPipes {
 public:
  OutputPipes(std::array<UniqueFd*, 2> pipes, std::array<Sink, 2> sinks) : pipes_(pipes), sinks_(std::move(sinks)) {}

  bool open() const { return pipes_[0]->is_open() || pipes_[1]->is_open(); }

  // Waits until an output pipe has something to read, or `input` (when not negative) room to
  // write, and reads the output that arrived. Returns whether `input` is ready.
  Result<bool> wait(int input) {
    std::array<pollfd, 3> fds{pollfd{pipes_[0]->get(), POLLIN, 0}, pollfd{pipes_[1]->get(), POLLIN, 0},
                              pollfd{input, POLLOUT, 0}};  // poll ignores negative descriptors
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) return false;
      return tl::unexpected(errno_error("Cannot wait for child process", "output", errno));
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) read_from(i);
    }
    return input >= 0 && fds[2].revents != 0;
  }

  // Reads until both pipes are closed (the child and whatever inherited them have ended).
  Status drain() {
    while (open()) {
      if (!wait(-1)) break;
    }
    return std::move(result_);
  }

 private:
  void read_from(std::size_t i) {
    const ssize_t n = ::read(pipes_[i]->get(), buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) return;
    Status taken = n > 0 && sinks_[i] ? sinks_[i]({buf_.data(), static_cast<std::size_t>(n)}) : Status{};
    if (n > 0 && taken) return;
    if (!taken && result_) result_ = std::move(taken);
    pipes_[i]->reset();
  }

  std::array<UniqueFd*, 2> pipes_;
  std::array<Sink, 2> sinks_;
  std::array<char, 65536> buf_{};
  Status result_;
};

// Writes all of `bytes` into the child's standard input (non-blocking), reading its output
// whenever the input pipe is full.
Status feed(OutputPipes& outputs, int input, std::string_view bytes, const std::string& program) {
  while (!bytes.empty()) {
    const ssize_t n = write_to_pipe(input, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      DM_TRY(outputs.wait(input));
    } else if (n < 0 && errno != EINTR) {
      return tl::unexpected(errno_error("Cannot write to", program, errno));
    }
  }
  return {};
}

Status wait_child(pid_t pid, ProcessResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Without the child's status nothing may be taken as success (an ignored SIGCHLD inherited
    // from the parent makes every wait fail with ECHILD).
    if (errno != EINTR) return tl::unexpected(errno_error("Cannot wait for child process", std::to_string(pid), errno));
  }
  result.exited = WIFEXITED(status);
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  return {};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolves the program before forking, so the child only has to exec. A relative path with a slash
// is made absolute because the child may change its working directory first.
Result<std::string> resolve_program(const std::string& name) {
  if (name.empty()) return tl::unexpected(errno_error("Cannot start", name, ENOENT));
  if (name.find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(name, ec);
    return ec ? name : abs.string();
  }
  DM_TRY_ASSIGN(auto found, find_in_path(name));
  return found.string();
}

// Runs in the grandchild after fork: only async-signal-safe calls. Reports errno through the pipe.
[[noreturn]] void exec_grandchild(const std::string& program, char** args, const char* cwd, int report_fd) {
  int err = 0;
  if (cwd != nullptr && ::chdir(cwd) != 0) {
    err = errno;
  } else {
    ::execve(program.c_str(), args, environ);
    err = errno;
  }
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return tl::unexpected(errno_error("Cannot find program", std::string(name), ENOENT));
}

Result<ProcessResult> run_process(const std::vector<std::string>& argv) { return run_process(ProcessOptions{argv}); }

Result<ProcessResult> run_process(const ProcessOptions& options) {
  const std::vector<std::string>& argv = options.argv;
  if (argv.empty()) return tl::unexpected(errno_error("Cannot start", "", EINVAL));
  UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;
  DM_TRY(make_pipe(out_r, out_w));
  DM_TRY(make_pipe(err_r, err_w));
  if (options.stdin_source) {
    DM_TRY(make_pipe(in_r, in_w));
    // Only our end: the child's read end is a separate open file and stays blocking.
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    widen_pipe(in_w.get());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_source)
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  auto args = c_pointers(argv);
  const auto env = options.env ? c_pointers(*options.env) : std::vector<char*>();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), options.env ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return tl::unexpected(errno_error("Cannot start", argv[0], rc));

  out_w.reset();  // the child holds the write ends now; EOF arrives when it exits
  err_w.reset();
  in_r.reset();  // and the read end of its input: a write fails with EPIPE once it is gone
  ProcessResult result;
  Sink out_sink = options.stdout_sink   ? options.stdout_sink
                  : options.keep_stdout ? append_to(result.stdout_text)
                                        : nullptr;
  OutputPipes outputs({&out_r, &err_r}, {std::move(out_sink), append_to(result.stderr_text)});
  Status fed;
  if (options.stdin_source) {
    fed = options.stdin_source([&](std::string_view bytes) { return feed(outputs, in_w.get(), bytes, argv[0]); });
    if (!fed) ::kill(pid, SIGKILL);  // before the pipe closes: end of input must not look like a whole one
    in_w.reset();
  }
  const Status drained = outputs.drain();
  DM_TRY(wait_child(pid, result));
  DM_TRY(fed);
  DM_TRY(drained);
  return result;
}

// Double fork: the intermediate child exits at once and is reaped here, so the client is adopted
// by init, leaves no zombie behind and outlives the updater. A close-on-exec pipe carries an exec
// failure back; EOF without data means the exec succeeded.
Status spawn_detached(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& working_dir) {
  if (argv.empty()) return tl::unexpected(errno_error("Cannot start", "", EINVAL));
  DM_TRY_ASSIGN(const std::string program, resolve_program(argv[0]));
  auto args = c_pointers(argv);
  const std::string cwd = working_dir ? working_dir->string() : std::string();
  UniqueFd report_r, report_w;
  DM_TRY(make_pipe(report_r, report_w));

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(errno_error("Cannot fork for", argv[0], errno));
  if (pid == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) exec_grandchild(program, args.data(), working_dir ? cwd.c_str() : nullptr, report_w.get());
    if (grandchild < 0) {
      const int err = errno;
      (void)!::write(report_w.get(), &err, sizeof err);
    }
    ::_exit(0);
  }
  report_w.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report_r.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return tl::unexpected(errno_error("Cannot start", argv[0], err));
  return {};
}

}  // namespace dm::platform
