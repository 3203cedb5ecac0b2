// Child processes shared by macOS and Linux: captured runs (tar) and detached starts (the client).

#include <fcntl.h>
#include <poll.h>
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

// Reads both pipes until they close, so neither can fill up and block the child; a null sink
// drops what its pipe carries. A pipe whose sink fails is closed at once; the first such error is
// returned.
Status drain(std::array<UniqueFd*, 2> pipes, const std::array<Sink, 2>& sinks) {
  std::array<pollfd, 2> fds{pollfd{pipes[0]->get(), POLLIN, 0}, pollfd{pipes[1]->get(), POLLIN, 0}};
  std::array<char, 65536> buf{};
  Status result;
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      pollfd& p = fds[i];
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      Status taken = n > 0 && sinks[i] ? sinks[i]({buf.data(), static_cast<std::size_t>(n)}) : Status{};
      if (n <= 0 || !taken) {
        if (!taken && result) result = std::move(taken);
        pipes[i]->reset();
        p.fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
  return result;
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
  UniqueFd out_r, out_w, err_r, err_w;
  DM_TRY(make_pipe(out_r, out_w));
  DM_TRY(make_pipe(err_r, err_w));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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
  ProcessResult result;
  Sink out_sink = options.stdout_sink   ? options.stdout_sink
                  : options.keep_stdout ? append_to(result.stdout_text)
                                        : nullptr;
  const Status drained = drain({&out_r, &err_r}, {std::move(out_sink), append_to(result.stderr_text)});
  DM_TRY(wait_child(pid, result));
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
