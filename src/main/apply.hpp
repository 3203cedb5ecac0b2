#pragma once
// Applying a staged package over the installation (with a backup), and first-time installation.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "main/state.hpp"
#include "main/tree.hpp"

namespace dm {

// Entries whose extension is exactly "zst", in listing order.
Result<std::vector<std::filesystem::path>> find_staged_packages(const std::filesystem::path& staging_dir);

// State applying -> backup -> unpack -> manifest.json from staging -> self-update -> pending ->
// staging removed. `package` names the exact file to unpack; without it the first staged package
// found is used.
Status apply_update(const std::filesystem::path& staging_dir, const std::filesystem::path& install_dir,
                    UpdateState& state, const std::filesystem::path& state_path,
                    const std::optional<std::filesystem::path>& package = std::nullopt);

Status install_package(const std::filesystem::path& package, const std::filesystem::path& install_dir);

}  // namespace dm
