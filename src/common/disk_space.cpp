/*
 * Checks free space ahead of a large write, asking the nearest existing ancestor because the
 * directory itself may not have been created yet.
 */
#include "common/disk_space.hpp"

#include <fmt/format.h>

namespace dm {

namespace fs = std::filesystem;

Status ensure_free_space(const fs::path& dir, std::uint64_t needed) {
  fs::path probe = dir.empty() ? fs::path(".") : dir;
  std::error_code ec;
  while (!fs::exists(probe, ec) && probe.has_parent_path() && probe.parent_path() != probe) probe = probe.parent_path();
  const fs::space_info space = fs::space(probe, ec);
  // The standard library reports a figure it cannot determine as -1.
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return {};
  if (space.available >= needed) return {};
  return fail(
      fmt::format("Not enough disk space: need {} bytes in {}, {} available", needed, dir.string(), space.available));
}

}  // namespace dm
