// Linux file copy: reflink where the file system can, else in-kernel copy, then mode and xattrs.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_copy.hpp"

#include "common/regular_file.hpp"
#include "common/unique_fd.hpp"

namespace dm::platform {
namespace {

// Truncating in place keeps the inode of a file the caller created (an exclusive temporary file).
// A symbolic link, a running executable or a read-only file at `to` is unlinked and created anew,
// so the copy never writes through a link or into a busy image.
int open_destination(const std::string& to) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC;
  int fd = ::open(to.c_str(), kFlags | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd >= 0 || (errno != ELOOP && errno != ETXTBSY && errno != EACCES)) return fd;
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(to.c_str(), kFlags | O_EXCL, 0600);
}

int copy_read_write(int in, int out) {
  constexpr std::size_t kChunk = 1 << 20;
  auto buf = std::make_unique<char[]>(kChunk);
  while (true) {
    const ssize_t n = ::read(in, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (!write_all(out, buf.get(), static_cast<std::size_t>(n))) return errno;
  }
}

// Returns 0 or an errno value.
int copy_contents(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Not offered between these files (old kernel, cross-device, some file systems): copy by hand from
    // wherever the offsets stand.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)
      return copy_read_write(in, out);
    return errno;
  }
}

// Returns 0 or an errno value; file systems without xattr support are not an error.
int copy_xattrs(int in, int out) {
  ssize_t size = ::flistxattr(in, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : errno;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::flistxattr(in, names.data(), names.size());
  if (size < 0) return errno;
  for (std::size_t pos = 0; pos < static_cast<std::size_t>(size);) {
    const char* name = names.data() + pos;
    pos += std::char_traits<char>::length(name) + 1;
    const ssize_t len = ::fgetxattr(in, name, nullptr, 0);
    if (len < 0) return errno;
    std::vector<char> value(static_cast<std::size_t>(len));
    const ssize_t got = ::fgetxattr(in, name, value.data(), value.size());
    if (got < 0) return errno;
    if (::fsetxattr(out, name, value.data(), static_cast<std::size_t>(got), 0) != 0 && errno != ENOTSUP) return errno;
  }
  return 0;
}

}  // namespace

Status copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string src = from.string();
  const std::string dst = to.string();
  // Refuses (without reading or blocking) anything but a regular file: a FIFO or /dev/zero would
  // never end.
  DM_TRY_ASSIGN(const UniqueFd in, open_regular_file(from));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return tl::unexpected(errno_error("Cannot stat", src, errno));
  UniqueFd out(open_destination(dst));
  if (out.get() < 0) return tl::unexpected(errno_error("Cannot create", dst, errno));
  if (int err = copy_contents(in.get(), out.get()); err != 0)
    return tl::unexpected(errno_error("Cannot copy to", dst, err));
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return tl::unexpected(errno_error("Cannot chmod", dst, errno));
  if (int err = copy_xattrs(in.get(), out.get()); err != 0)
    return tl::unexpected(errno_error("Cannot copy extended attributes to", dst, err));
  if (out.close() != 0) return tl::unexpected(errno_error("Cannot write", dst, errno));
  return {};
}

}  // namespace dm::platform
