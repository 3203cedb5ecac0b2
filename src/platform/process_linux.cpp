// Linux facts about the running process, and its writes to pipes.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/process.hpp"

namespace dm::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// /proc/self/exe names the running image. Once that file has been replaced (a new build renamed
// over it, or unpacked by tar) the kernel appends " (deleted)"; the path the process was started
// from is then the link text without the suffix, as long as a file exists there. A file whose
// real name ends in the suffix is recognised because it is still the running image.
Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(fs_error("Cannot read", "/proc/self/exe", ec));
  std::string text = link.string();
  struct stat running {};
  if (::stat("/proc/self/exe", &running) == 0 && same_file(running, text)) return link;
  if (text.size() > kDeletedSuffix.size() && text.ends_with(kDeletedSuffix)) {
    std::string stripped = text.substr(0, text.size() - kDeletedSuffix.size());
    if (std::filesystem::exists(stripped, ec)) return std::filesystem::path(stripped);
  }
  return link;
}

std::filesystem::path temp_dir() { return choose_temp_dir(std::getenv("TMPDIR"), {}); }

// A failure leaves the default size, which works, only slower.
void widen_pipe(int fd) { ::fcntl(fd, F_SETPIPE_SZ, 1 << 20); }

// SIGPIPE from a write goes to the writing thread: blocked here it stays pending and is taken off
// before the mask is restored. One the caller had blocked already is left alone (it may be theirs).
ssize_t write_to_pipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return n;
}

}  // namespace dm::platform
