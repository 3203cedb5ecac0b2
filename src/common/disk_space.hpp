#pragma once
// Free-space checks made before writing large files, so a full disk is reported up front instead
// of leaving a half-written file that fills it.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace dm {

// Success when the file system holding `dir` (or its nearest existing ancestor) has at least
// `needed` bytes available to this user; else "Not enough disk space: need {} bytes in {}, {}
// available". An error reading the free space is not a failure (the write will tell).
Status ensure_free_space(const std::filesystem::path& dir, std::uint64_t needed);

// The bytes available to this user on the file system holding `dir` (or its nearest existing
// ancestor); nullopt when they cannot be read.
std::optional<std::uint64_t> available_space(const std::filesystem::path& dir);

// What a file system allocates for `bytes` of file content, in whole 4 KiB blocks: the unit the
// space estimates of an update count in (an entry without content counts one block).
inline constexpr std::uint64_t kAllocationUnit = 4096;
constexpr std::uint64_t allocated_size(std::uint64_t bytes) {
  return (bytes + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
}

// Whether a failed write's errno says the disk (or the user's quota) is full.
inline bool is_out_of_space(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace dm
