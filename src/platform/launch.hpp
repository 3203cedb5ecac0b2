#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dm::platform {

// The commands that start a bundle, built and tested on every system; each OS file runs its own.
// macOS: Launch Services through the system's `open`: {"open", "-a", bundle}.
std::vector<std::string> macos_open_command(const std::filesystem::path& bundle);
// Elsewhere there is no such tool (an `open` on PATH is an unrelated program): the bundle's own
// executable, Contents/MacOS/Duskmere.
std::vector<std::string> bundle_executable_command(const std::filesystem::path& bundle);

// The command of this system.
std::vector<std::string> open_bundle_command(const std::filesystem::path& bundle);

// Starts the application bundle without waiting for it, environment inherited.
Status open_app_bundle(const std::filesystem::path& bundle);

}  // namespace dm::platform
