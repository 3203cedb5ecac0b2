/*
 * Feeds input through one zstd streaming context and writes what comes out to a descriptor. add
 * and finish share the loop in compress and differ only in the end directive. finish must follow
 * the last add: it flushes what zstd still holds and closes the frame with its checksum.
 */
#include "compressor.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace dm::tools {

Compressor::Compressor(int fd, std::filesystem::path path, int level, int workers,
                       std::optional<std::uint64_t> content_size)
    : fd_(fd), path_(std::move(path)), cctx_(ZSTD_createCCtx()), out_buf_(ZSTD_CStreamOutSize()) {
  // A constructor cannot return an error, so a missing context is reported by the first add or
  // finish.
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
    if (!write_all(fd_, out_buf_.data(), output.pos))
      return tl::unexpected(errno_error("Cannot write", path_.string(), errno));
    // While continuing, it is enough that the input is consumed; when ending, only a return of 0
    // means the frame is fully flushed.
    if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) return {};
  }
}

}  // namespace dm::tools
