/*
 * Creates and removes marker files, reporting a change as done only after the parent directory has
 * been made durable too.
 */
#include "install/marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"
#include "platform/durable.hpp"

namespace dm {

namespace fs = std::filesystem;

Status create_marker(const fs::path& path) {
  // Without O_EXCL or O_TRUNC an existing marker opens as it is; O_NOFOLLOW makes a link at the
  // path an error.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot create", path.string(), errno));
  // A marker left by a run cut short is touched too: its times say when the current work began.
  if (::futimens(fd.get(), nullptr) != 0) return tl::unexpected(errno_error("Cannot create", path.string(), errno));
  if (fd.close() != 0) return tl::unexpected(errno_error("Cannot create", path.string(), errno));
  // A bare file name has an empty parent path, so "." stands for the current directory.
  return platform::make_directory_durable(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

Status remove_marker(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // Nothing was unlinked here, so the directory is not flushed.
    if (errno == ENOENT) return {};
    return tl::unexpected(errno_error("Cannot remove", path.string(), errno));
  }
  return platform::make_directory_durable(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

}  // namespace dm
