#include "common/path_rules.hpp"

#include <algorithm>

#include "common/utf8.hpp"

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

bool is_plain_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.front() == '-' || !is_valid_utf8(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '/' || c == '\\';
  });
}

std::optional<std::filesystem::path> path_inside(const std::filesystem::path& dir, std::string_view relative) {
  if (!stays_inside(relative)) return std::nullopt;
  return dir / relative;
}

}  // namespace dm
