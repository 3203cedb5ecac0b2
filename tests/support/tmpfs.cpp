/*
 * Mounts a size-limited tmpfs over a directory, created when missing, and detaches it on
 * destruction if mounting worked.
 */
#include "support/tmpfs.hpp"

#include <sys/mount.h>

#include <fmt/format.h>

namespace dm::test {

ScopedTmpfs::ScopedTmpfs(const std::filesystem::path& dir, std::string_view size) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  // MNT_DETACH takes effect even while files are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace dm::test
