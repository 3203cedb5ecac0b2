#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace dm::platform {

// Copies a file (following a symbolic link at `from`) to `to`, replacing it, with its permission
// bits and extended attributes. Clones where the file system can (macOS clonefile, Linux FICLONE),
// else copies in the kernel.
Status copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace dm::platform
