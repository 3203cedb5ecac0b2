#pragma once
// The file list of a release: every path the release installs below the install directory (the
// package's members once its top directory is stripped, exactly what unpacking leaves), with the
// digest of each file's content and the size of its compressed copy in the channel's content
// store. The publisher hosts it compressed beside the release; an installation keeps a copy of it
// beside its manifest copy, so an installed tree can be checked and its damaged files fetched one
// by one from the store.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dm {

struct FileListEntry {
  enum class Kind { File, Directory, Symlink };
  std::string path = {};  // relative, '/'-separated, no trailing '/'
  Kind kind = Kind::File;
  unsigned mode = 0;              // permission bits 0777 (set-ID and sticky bits are not installed, so not listed)
  std::uint64_t size = 0;         // files
  std::string sha256 = {};        // files: lower-case hex of the content
  std::uint64_t stored_size = 0;  // files: bytes of its zstd-compressed copy in the content store
  std::string target = {};        // symlinks

  bool operator==(const FileListEntry&) const = default;
};

// The type as messages name it: "file", "directory", "link".
std::string_view kind_word(FileListEntry::Kind kind);

struct FileList {
  std::string version = {};
  std::vector<FileListEntry> entries = {};  // sorted by path (byte order), so parents come first

  bool operator==(const FileList&) const = default;
};

// Pretty-printed JSON: {"version": ..., "entries": [{"path", "type": "file", "mode": "0644",
// "size", "sha256", "stored_size"}, {"path", "type": "dir", "mode"}, {"path", "type": "symlink",
// "target"}, ...]}.
std::string write_file_list(const FileList& list);

// Strict like the manifest (unknown keys are skipped, each key once), and checked as a delta's
// index is: paths by the rules of install/tree_paths.hpp (relative, normalised, no control
// characters, no reserved name, no two paths that are one name on macOS), sorted, every parent
// listed as a directory before its entries, the fields of each type and no others, 64 hex digits
// of sha256, a non-empty link target. Errors: "File list entry lands outside the install
// directory: {path}", "File list contains a reserved name: {path}", "Invalid file list: {reason}",
// JSON errors with line and column.
Result<FileList> parse_file_list(std::string_view json_text);

// What lists decompress to at most: a real one for 100,000 files is some 20 MiB.
inline constexpr std::size_t kMaxFileListSize = 256u << 20;

// The list as hosted and kept: write_file_list compressed with zstd in one frame.
Result<std::string> encode_file_list(const FileList& list);
// Decompression is bounded by kMaxFileListSize (the bytes come from outside). Errors: "Cannot
// decompress the file list: ..." (also over "it decompresses to more than 268435456 bytes"), and
// those of parse_file_list.
Result<FileList> decode_file_list(std::string_view compressed);

// decode_file_list of the file at `path` (a regular file, at most kMaxFileListSize bytes).
Result<FileList> read_file_list(const std::filesystem::path& path);

// Where a file content is kept in the content store `store`: "{store}/{first two hex digits}/{sha256}".
std::string stored_file_url(std::string_view store, std::string_view sha256);

}  // namespace dm
