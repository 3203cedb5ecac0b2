#pragma once
// The game client inside the install directory: launching it, and its Applications link.

#include <filesystem>

#include "common/error.hpp"

namespace dm {

// INFO "Launching client...", then launch_client.
Status launch_client_command(const std::filesystem::path& install_dir);
// Duskmere.app via the system's open, else the bare Duskmere; "Failed to launch app bundle",
// "Failed to launch binary", "No Duskmere found in {}".
Status launch_client(const std::filesystem::path& install_dir);
// Whether `dir` holds a client launch_client would start (Duskmere.app or a bare Duskmere).
bool holds_client(const std::filesystem::path& dir);
// Where the Applications link of a user with this home directory lives: home/Applications/Duskmere.app.
std::filesystem::path applications_link_path(const std::filesystem::path& home);
// ~/Applications/Duskmere.app -> install_dir/Duskmere.app; "Failed to create Applications symlink".
Status create_applications_symlink(const std::filesystem::path& install_dir);

}  // namespace dm
