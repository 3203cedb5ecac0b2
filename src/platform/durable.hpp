#pragma once
// Pushing written data to stable storage, so what the next run trusts survives a power loss.
// A file replaced by rename needs both: the new file flushed before the rename, its directory after.

#include <filesystem>

#include "common/error.hpp"

namespace dm::platform {

// Flushes the file's data and size to stable storage (macOS: F_FULLFSYNC, which also empties the
// drive's cache, falling back to fsync where unsupported; Linux: fsync). Returns 0 or an errno value.
int flush_fd(int fd);

// The same with an error value: "Cannot flush {path}: {reason}".
Status flush_file(int fd, const std::filesystem::path& path_for_messages);

// Flushes a directory, so names created, renamed or removed in it are durable. File systems that
// cannot flush a directory are not an error. Errors: "Cannot open directory {dir}: ...", "Cannot flush {dir}: ...".
Status flush_directory(const std::filesystem::path& dir);

// Flushes everything written to the file system holding the path (Linux: syncfs; macOS: sync, then
// F_FULLFSYNC). For once after a whole tree was written, instead of flushing each of its files.
// Errors: "Cannot open {path}: ...", "Cannot flush file system of {path}: ...".
Status flush_file_system(const std::filesystem::path& any_path_on_it);

}  // namespace dm::platform
