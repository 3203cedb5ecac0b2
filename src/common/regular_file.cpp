#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Clears only O_NONBLOCK and writes the other status flags back as they were.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return tl::unexpected(errno_error("Cannot configure", path.string(), errno));
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size) {
  DM_TRY_ASSIGN(const UniqueFd file, open_regular_file(path));
  std::string text;
  // Sized once for what the file holds now: grown by appending, a large one would take up to twice.
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0)
    text.reserve(std::min(static_cast<std::size_t>(st.st_size), max_size) + 1);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_error("Cannot read", path.string(), errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_size)
      return fail(fmt::format("Cannot read {}: larger than {} bytes", path.string(), max_size));
  }
  return text;
}

}  // namespace dm
