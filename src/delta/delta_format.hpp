#pragma once
// The delta file: what its index holds, how it is laid out, and the rules an index must follow
// before anything reads the installation. Written by the publisher's delta builder, read by the
// updater (delta/delta.hpp).
//
// Layout (integers little-endian):
//   "dm-delta"            8 bytes
//   version               u32 (kDeltaVersion)
//   index size            u64
//   payload size          u64
//   index                 UTF-8 JSON, `index size` bytes
//   payload               `payload size` bytes: one zstd frame per "patch" or "whole" file
// The file is exactly that long: anything shorter is truncated, anything longer is refused.
//
// Index: {"entries": [entry, ...]}, parents before their entries: what the new tree changes and the
// directories above it (earlier publishers listed the whole new tree; paths left out are left as
// they are, so both read and apply alike). An entry:
//   {"path": "a/b", "type": "dir", "mode": 493}
//   {"path": "a/l", "type": "symlink", "target": "b"}
//   {"path": "a/f", "type": "file", "mode": 420, "size": N, "sha256": "...", "method": M, ...}
// with method
//   "same":  content unchanged (its mode changes), the installed file must already hold these bytes;
//   "whole": "offset"/"length" of a frame in the payload that decodes to the file;
//   "patch": the same, decoded with the installed file "base" ("base_size" bytes, "base_sha256")
//            as zstd prefix: the entry's own path, a "same" entry, or a path the delta never
//            touches (absent from the index, every listed ancestor a directory).
// Offsets are relative to the start of the payload. Modes are permission bits (07777).
//
// One more method exists in memory only, never in a delta file (parsing never yields it): "chunks",
// a file put together from pieces, each read from an installed file or from a chunk fetched from
// the content store and staged (the updater's chunk plan, delta/delta.hpp: apply_chunk_plan).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sha256.hpp"

namespace dm {

inline constexpr std::string_view kDeltaMagic = "dm-delta";
inline constexpr std::uint32_t kDeltaVersion = 1;
inline constexpr std::size_t kDeltaHeaderSize = 8 + 4 + 8 + 8;
// Tens of thousands of entries take a few MiB; a larger index is not a real one.
inline constexpr std::uint64_t kMaxDeltaIndexSize = 64ull << 20;

enum class DeltaEntryType { File, Directory, Symlink };
enum class DeltaMethod { Same, Whole, Patch, Chunks };

// A file the apply reads, as the installation must hold it: a patch base, a "same" file, the
// source of chunk pieces.
struct DeltaSource {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const DeltaSource&) const = default;
};

// A piece of a file built from chunks: `size` bytes with this SHA-256 (32 raw bytes, so that tens
// of thousands of pieces stay small), read at `offset` of the chunk plan's base `base`, or, with
// kStagedPiece, the whole staged chunk "{chunk_dir}/{sha256 in hex}".
inline constexpr std::uint32_t kStagedPiece = UINT32_MAX;
struct ChunkPiece {
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint32_t base = kStagedPiece;

  bool operator==(const ChunkPiece&) const = default;
};

struct DeltaEntry {
  std::string path;  // relative to the install dir, '/'-separated, normalised
  DeltaEntryType type = DeltaEntryType::File;
  std::uint32_t mode = 0;  // files and directories
  // Files:
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  DeltaMethod method = DeltaMethod::Same;
  std::uint64_t offset = 0;  // whole, patch
  std::uint64_t length = 0;
  std::string base;  // patch
  std::uint64_t base_size = 0;
  std::string base_sha256;
  std::vector<ChunkPiece> pieces;  // chunks, in file order
  // Symbolic links:
  std::string target;

  bool operator==(const DeltaEntry&) const = default;
};

struct DeltaIndex {
  std::vector<DeltaEntry> entries;
  std::uint64_t payload_offset = 0;  // where the payload starts in the file
  std::uint64_t payload_size = 0;
  // A chunk plan's: the installed files its pieces are read from (ChunkPiece::base).
  std::vector<DeltaSource> chunk_bases = {};
};

// The header and the index JSON, ready to be followed by `payload_size` bytes of payload.
std::string encode_delta_head(const std::vector<DeltaEntry>& entries, std::uint64_t payload_size);

struct DeltaHead {
  std::uint64_t index_size = 0;
  std::uint64_t payload_size = 0;
};
// The header's sizes. Errors: "Not a delta file", "Unsupported delta format version {v}",
// "Delta index is too large".
Result<DeltaHead> decode_delta_header(std::string_view header);

// Parses the index JSON and checks it with validate_delta_entries.
Result<std::vector<DeltaEntry>> parse_delta_index(std::string_view json, std::uint64_t payload_size);

// The rules of an index that need no installation: the path rules every list of a tree follows
// (install/tree_paths.hpp: relative and normalised, no control characters, UTF-8, no reserved
// first component, no two paths that are one name as macOS compares names, parents listed first
// as directories under the same spelling), complete fields per type, payload ranges inside the
// payload, patch bases the apply leaves in place until they are read.
// Errors: "Delta entry lands outside the install directory: {path}", "Delta contains a reserved
// name: {path}", "Invalid delta index: {reason}" (also for a "chunks" entry, which no delta file holds).
Status validate_delta_entries(const std::vector<DeltaEntry>& entries, std::uint64_t payload_size);

// The same rules for a chunk plan: no "whole" or "patch" entries; each "chunks" entry's pieces add
// up to its size, name a listed base (or a staged chunk), and their bases follow the patch base
// rule (the entry's own path, a "same" entry, or a path the plan never touches).
Status validate_chunk_plan(const DeltaIndex& plan);

}  // namespace dm
