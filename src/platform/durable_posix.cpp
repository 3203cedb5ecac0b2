// The parts shared by both systems; only flush_fd and flush_file_system differ.

#include <fcntl.h>

#include <cerrno>

#include "common/unique_fd.hpp"
#include "platform/durable.hpp"

namespace dm::platform {

Status flush_file(int fd, const std::filesystem::path& path_for_messages) {
  if (const int err = flush_fd(fd); err != 0)
    return tl::unexpected(errno_error("Cannot flush", path_for_messages.string(), err));
  return {};
}

Status flush_directory(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open directory", dir.string(), errno));
  const int err = flush_fd(fd.get());
  // Some file systems cannot flush a directory; there is nothing more to do there.
  if (err == 0 || err == EINVAL || err == ENOTSUP) return {};
  return tl::unexpected(errno_error("Cannot flush", dir.string(), err));
}

}  // namespace dm::platform
