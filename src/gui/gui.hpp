#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace dm {

// Opens the progress window and runs the update in a worker; success once the window has closed,
// "GUI error: {}" when it cannot be shown.
Status run_gui(std::string_view channel, const std::filesystem::path& install_dir);

}  // namespace dm
