/*
 * Vets a relative path by its text alone before joining it to a directory.
 */
#include "common/path_rules.hpp"

namespace dm {

bool stays_inside(std::string_view relative) {
  const std::filesystem::path path(relative);
  if (relative.empty() || path.has_root_path()) return false;
  // Whole components are compared, so "a..b" passes and "a/../b" is refused.
  for (const std::filesystem::path& part : path) {
    if (part == "..") return false;
  }
  return true;
}

std::optional<std::filesystem::path> path_inside(const std::filesystem::path& dir, std::string_view relative) {
  if (!stays_inside(relative)) return std::nullopt;
  return dir / relative;
}

}  // namespace dm
