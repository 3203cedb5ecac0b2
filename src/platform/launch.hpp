#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dm::platform {

// macOS: {"open", "-a", bundle}. Linux has no such tool, so the bundle's own executable is run.
std::vector<std::string> open_bundle_command(const std::filesystem::path& bundle);

// Starts the application bundle without waiting for it, environment inherited.
Status open_app_bundle(const std::filesystem::path& bundle);

}  // namespace dm::platform
