#include "chunker.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

namespace dm::tools {
namespace {

// A fixed table of 256 random words (splitmix64 from a fixed seed): the cuts of a content, and so
// the names of its chunks, must never change between publisher builds or machines.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t x = 0x6a09e667f3bcc908ull;
  for (std::uint64_t& word : table) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kGear = make_gear();

// The hash's top bits mix the last 64 bytes; its low bits only the last few. `bits` of them set.
constexpr std::uint64_t top_bits(unsigned bits) { return bits == 0 ? 0 : ~0ull << (64 - bits); }

}  // namespace

ChunkSizes chunk_sizes_around(std::uint32_t avg) { return {avg / 4, avg, avg > kMaxChunkSize / 4 ? 0 : avg * 4}; }

bool valid_chunk_sizes(const ChunkSizes& s) {
  return s.min >= 64 && s.min < s.avg && s.avg < s.max && s.max <= kMaxChunkSize && std::has_single_bit(s.avg);
}

std::size_t cut_length(std::span<const std::uint8_t> data, const ChunkSizes& sizes) {
  const std::size_t n = data.size();
  if (n <= sizes.min) return n;
  const std::size_t end = std::min<std::size_t>(n, sizes.max);
  const std::size_t middle = std::min<std::size_t>(sizes.avg, end);
  const unsigned bits = static_cast<unsigned>(std::countr_zero(sizes.avg));
  const std::uint64_t hard = top_bits(bits + 2), easy = top_bits(bits - 2);
  std::uint64_t h = 0;
  std::size_t i = sizes.min;
  for (; i < middle; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & hard) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & easy) == 0) return i + 1;
  }
  return end;
}

Status cut_file(int fd, const std::string& name, const ChunkSizes& sizes,
                const std::function<Status(const CutChunk&)>& chunk) {
  std::vector<std::uint8_t> buffer;
  return cut_file(fd, name, sizes, buffer, chunk);
}

Status cut_file(int fd, const std::string& name, const ChunkSizes& sizes, std::vector<std::uint8_t>& buffer,
                const std::function<Status(const CutChunk&)>& chunk) {
  const std::size_t size = std::max<std::size_t>(4u * sizes.max, 1u << 20);
  if (buffer.size() < size) buffer.resize(size);
  std::size_t begin = 0, end = 0;  // the bytes read and not cut yet
  std::uint64_t offset = 0;
  bool at_eof = false;
  for (;;) {
    // Every cut sees max bytes, or the rest of the file.
    if (!at_eof && end - begin < sizes.max) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      while (!at_eof && end < size) {
        const ssize_t n = ::read(fd, buffer.data() + end, size - end);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(errno_error("Cannot read", name, errno));
        if (n == 0) at_eof = true;
        end += static_cast<std::size_t>(n);
      }
    }
    // Nothing left once the file has ended (the fill above reads to the end or fills the buffer).
    if (begin == end && offset > 0) return {};
    const std::span<const std::uint8_t> rest(buffer.data() + begin, end - begin);
    const std::size_t length = cut_length(rest, sizes);
    DM_TRY(chunk(CutChunk{offset, rest.first(length)}));
    if (length == 0) return {};  // the empty file's one chunk
    begin += length;
    offset += length;
  }
}

}  // namespace dm::tools
