// The parts shared by both systems; only make_fd_durable and make_file_system_durable differ.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"
#include "platform/durable.hpp"

namespace dm::platform {

namespace {

Result<UniqueFd> open_for_flush(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open", path.string(), errno));
  return fd;
}

// Some file systems cannot flush a directory; there is nothing more to do there.
bool flushed(int err) { return err == 0 || err == EINVAL || err == ENOTSUP; }

}  // namespace

Status make_file_durable(int fd, const std::filesystem::path& path_for_messages) {
  if (const int err = make_fd_durable(fd); err != 0)
    return tl::unexpected(errno_error("Cannot flush", path_for_messages.string(), err));
  return {};
}

Status make_directory_durable(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open directory", dir.string(), errno));
  const int err = make_fd_durable(fd.get());
  if (flushed(err)) return {};
  return tl::unexpected(errno_error("Cannot flush", dir.string(), err));
}

// fsync hands each entry to the drive; make_fd_durable on the last one then has the drive store them all
// (macOS empties its cache; on Linux fsync already did, and the last one finds nothing left).
Status make_entries_durable(std::span<const std::filesystem::path> paths) {
  for (const std::filesystem::path& path : paths) {
    DM_TRY_ASSIGN(const UniqueFd fd, open_for_flush(path));
    int err = 0;
    while ((err = ::fsync(fd.get()) == 0 ? 0 : errno) == EINTR) {
    }
    if (!flushed(err)) return tl::unexpected(errno_error("Cannot flush", path.string(), err));
  }
  if (paths.empty()) return {};
  DM_TRY_ASSIGN(const UniqueFd last, open_for_flush(paths.back()));
  if (const int err = make_fd_durable(last.get()); !flushed(err))
    return tl::unexpected(errno_error("Cannot flush", paths.back().string(), err));
  return {};
}

}  // namespace dm::platform
