/*
 * Reduces a Linux stat result to integers that compare directly.
 */
#include "platform/file_identity.hpp"

namespace dm::platform {

FileIdentity file_identity(const struct stat& st) {
  // Positional, so the order must match FileIdentity's fields: modification time before change
  // time.
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace dm::platform
