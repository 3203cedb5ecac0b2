#pragma once
// The file list of a release: every path the release installs below the install directory (the
// package's members once its top directory is stripped, exactly what unpacking leaves), with the
// digest of each file's content and the size of its compressed copy in the channel's content
// store. The publisher hosts it compressed beside the release; an installation keeps a copy of it
// beside its manifest copy, so an installed tree can be checked and its damaged files fetched one
// by one from the store.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dm {

// A piece of a file's content, cut where the content itself says (a rolling hash), so an edit or
// an insertion changes only the pieces it touches. Kept in the content store like a whole file:
// one zstd frame under the digest of its bytes.
struct FileChunk {
  std::array<std::uint8_t, 32> sha256 = {};  // of its bytes (raw: lists hold many)
  std::uint64_t size = 0;                    // its bytes (at most kMaxChunkSize in a list of chunks)
  std::uint64_t stored_size = 0;             // bytes of its compressed copy in the store

  bool operator==(const FileChunk&) const = default;
};

// No chunk is larger: the publisher's cut points stay well below it, and it bounds what one
// fetched chunk may take in memory.
inline constexpr std::uint32_t kMaxChunkSize = 1u << 20;
// A compressed chunk above this is not one: zstd never grows a chunk of kMaxChunkSize by more.
inline constexpr std::uint32_t kMaxStoredChunkSize = kMaxChunkSize + (kMaxChunkSize >> 7) + 4096;

struct FileListEntry {
  enum class Kind { File, Directory, Symlink };
  std::string path = {};  // relative, '/'-separated, no trailing '/'
  Kind kind = Kind::File;
  unsigned mode = 0;       // permission bits 0777 (set-ID and sticky bits are not installed, so not listed)
  std::uint64_t size = 0;  // files
  std::array<std::uint8_t, 32> sha256 = {};  // files: of the content (raw: lists hold many)
  std::uint64_t stored_size = 0;             // files: bytes of its zstd-compressed copy in the content store
  std::string target = {};                   // symlinks
  // Files cut in two or more chunks: their pieces in order, stored one by one (stored_size is
  // then their sum, and the store holds no copy of the whole file). Empty: the file is one piece,
  // stored under its own digest.
  std::vector<FileChunk> chunks = {};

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
// "size", "sha256", "stored_size", "chunks": [["{sha256}", size, stored_size], ...]}, {"path",
// "type": "dir", "mode"}, {"path", "type": "symlink", "target"}, ...]}; "chunks" only for a file
// of two or more chunks. Lists without it (earlier publishers) read as files of one piece.
std::string write_file_list(const FileList& list);

// Strict like the manifest (unknown keys are skipped, each key once), and checked as a delta's
// index is: paths by the rules of install/tree_paths.hpp (relative, normalised, no control
// characters, none of the updater's own entries, no two paths that are one name on macOS), sorted,
// every parent listed as a directory before its entries, the fields of each type and no others, 64
// hex digits of sha256, chunks (two or more, each of 1 to kMaxChunkSize bytes and at most
// kMaxStoredChunkSize stored, 64 hex digits each) whose sizes add up to the file's and whose stored
// sizes to its stored_size, a non-empty link target, and links by the link rule as far as it is known
// without the install directory (install/tree_paths.hpp: link_problem). Errors: "File list entry lands outside the
// install directory: {path}", "File list contains a reserved name: {path}", "Invalid file list: {reason}", JSON errors
// with line and column.
Result<FileList> parse_file_list(std::string_view json_text);

// The checks of a parsed list that need the installation it describes: every link by the link rule
// from `install_dir` (what the package and delta checks refuse), and, when the release ships its
// asset bundle on its own (`separate_asset_bundle`), no entry at assets.dmpak: the bundle the
// updater fetches for it is the one the installation keeps there. Errors: "File list contains a
// reserved name: {path}".
Status check_list_against_install(const FileList& list, const std::filesystem::path& install_dir,
                                  bool separate_asset_bundle);

// What lists decompress to at most: a real one for 100,000 files is some 20 MiB.
inline constexpr std::size_t kMaxFileListSize = 256u << 20;

// The list as hosted and kept: write_file_list compressed with zstd in one frame.
Result<std::string> encode_file_list(const FileList& list);
// Decompression is bounded by kMaxFileListSize (the bytes come from outside); the text is parsed
// without the white space between its tokens (a quarter of a pretty-printed list), and an error in
// it is told with the line and column of the whole text. Errors: "Cannot
// decompress the file list: ..." (also over "it decompresses to more than 268435456 bytes"), and
// those of parse_file_list.
Result<FileList> decode_file_list(std::string_view compressed);

// decode_file_list of the file at `path` (a regular file, at most kMaxFileListSize bytes); with
// `sha256`, only when its bytes have that digest (in either case), else "File list {path} is not
// the one named: ...". Its bytes go once decompressed, so a large list's compressed and
// decompressed forms are not both held while it is parsed.
Result<FileList> read_file_list(const std::filesystem::path& path,
                                std::optional<std::string_view> sha256 = std::nullopt);

// Where a file content or a chunk is kept in the content store `store`: "{store}/{first two hex
// digits}/{sha256}".
std::string stored_file_url(std::string_view store, std::string_view sha256);
std::string stored_file_url(std::string_view store, const std::array<std::uint8_t, 32>& sha256);

// The pieces of `entry` as the store keeps them: its chunks, or the whole file as one piece.
std::vector<FileChunk> stored_pieces(const FileListEntry& entry);

}  // namespace dm
