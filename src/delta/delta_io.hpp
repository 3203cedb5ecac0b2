#pragma once
// File and zstd primitives shared by the delta builder and the delta apply.
//
// The builder compresses between memory mappings of its own trees. The apply maps a patch base,
// an installed file another process may shorten meanwhile (a read of a mapped page past a file's
// end raises SIGBUS): its size is checked when it is mapped, and zstd reads it only under a guard
// (platform/mapped_read.hpp) that turns such a fault into an outcome of decode_frame. The frame
// is read from the delta in 1 MiB chunks and decoded straight into the mapped output, a temporary
// file the apply created itself. The decoder then needs no window buffer (matches are copied from
// the output and the base), so applying costs one decoder context and the 1 MiB buffer in private
// memory, whatever the file's size; the base's and the output's pages are page cache the kernel
// reclaims (and writes back). Measured peak heap of a whole update patching a 256 MiB file:
// 3.3 MiB (259 MiB with the base read into memory). Building costs zstd's match tables, which grow
// with the level and the window; measured peaks of heap (level 9 unless said): 27 MiB for an 8 MiB
// file at level 3, 47 MiB for 256 MiB, 147 MiB for 1 GiB (a 2 GiB window).
//
// A patch references its base through the window, so base + file must fit the largest window
// zstd supports (2 GiB on 64-bit): larger files are shipped whole, which has no size limit.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dm::delta {

// Whether a file of `size` bytes can be patched from a base of `base_size` bytes.
bool patchable(std::uint64_t base_size, std::uint64_t size);

// A shared mapping of part of a file; an empty range maps nothing (data() is null).
class Mapping {
 public:
  // Read-only, or writable through to the file (MAP_SHARED). Errors: "Cannot map {name}: ...".
  static Result<Mapping> map(int fd, std::uint64_t offset, std::uint64_t length, bool writable,
                             const std::string& name);
  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void* base_ = nullptr;  // page-aligned start of the mapping
  std::size_t mapped_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The first `size` bytes of the regular file `fd`, mapped read-only. The file must be `size` bytes
// long when it is mapped; one another process shortens afterwards is read through decode_frame's
// guard. Errors: "{name} has {n} bytes, expected {size}", "Cannot read {name}: ...",
// "Cannot map {name}: ...".
Result<Mapping> map_file(int fd, std::uint64_t size, const std::string& name);

// Sets the file's size to `size` with its blocks allocated, so writing through a mapping cannot
// hit a full disk (which would kill the process with SIGBUS). Errors: "Cannot allocate {name}: ...".
Status reserve_file(int fd, std::uint64_t size, const std::string& name);

// Compresses `src` into one zstd frame (content size stated, no checksum: the index carries a
// SHA-256) written at `offset` of `out_fd`, which then ends right after it. A non-empty `prefix`
// (the patch base) is referenced with long-distance matching and a window covering prefix + src.
// Returns the frame's length.
Result<std::uint64_t> compress_frame(int out_fd, std::uint64_t offset, std::string_view src, std::string_view prefix,
                                     int level, const std::string& name);

// How a decode ended short of an error: the frame was decoded whole, or the prefix, a mapped file,
// was shortened under its mapping while zstd read it (the output is then incomplete).
enum class Decoded { Complete, PrefixCut };

// Decodes the frame of `length` bytes at `offset` of `fd`, which must be exactly one frame stating
// out.size() bytes, into `out`, with `prefix` referenced when not empty. The frame is read in
// chunks, never mapped. Errors: "Cannot decode the delta payload of {name}: ...".
Result<Decoded> decode_frame(int fd, std::uint64_t offset, std::uint64_t length, std::string_view prefix,
                             std::span<char> out, const std::string& name);

}  // namespace dm::delta
