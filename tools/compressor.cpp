/*
 * Compresses bytes into zstd frames and nudges the kernel to write files back early. In
 * Compressor, add and finish share one loop that drains libzstd into a fixed buffer and passes
 * each piece to the output callback; finish must follow the last add to close the frame.
 * FileOutput.write has the shape of that callback, while compress_frame makes a whole frame in one
 * call.
 */
#include "compressor.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace dm::tools {
namespace {

// A large output is written back while it grows, in steps of this many bytes.
constexpr std::uint64_t kWritebackStep = 8u << 20;

}  // namespace

Compressor::Compressor(Output output, int level, int workers, std::optional<std::uint64_t> content_size)
    : output_(std::move(output)), cctx_(ZSTD_createCCtx()), out_buf_(ZSTD_CStreamOutSize()) {
  // A constructor cannot return an error, so a null context is kept and compress reports it.
  if (!cctx_) return;
  ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1);
  if (workers > 0) ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_nbWorkers, workers);
  if (content_size) ZSTD_CCtx_setPledgedSrcSize(cctx_.get(), *content_size);
}

Status Compressor::add(std::string_view bytes) { return compress(bytes, ZSTD_e_continue); }

Status Compressor::finish() { return compress({}, ZSTD_e_end); }

Status Compressor::compress(std::string_view bytes, ZSTD_EndDirective mode) {
  if (!cctx_) return fail("Failed to create zstd encoder");
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{out_buf_.data(), out_buf_.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx_.get(), &output, &input, mode);
    if (ZSTD_isError(left)) return fail(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(left)));
    if (output.pos > 0) DM_TRY(output_({out_buf_.data(), output.pos}));
    // When ending, 0 means the frame is fully flushed; when continuing, the return value is only a
    // hint, so consumed input is the test and zstd may still hold bytes back.
    if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) return {};
  }
}

Status FileOutput::write(std::string_view bytes) {
  if (!write_all(fd_, bytes.data(), bytes.size()))
    return tl::unexpected(errno_error("Cannot write", path_.string(), errno));
  written_ += bytes.size();
  // With writes of 3 MiB, the third brings the gap to 9 MiB, past the 8 MiB step, so all 9 are
  // started and flushed_ moves to 9 MiB.
  if (written_ - flushed_ >= kWritebackStep) {
    start_writeback(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_));
    flushed_ = written_;
  }
  return {};
}

void FileOutput::finish() {
  if (written_ > flushed_) start_writeback(fd_, static_cast<off_t>(flushed_));
  flushed_ = written_;
}

Result<std::size_t> compress_frame(ZSTD_CCtx* cctx, std::span<const std::uint8_t> bytes, int level,
                                   std::vector<char>& out) {
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // The bound covers incompressible input; out may stay longer than the frame, so callers must use
  // the returned size.
  if (const std::size_t bound = ZSTD_compressBound(bytes.size()); out.size() < bound) out.resize(bound);
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return fail(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n)));
  return n;
}

#if defined(__linux__)
void start_writeback(int fd, off_t offset, off_t length) {
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}
#else
void start_writeback(int /*fd*/, off_t /*offset*/, off_t /*length*/) {}
#endif

}  // namespace dm::tools
