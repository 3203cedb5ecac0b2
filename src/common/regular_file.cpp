#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace dm {

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open", path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno_error("Cannot stat", path.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return tl::unexpected(errno_error("Cannot configure", path.string(), errno));
  return fd;
}

}  // namespace dm
