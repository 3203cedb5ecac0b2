#pragma once
// Cutting file contents into content-defined chunks: a gear rolling hash over the bytes picks the
// cut points, so an edit or an insertion moves only the cuts near it and every other chunk keeps its
// bytes (and its name in the content store) from one release to the next.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "manifest/file_list.hpp"

namespace dm::tools {

struct ChunkSizes {
  std::uint32_t min = 0;  // no cut before this many bytes (except the end of the content)
  std::uint32_t avg = 0;  // the chunk size aimed at; a power of two
  std::uint32_t max = 0;  // always a cut here; at most kMaxChunkSize

  bool operator==(const ChunkSizes&) const = default;
};

// Where the publisher cuts unless told otherwise.
inline constexpr ChunkSizes kChunkSizes{4u << 10, 16u << 10, 64u << 10};
// No cuts: every file is stored whole, as updaters from before chunks read the store (their
// `repair` fetches whole files); an update then has its delta or the package.
inline constexpr ChunkSizes kWholeFiles{};
// The sizes around an average (a power of two): a quarter of it at least, four times at most.
ChunkSizes chunk_sizes_around(std::uint32_t avg);

// Whether `sizes` can be cut with: 64 <= min < avg < max <= kMaxChunkSize, avg a power of two.
bool valid_chunk_sizes(const ChunkSizes& sizes);

// The length of the chunk that begins at data[0], given the rest of the content or at least
// sizes.max bytes of it. Between sizes.min and sizes.avg a cut is rarer and past avg more likely
// (normalised chunking), so sizes gather around avg; the same bytes always give the same cut.
std::size_t cut_length(std::span<const std::uint8_t> data, const ChunkSizes& sizes);

// One chunk of a file as cut_file reads it: its place and its bytes (valid during the call).
struct CutChunk {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

// Reads `fd` from its current offset to its end and hands each chunk in order to `chunk`, with a
// buffer of a few chunks whatever the file's size. An empty file gives one empty chunk. A read
// error is "Cannot read {name}: ..."; an error from `chunk` stops the reading and is returned.
Status cut_file(int fd, const std::string& name, const ChunkSizes& sizes,
                const std::function<Status(const CutChunk&)>& chunk);
// The same reading into `buffer`, grown when too small and kept by the caller for the next file:
// many small files then cost no allocation each.
Status cut_file(int fd, const std::string& name, const ChunkSizes& sizes, std::vector<std::uint8_t>& buffer,
                const std::function<Status(const CutChunk&)>& chunk);

}  // namespace dm::tools
