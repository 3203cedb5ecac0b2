#pragma once
// Opening a file for reading only when it is a regular file: a FIFO, a socket or a device in the
// installation must never be read (a FIFO blocks forever, /dev/zero never ends).

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace dm {

// Opens `path` read-only (following symbolic links) without blocking on a FIFO, and refuses
// anything that is not a regular file with "{path} is not a regular file". The descriptor is
// blocking again when returned.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// The whole content of a regular file (open_regular_file) of at most `max_size` bytes. Errors:
// open_regular_file's, "Cannot read {path}: ...", "Cannot read {path}: larger than {max_size} bytes".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size);

}  // namespace dm
