// macOS file copy: clone from the opened source on APFS, else copy data, mode and xattrs from it.

#include <copyfile.h>
#include <fcntl.h>
#include <sys/attr.h>
#include <sys/clonefile.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_copy.hpp"

#include "common/regular_file.hpp"
#include "common/unique_fd.hpp"

namespace dm::platform {

Status copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string dst = to.string();
  // Everything below reads from this descriptor, so a FIFO or a device is refused here and never
  // read (copyfile by path would open it itself, and COPYFILE_CLONE copies a link as a link).
  DM_TRY_ASSIGN(const UniqueFd in, open_regular_file(from));
  // Replacing, never writing through: a link or a busy file at the destination goes first.
  if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return tl::unexpected(errno_error("Cannot replace", dst, errno));
  // A clone shares the blocks and carries mode and extended attributes; other file systems or
  // another volume refuse it, and the copy below does the same work by hand.
  if (::fclonefileat(in.get(), AT_FDCWD, dst.c_str(), 0) == 0) return {};
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.is_open()) return tl::unexpected(errno_error("Cannot create", dst, errno));
  if (::fcopyfile(in.get(), out.get(), nullptr, COPYFILE_ALL) != 0)
    return tl::unexpected(errno_error("Cannot copy to", dst, errno));
  if (out.close() != 0) return tl::unexpected(errno_error("Cannot write", dst, errno));
  return {};
}

}  // namespace dm::platform
