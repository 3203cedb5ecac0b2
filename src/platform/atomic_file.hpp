#pragma once
// Writing a file the next run trusts: a power loss or a kill at any instant leaves either the old
// file or the whole new one, and a link planted in the directory is never written through.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace dm {

struct UniqueFile {
  UniqueFd fd;  // open for reading and writing
  std::filesystem::path path;
};

// Creates `prefix` + 6 random letters/digits exclusively with mode 0600 (never through a link,
// never an existing file), trying another name when one is taken. Errors: "Cannot create
// {path}: ...", "too many temporary files exist".
Result<UniqueFile> create_unique_file(const std::filesystem::path& prefix);

// Creates an entry named `prefix` + 6 random letters/digits the way `create` does (given that path,
// it returns 0, or -1 with errno set; EEXIST means the name is taken and another is tried) and
// returns its path: temporary files, links or files relative to a directory descriptor. Errors:
// "Cannot create {path}: ...", "too many temporary files exist".
Result<std::filesystem::path> create_unique_entry(const std::filesystem::path& prefix,
                                                  const std::function<int(const std::filesystem::path&)>& create);

// Creates the temporary file "{name}.tmp-XXXXXX" beside `path` for a write that ends in
// publish_unique_file. Errors: those of create_unique_file, "Cannot create {path}: Is a directory"
// for a path without a file name.
Result<UniqueFile> create_temporary_for(const std::filesystem::path& path);

// Publishes a temporary file written in full: applies `mode`, flushes the file to stable storage,
// closes it, renames it over `path` (a link at `path` is replaced, its target never touched) and
// flushes the directory. When any step fails the temporary file is removed.
Status publish_unique_file(UniqueFile file, const std::filesystem::path& path, mode_t mode = 0644);

// Which step failed; the old file is untouched either way, and no temporary file remains.
enum class AtomicWriteStep {
  Temporary,  // creating, writing or flushing the temporary file
  Replace,    // renaming it over the path, or flushing the directory after the rename
};
struct AtomicWriteError {
  AtomicWriteStep step;
  Error error;  // the file-system error
};
using AtomicWriteResult = tl::expected<void, AtomicWriteError>;

// Writes `content` to a temporary file for `path` and publishes it (create_temporary_for,
// publish_unique_file). The error is the file-system error of the failed step.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// The same, telling which step failed, for callers that report the two apart.
AtomicWriteResult write_file_atomically_detailed(const std::filesystem::path& path, std::string_view content,
                                                 mode_t mode = 0644);

// The same for content made a block at a time, so a large file is never held whole: `produce`
// hands each block to the writer it gets (false, errno set, when a write fails) and returns
// whether every block was written.
using BlockWriter = std::function<bool(std::string_view block)>;
using BlockProducer = std::function<bool(const BlockWriter& write)>;
Status write_file_atomically(const std::filesystem::path& path, const BlockProducer& produce, mode_t mode = 0644);
AtomicWriteResult write_file_atomically_detailed(const std::filesystem::path& path, const BlockProducer& produce,
                                                 mode_t mode = 0644);

// Removes the temporary files ("{name}.tmp-XXXXXX") that writes of `path` cut short by a kill left
// beside it; links among them are removed, never followed. Only call it while no other process
// may be writing `path` (under the install directory's lock). Errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace dm
