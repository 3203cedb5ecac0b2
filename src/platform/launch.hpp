#pragma once
// Starting the client's application bundle without waiting for it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dm::platform {

// The commands that start a bundle, built and tested on every system; each OS file runs its own.
// macOS: Launch Services through the system's `open`: {"open", "-a", bundle}.
std::vector<std::string> macos_open_command(const std::filesystem::path& bundle);
// Elsewhere there is no such tool (an `open` on PATH is an unrelated program): the bundle's own
// executable, Contents/MacOS/{executable}.
std::vector<std::string> bundle_executable_command(const std::filesystem::path& bundle, std::string_view executable);

// The command of this system (each OS file picks one of the two).
std::vector<std::string> open_bundle_command(const std::filesystem::path& bundle, std::string_view executable);

// Starts the application bundle (whose executable is named `executable`) without waiting for it,
// environment inherited.
Status open_app_bundle(const std::filesystem::path& bundle, std::string_view executable);

}  // namespace dm::platform
