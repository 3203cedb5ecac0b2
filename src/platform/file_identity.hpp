#pragma once
// What tells one state of a file from another without reading it: the inode it is, its size, and
// its modification and change times. Writing a file, renaming, linking or changing its mode moves
// the change time, which no program can set back.

#include <sys/stat.h>

#include <cstdint>

namespace dm::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

FileIdentity file_identity(const struct stat& st);

inline std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace dm::platform
