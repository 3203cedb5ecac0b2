#pragma once
// Replaces the running updater's file with a newer build found in the install directory.

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace dm {

// Success also for every "skipping" outcome; errors: "Failed to determine current executable path",
// "Failed to hash current updater binary", "Failed to hash candidate updater binary",
// "Failed to self-replace updater binary".
Status self_update(const std::filesystem::path& install_dir);

// Lower-case hex SHA-256 of a regular file (a link is followed); anything else (a directory, a
// FIFO, a device) fails at once with "Failed to open file for hashing: {}" over the cause, a read
// error with "Failed to read file for hashing: {}".
Result<std::string> hash_file(const std::filesystem::path& path);

// Copies new_build beside the running executable under an exclusive temporary name, gives it the
// old permission bits, flushes it, renames it into place and flushes the directory. No temporary
// file survives a failure.
Status replace_running_executable(const std::filesystem::path& new_build);

// The same for an explicit file: when `executable` is a symbolic link, the file it names is
// replaced (a relative link text is taken relative to the link's directory). Errors: the
// file-system error, "executable has no known parent folder", "too many temporary files exist".
Status replace_executable(const std::filesystem::path& executable, const std::filesystem::path& new_build);

// True when the paths have the same components, ignoring repeated separators and "." (lexical;
// symbolic links are not resolved).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace dm
