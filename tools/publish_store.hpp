#pragma once
// A release's file list and the channel's content store: the list names every path the release
// installs (lists/{version}.files.json.zst), and the store keeps every file content once,
// compressed, under its digest (files/{2 hex digits}/{sha256}), shared by all releases of the
// channel.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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
  std::size_t written = 0;          // contents the store did not hold yet
  std::uint64_t tree_bytes = 0;     // the files' bytes
  std::uint64_t written_bytes = 0;  // compressed bytes of the new store files
};

struct ReleaseFiles {
  FileList list;
  FileListInfo info;  // url, digest and size of the compressed list
  StoreStats stats;
};

// Builds the file list of `client_dir` (scan_tree: links never followed; modes & 0777; the digest
// of each file computed once, on two threads) and writes below `staging`, laid out as `out_dir`:
// each content `out_dir`'s store lacks, as one zstd frame at `level` (written under a temporary
// name, flushed, renamed), and the list (checked as the updater reads it: decode_file_list).
// A store file already in `out_dir` is kept after it is checked to decompress to its digest and
// size; one that does not is an error (check_stored_file), and so is a tree the list rules refuse.
Result<ReleaseFiles> write_release_files(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir,
                                         const std::filesystem::path& staging, std::string_view version, int level);

// Checks that the store file `path` is one zstd frame that decompresses to `size` bytes with digest
// `sha256`. Errors: "{path} in the content store does not hold the content its name gives" over
// the reason (a read or zstd error, "it decompresses to N bytes with digest D").
Status check_stored_file(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size);

}  // namespace dm::tools
