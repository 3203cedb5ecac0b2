#pragma once
// The chunk way to a release: from the new release's file list and the installed release's list
// copy, which chunks the installation already holds and which are to fetch from the content store,
// as a chunk plan the delta apply brings the tree to the release with (delta/delta.hpp:
// apply_chunk_plan).

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "delta/delta_format.hpp"
#include "install/file_record.hpp"
#include "manifest/file_list.hpp"

namespace dm {

struct ChunkPlan {
  // What a delta between the two releases would hold: every directory and link of the new list,
  // each file whose content the installation does not hold at its path ("chunks"), each file held
  // whose mode changes ("same"). Files held as listed are left in place.
  DeltaIndex index;
  std::vector<FileChunk> to_fetch;  // distinct chunks neither installed nor staged yet
  std::uint64_t fetch_bytes = 0;    // their stored sizes: what the way downloads
  std::uint64_t staged_bytes = 0;   // their sizes: what they take in staging
};

// Where the chunk way stages what it fetches (.staging/chunks), each chunk as its digest names it.
std::filesystem::path staged_chunks_dir(const std::filesystem::path& install_dir);

// Plans `target` over the installation holding `installed`. A piece comes from an installed file
// (a chunk of a file of `installed` that the installation holds as listed, vouched for by the file
// record or hashed; a file of one piece is a chunk under its own digest) when that file is the
// piece's own file or one the plan leaves in place; else from a chunk staged by an earlier run
// (checked by its digest), else it is to fetch. Reads the installation; `record` learns what is
// hashed. Errors: "A piece of {path} is too large to fetch as a chunk" (a store object above
// kMaxChunkSize: a whole file an earlier publisher stored; the package is then the way).
Result<ChunkPlan> plan_chunks(const FileList& target, const FileList& installed,
                              const std::filesystem::path& install_dir, FileRecord& record);

// Plans bringing `files` (files of the installed release's `list`, damaged: a repair's) back to
// their listed content, one "chunks" entry each in `files`' order and nothing else in the index. A
// piece comes from the damaged file itself when its bytes at the piece's offset still hash to it
// (read as a regular file, never through a link), else from another file of `list` outside
// `files` that the installation holds as listed (vouched for by `record`, else hashed), else from
// a chunk staged by an earlier run, else it is to fetch. A damaged file is a base of its own pieces
// with its listed digest, which it does not hold: the plan is for write_chunk_file, which checks
// each piece, not for check_delta_sources. Errors: plan_chunks' for a piece too large.
Result<ChunkPlan> plan_chunk_repair(const FileList& list, std::span<const FileListEntry* const> files,
                                    const std::filesystem::path& install_dir, FileRecord& record);

}  // namespace dm
