#pragma once
// Building a delta (src/delta/delta_format.hpp) from one release's client tree to the next: the
// publisher's side of delta updates.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "client_tree.hpp"
#include "common/error.hpp"
#include "delta/delta_io.hpp"

namespace dm::tools {

struct DeltaOptions {
  // zstd level of whole frames; patches use at most level 9. Long-distance matching finds the runs
  // a patch shares with its base at any level: a 256 MiB file with three edits gave the same 29 KB
  // patch at levels 3 to 15, in 2 s at level 3, 4 s at 9 and 90 s at 15, while the optimal parsers
  // (level 16 and up) lost most of those matches (89 MB at level 19, in minutes).
  int level = 9;
};

struct DeltaStats {
  std::uint64_t delta_bytes = 0;     // the whole delta file
  std::uint64_t payload_bytes = 0;   // its frames
  std::uint64_t new_tree_bytes = 0;  // the new tree's files, uncompressed
  std::size_t same = 0;              // files the installation has already (named only when their mode changes)
  std::size_t unnamed = 0;           // unchanged entries the index leaves out (files, directories, links)
  std::size_t patched = 0;           // files decoded against an installed base
  std::size_t whole = 0;             // files shipped compressed on their own
  std::size_t directories = 0;
  std::size_t symlinks = 0;
  std::size_t type_changes = 0;   // paths the two trees hold as different types (replaced on apply)
  std::size_t left_in_place = 0;  // old entries the new tree lacks: the apply leaves them, as the package does
};

// Writes a delta that turns an installation of `old_tree` into `new_tree` (each a directory holding
// a release's client tree as its package holds it: its entries are what lands in the install dir).
// The index names only what changes (and the directories above it): an entry the old tree holds
// with the same type, content, mode or link target is left out, so a delta grows with the change,
// not with the tree. Per changed or added file, the smaller of a patch and a whole frame is kept; a
// patch builds on the old file at the same path, or on an old file with the same content or name
// elsewhere when the apply leaves that one in place. `out_file` is replaced atomically; its parents are created.
// Errors: "Cannot publish {path}: ..." (scan_tree: FIFO, socket, device, a name that is not UTF-8),
// the index rules of validate_delta_entries (reserved names), file-system and zstd errors.
Result<DeltaStats> build_delta(const std::filesystem::path& old_tree, const std::filesystem::path& new_tree,
                               const std::filesystem::path& out_file, const DeltaOptions& options = {});

// The earlier tree a delta builds on, as the builder reads it: its entries as scan_tree gives
// them, the digest of a file, and a file's bytes mapped while a patch is made against it (one at a
// time: the next call may reuse what the previous one gave).
class OldTree {
 public:
  virtual ~OldTree() = default;
  virtual const Tree& entries() const = 0;
  virtual Result<std::string> digest(const std::string& rel) = 0;
  virtual Result<delta::Mapping> map(const std::string& rel, std::uint64_t size) = 0;
};

// build_delta from an earlier tree read through `old_tree` rather than from a directory.
Result<DeltaStats> build_delta(OldTree& old_tree, const std::filesystem::path& new_tree,
                               const std::filesystem::path& out_file, const DeltaOptions& options = {});

}  // namespace dm::tools
