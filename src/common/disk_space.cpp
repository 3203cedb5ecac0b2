/*
 * Finds the free space on the file system that would hold a path, which need not exist yet, and
 * compares it with a required size.
 */
#include "common/disk_space.hpp"

#include <fmt/format.h>

namespace dm {

namespace fs = std::filesystem;

std::optional<std::uint64_t> available_space(const fs::path& dir) {
  fs::path probe = dir.empty() ? fs::path(".") : dir;
  std::error_code ec;
  while (!fs::exists(probe, ec) && probe.has_parent_path() && probe.parent_path() != probe) probe = probe.parent_path();
  // A successful call clears ec, so an error left by the existence probes does not count.
  const fs::space_info space = fs::space(probe, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return space.available;
}

Status ensure_free_space(const fs::path& dir, std::uint64_t needed) {
  const std::optional<std::uint64_t> available = available_space(dir);
  // Unreadable free space counts as enough.
  if (!available || *available >= needed) return {};
  return fail(
      fmt::format("Not enough disk space: need {} bytes in {}, {} available", needed, dir.string(), *available));
}

}  // namespace dm
