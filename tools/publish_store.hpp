#pragma once
// A release's file list and the channel's content store: the list names every path the release
// installs (lists/{version}.files.json.zst), and the store keeps every file content once,
// compressed, under its digest (files/{2 hex digits}/{sha256}), shared by all releases of the
// channel: a small file whole, a larger one as its content-defined chunks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "chunker.hpp"
#include "common/error.hpp"
#include "manifest/file_list.hpp"
#include "manifest/manifest.hpp"

namespace dm::tools {

// The store's directory below the channel root, as the manifest's content_store names it.
inline constexpr std::string_view kContentStoreDir = "files";

// "lists/{version}.files.json.zst"
std::string file_list_url(std::string_view version);

struct StoreStats {
  std::size_t files = 0;            // regular files of the tree
  std::size_t contents = 0;         // distinct contents among them
  std::size_t chunked = 0;          // files stored as two or more chunks
  std::size_t objects = 0;          // distinct store objects the list names (chunks and files of one piece)
  std::size_t written = 0;          // objects the store did not hold yet
  std::uint64_t tree_bytes = 0;     // the files' bytes
  std::uint64_t stored_bytes = 0;   // compressed bytes of all the objects the list names
  std::uint64_t written_bytes = 0;  // compressed bytes of the new objects
};

struct ReleaseFiles {
  FileList list;
  FileListInfo info;  // url, digest and size of the compressed list
  StoreStats stats;
};

// Builds the file list of `client_dir` (scan_tree: links never followed; modes & 0777) and writes
// below `staging`, laid out as `out_dir`: each store object `out_dir`'s store lacks, as one zstd
// frame at `level`, and the list (checked as the updater reads it: decode_file_list). Every file
// is read once (tools/store_writer.hpp): cut at `sizes`, digested and compressed from what was read,
// on a few threads, memory holding a few batches of chunks whatever the files' sizes. The new
// objects are flushed (one flush of the file system) before this returns; below `staging` they
// wait for the publish to rename them into place. A file of two or more chunks is listed with them
// and stored as them (no object of the whole file); one of one chunk is stored whole under its
// digest. An object already in `out_dir` is kept after it is checked to decompress to its digest
// and size; one that does not is an error (check_stored_file), and so is a tree the list rules
// refuse, sizes valid_chunk_sizes refuses ("Cannot cut chunks of {min}/{avg}/{max} bytes ...") and
// a file that changes while it is read, as its size, times or inode show ("{path} changed while it
// was published"); after an error no object written stays below `staging`.
Result<ReleaseFiles> write_release_files(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir,
                                         const std::filesystem::path& staging, std::string_view version, int level,
                                         const ChunkSizes& sizes = kChunkSizes);

// Checks that the store file `path` is one zstd frame that decompresses to `size` bytes with digest
// `sha256`. Errors: "{path} in the content store does not hold the content its name gives" over
// the reason (a read or zstd error, "it decompresses to N bytes with digest D").
Status check_stored_file(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size);

// check_stored_file that also hands what the object decompresses to, piece by piece, to `sink`
// (its error stops the reading and is returned); the bytes are only known good once it returns
// success. Also refused: an object that decompresses to more than `size` bytes, as soon as it does.
Status read_stored_object(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size,
                          const std::function<Status(std::string_view)>& sink);

}  // namespace dm::tools
