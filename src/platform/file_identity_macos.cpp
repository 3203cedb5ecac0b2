#include "platform/file_identity.hpp"

namespace dm::platform {

// Darwin names the times st_mtimespec and st_ctimespec.
FileIdentity file_identity(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtimespec), nanoseconds(st.st_ctimespec)};
}

}  // namespace dm::platform
