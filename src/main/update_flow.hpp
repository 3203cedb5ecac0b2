#pragma once
// The command-line check and update flows.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "main/state.hpp"
#include "manifest/manifest.hpp"

namespace dm {

// Exit status 0 when an update is available, 1 when not; an error otherwise.
Result<int> run_check(std::string_view channel, const std::filesystem::path& install_dir, bool json);

Status run_update(std::string_view channel, const std::filesystem::path& install_dir, UpdateState& state,
                  const std::filesystem::path& state_path, bool no_launch, bool json);

}  // namespace dm
