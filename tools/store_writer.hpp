#pragma once
// Writing a tree's files into the content store in one pass: each file is read once, and what is
// read is cut (tools/chunker.hpp), digested and compressed from memory, the chunks of a large file
// on several threads while its reader goes on.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "chunker.hpp"
#include "common/error.hpp"
#include "manifest/file_list.hpp"

namespace dm::tools {

struct StoredObject {
  std::uint64_t stored_size = 0;  // its compressed size
  bool written = false;           // new below the staging directory, rather than found in the store
};
// By SHA-256.
using StoredObjects = std::map<std::string, StoredObject, std::less<>>;

// Reads each file of `files` (paths below `client_dir`, opened as open_beneath does) once and sets
// its size, digest and, cut at `sizes` into two or more chunks, its chunks (their stored sizes
// left 0); with kWholeFiles nothing is cut. Every distinct object (a chunk, or a file of one piece)
// the store below `out_dir` (at `store`) lacks is written below `staging` at its name there, as one
// zstd frame at `level`, not yet flushed: `staging` is the temporary place of everything written,
// flushed and renamed into place after. An object the store holds is checked first
// (check_stored_file's error otherwise). A file that is not as it was when opened once read (its
// size, times, inode) is refused: "{path} changed while it was published". After a failure nothing
// written stays below `staging`.
Result<StoredObjects> store_files(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir,
                                  const std::filesystem::path& staging, std::string_view store,
                                  std::span<FileListEntry* const> files, const ChunkSizes& sizes, int level);

}  // namespace dm::tools
