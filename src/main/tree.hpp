#pragma once
// Whole-tree operations on the installation: copying with exclusions, and what a backup, a
// restore or a removal needs to work on trees whose directories the release made read-only.

#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace dm {

// Copies a tree, skipping excluded names (compared ignoring ASCII case) at every depth; files keep
// their metadata.
Status copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::span<const std::string_view> excluded);

}  // namespace dm
