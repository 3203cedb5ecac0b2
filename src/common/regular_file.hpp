#pragma once
// Opening a file for reading only when it is a regular file: a FIFO, a socket or a device in the
// installation must never be read (a FIFO blocks forever, /dev/zero never ends).

#include <filesystem>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace dm {

// Opens `path` read-only (following symbolic links) without blocking on a FIFO, and refuses
// anything that is not a regular file with "{path} is not a regular file". The descriptor is
// blocking again when returned.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

}  // namespace dm
