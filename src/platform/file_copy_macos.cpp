// macOS file copy: copyfile clones on APFS and copies data, mode and xattrs otherwise.

#include <copyfile.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_copy.hpp"

namespace dm::platform {

Status copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string src = from.string();
  const std::string dst = to.string();
  // COPYFILE_CLONE falls back to a full copy where cloning is impossible; COPYFILE_UNLINK replaces
  // a link or busy file at the destination instead of writing through it.
  constexpr copyfile_flags_t kFlags = COPYFILE_ALL | COPYFILE_CLONE | COPYFILE_UNLINK;
  if (::copyfile(src.c_str(), dst.c_str(), nullptr, kFlags) != 0)
    return tl::unexpected(errno_error("Cannot copy to", dst, errno));
  return {};
}

}  // namespace dm::platform
