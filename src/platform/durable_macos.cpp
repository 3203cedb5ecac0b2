// macOS: fsync only hands the data to the drive, which may keep it in its cache across a power
// loss; F_FULLFSYNC also empties that cache. Some file systems (network, FAT) do not offer it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"
#include "platform/durable.hpp"

namespace dm::platform {

int make_fd_durable(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return errno;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Status make_file_system_durable(const std::filesystem::path& any_path_on_it) {
  // sync() starts writing every dirty buffer; F_FULLFSYNC then has the drive store them.
  ::sync();
  const UniqueFd fd(::open(any_path_on_it.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open", any_path_on_it.string(), errno));
  if (const int err = make_fd_durable(fd.get()); err != 0)
    return tl::unexpected(errno_error("Cannot flush file system of", any_path_on_it.string(), err));
  return {};
}

}  // namespace dm::platform
