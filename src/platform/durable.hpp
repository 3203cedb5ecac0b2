#pragma once
// Pushing written data to stable storage, so what the next run trusts survives a power loss.
// A file replaced by rename needs both: the new file flushed before the rename, its directory after.
// Named make_*_durable apart from flushing a buffer (a writer's flush(), std::flush), which only
// hands data to the kernel.

#include <filesystem>
#include <span>

#include "common/error.hpp"

namespace dm::platform {

// Flushes the file's data and size to stable storage (macOS: F_FULLFSYNC, which also empties the
// drive's cache, falling back to fsync where unsupported; Linux: fsync). Returns 0 or an errno value.
int make_fd_durable(int fd);

// The same with an error value: "Cannot flush {path}: {reason}".
Status make_file_durable(int fd, const std::filesystem::path& path_for_messages);

// Flushes a directory, so names created, renamed or removed in it are durable. File systems that
// cannot flush a directory are not an error. Errors: "Cannot open directory {dir}: ...", "Cannot flush {dir}: ...".
Status make_directory_durable(const std::filesystem::path& dir);

// Flushes the given files and directories (opened without following a link or blocking on a
// FIFO): what a tree needs when only some of its entries were written, where flushing the whole
// file system would also write what was never meant to last (a download about to be removed).
// Linux: fsync each; macOS: fsync each, then F_FULLFSYNC once, which has the drive store them
// all. Errors: "Cannot open {path}: ...", "Cannot flush {path}: ...".
Status make_entries_durable(std::span<const std::filesystem::path> paths);

// Flushes everything written to the file system holding the path (Linux: syncfs; macOS: sync, then
// F_FULLFSYNC). For once after a whole tree was written, instead of flushing each of its files.
// Errors: "Cannot open {path}: ...", "Cannot flush file system of {path}: ...".
Status make_file_system_durable(const std::filesystem::path& any_path_on_it);

}  // namespace dm::platform
