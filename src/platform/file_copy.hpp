#pragma once
// Copying one regular file with its modes and extended attributes, cloned where the file system can.

#include <filesystem>

#include "common/error.hpp"

namespace dm::platform {

// Copies the regular file at `from` to `to`, replacing it, with its permission bits and extended
// attributes. A symbolic link at `from` is followed (callers that must keep links copy them
// themselves); whatever it leads to must be a regular file: a FIFO, a socket, a device or a
// directory is refused with "{from} is not a regular file" without ever being read, and opening it
// never blocks. A link or a read-only or busy file at `to` is replaced, never written through.
// Clones where the file system can (macOS fclonefileat, Linux FICLONE), else copies in the kernel.
Status copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace dm::platform
