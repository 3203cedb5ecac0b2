// Linux: fsync reaches stable storage (the kernel also flushes the drive's cache); syncfs flushes
// one file system and reports a write-back failure on it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"
#include "platform/durable.hpp"

namespace dm::platform {

int make_fd_durable(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Status make_file_system_durable(const std::filesystem::path& any_path_on_it) {
  // O_NONBLOCK: a FIFO at the path must not stall the flush.
  const UniqueFd fd(::open(any_path_on_it.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open", any_path_on_it.string(), errno));
  if (::syncfs(fd.get()) != 0)
    return tl::unexpected(errno_error("Cannot flush file system of", any_path_on_it.string(), errno));
  return {};
}

}  // namespace dm::platform
