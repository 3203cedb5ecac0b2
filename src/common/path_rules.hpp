#pragma once
// The rule that a path taken from a manifest or a request stays inside the directory it names a
// file in: relative, no root, no ".." component. The updater, the publisher and the update host
// all apply this one rule.

#include <filesystem>
#include <optional>
#include <string_view>

namespace dm {

// True when `relative` is non-empty, has no root (no leading '/', no root name) and no ".."
// component, so `dir / relative` can only name something below dir.
bool stays_inside(std::string_view relative);

// True when `name` can stand as one file name wherever it is put into a path, as a release's
// version is (releases/{version}.json): non-empty valid UTF-8 without '/', '\\' or a control
// character, not beginning with '.' (so neither "." nor "..") nor with '-' (an option to a tool).
bool is_plain_name(std::string_view name);

// `dir / relative` when stays_inside(relative), else nullopt.
std::optional<std::filesystem::path> path_inside(const std::filesystem::path& dir, std::string_view relative);

}  // namespace dm
