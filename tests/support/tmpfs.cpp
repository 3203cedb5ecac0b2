/*
 * Gives a test a disk it can truly fill: the constructor mounts a small tmpfs over a directory,
 * fill_leaving then shrinks what is free there, and the destructor detaches the mount.
 */
#include "support/tmpfs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace dm::test {

ScopedTmpfs::ScopedTmpfs(const std::filesystem::path& dir, std::string_view size) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void fill_leaving(const std::filesystem::path& dir, std::uint64_t left) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  ASSERT_GT(free, left);
  UniqueFd fd(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.is_open());
  // posix_fallocate reserves real blocks, where a file merely extended would be a hole taking no
  // space; it returns the error number itself.
  ASSERT_EQ(::posix_fallocate(fd.get(), 0, static_cast<off_t>(free - left)), 0);
}

}  // namespace dm::test
