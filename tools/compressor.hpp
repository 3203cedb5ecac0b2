#pragma once
// Compressing into files as zstd frames with a checksum: the package as one stream, and the
// objects of the content store one frame each.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/zstd_context.hpp"

namespace dm::tools {

class Compressor {
 public:
  using Output = std::function<Status(std::string_view)>;
  // Hands the frame to `output` as it is made (an error there is returned). `workers` > 0 lets
  // libzstd compress on that many threads of its own (ignored by a single-threaded libzstd). A
  // `content_size` is stated in the frame (a reader learns the size before decoding), and the
  // input must then be that long.
  Compressor(Output output, int level, int workers = 0, std::optional<std::uint64_t> content_size = std::nullopt);
  Status add(std::string_view bytes);
  Status finish();

 private:
  Status compress(std::string_view bytes, ZSTD_EndDirective mode);

  Output output_;
  ZstdCCtx cctx_;
  std::vector<char> out_buf_;
};

// Writes a stream into `fd` (`path` names it in errors), having the kernel write it back to the
// disk as it grows, so that the flush it needs before it is trusted waits for little.
class FileOutput {
 public:
  FileOutput(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Status write(std::string_view bytes);
  // Starts the writeback of what remains.
  void finish();

 private:
  int fd_;
  std::filesystem::path path_;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;  // written back as far as this
};

// `bytes` as one frame (its size stated, checksummed) at `level` at the start of `out` (grown when
// too small, never shrunk: it serves thousands of chunks), reusing `cctx` (its parameters are
// reset). Returns the frame's size. Errors: "zstd compression failed: ...".
Result<std::size_t> compress_frame(ZSTD_CCtx* cctx, std::span<const std::uint8_t> bytes, int level,
                                   std::vector<char>& out);

// Has the kernel start writing `length` bytes of `fd` at `offset` to the disk (0: to the end) and
// returns at once (Linux; nothing elsewhere). A later flush of the file or the file system then
// waits for less; it never replaces that flush.
void start_writeback(int fd, off_t offset = 0, off_t length = 0);

}  // namespace dm::tools
