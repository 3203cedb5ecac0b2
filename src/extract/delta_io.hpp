#pragma once
// File and zstd primitives shared by the delta builder and the delta apply.
//
// Every frame is made and decoded in one shot between memory mappings: the source, the patch base
// and the output are mapped files, never read into the heap. A one-shot decode needs no window
// buffer (matches are copied from the mapped output and the mapped base), so applying costs one
// decoder context and a 1 MiB hashing buffer, about 2 MiB of heap whatever the file's size, plus
// address space for the mappings (base + frame + output), whose pages are page cache the kernel
// writes back and reclaims. Building costs zstd's match tables, which grow with the level and the
// window; measured peaks of heap (level 9 unless said): 27 MiB for an 8 MiB file at level 3,
// 47 MiB for 256 MiB, 147 MiB for 1 GiB (a 2 GiB window).
//
// A patch references its base through the window, so base + file must fit the largest window
// zstd supports (2 GiB on 64-bit): larger files are shipped whole, which has no size limit.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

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

// Sets the file's size to `size` with its blocks allocated, so writing through a mapping cannot
// hit a full disk (which would kill the process with SIGBUS). Errors: "Cannot allocate {name}: ...".
Status reserve_file(int fd, std::uint64_t size, const std::string& name);

// Compresses `src` into one zstd frame (content size stated, no checksum: the index carries a
// SHA-256) written at `offset` of `out_fd`, which then ends right after it. A non-empty `prefix`
// (the patch base) is referenced with long-distance matching and a window covering prefix + src.
// Returns the frame's length.
Result<std::uint64_t> compress_frame(int out_fd, std::uint64_t offset, std::string_view src, std::string_view prefix,
                                     int level, const std::string& name);

// Decodes `frame`, which must be exactly one frame stating out.size() bytes, into `out`, with
// `prefix` referenced when not empty. Errors: "Cannot decode the delta payload of {name}: ...".
Status decompress_frame(std::string_view frame, std::string_view prefix, std::span<char> out, const std::string& name);

enum class OpenKind { File, Directory };
// Opens `relative` (normalised, '/'-separated) below `root` without following a link at any of its
// components (root itself is followed: the caller names it). A file opens read-only, never blocks
// on a FIFO and must be regular ("{path} is not a regular file"); a directory opens read-only.
Result<UniqueFd> open_beneath(const std::filesystem::path& root, std::string_view relative, OpenKind kind);

}  // namespace dm::delta
