#include "support/xattrs.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace dm::test {

std::string set_xattr_or_why_not(const std::filesystem::path& path, const char* name, std::string_view value) {
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return "";
  const int err = errno;
  const std::string why = std::string(name) + " on " + path.string() + ": " + std::strerror(err);
  // What a file system without them answers (EOPNOTSUPP is the same value on Linux).
  if (err == ENOTSUP) return "extended attributes are not supported here (" + why + ")";
  ADD_FAILURE() << "cannot set " << why;
  return "";
}

}  // namespace dm::test
