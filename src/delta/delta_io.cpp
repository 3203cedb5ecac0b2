// ZSTD_d_stableOutBuffer: decoding into the caller's output without a window buffer.
#define ZSTD_STATIC_LINKING_ONLY

#include "delta/delta_io.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/zstd_context.hpp"
#include "platform/mapped_read.hpp"
#include "platform/preallocate.hpp"

namespace dm::delta {
namespace {

// Reads of frames: one system call per MiB, a fixed small buffer.
constexpr std::size_t kChunk = 1 << 20;

// The limit is asked of the library, so patchable, the compressor's window and the decoder's
// windowLogMax all follow the same value.
int max_window_log() { return ZSTD_cParam_getBounds(ZSTD_c_windowLog).upperBound; }

// The smallest window holding `bytes`.
int window_log_for(std::uint64_t bytes) {
  // Doubles from the smallest log zstd accepts until the window fits: 5 MiB exceeds 2^22 (4 MiB),
  // so the result is 23 (8 MiB), while exactly 4 MiB stays at 22. At the maximum it stops even if
  // `bytes` is larger, so callers must check patchable first when every byte has to be in reach.
  int log = ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound;
  while (log < max_window_log() && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

Error zstd_error(std::size_t code) { return Error{ZSTD_getErrorName(code), {}}; }

// `reach` is prefix plus source, so the last source byte can still refer to the first prefix byte.
// The explicit window log replaces the one the level would choose, and the content size must be in
// the header because decode_frame refuses a frame without it.
Status set_params(ZSTD_CCtx* cctx, int level, std::uint64_t reach) {
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, level},
      {ZSTD_c_windowLog, window_log_for(reach)},
      {ZSTD_c_enableLongDistanceMatching, 1},
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_checksumFlag, 0},
  };
  for (const auto& [param, value] : params) {
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx, param, value);
    if (ZSTD_isError(rc)) return tl::unexpected(zstd_error(rc));
  }
  return {};
}

// One chunk's decode, the only step that reads the prefix and so the only one guarded: a fault
// leaves it by a long jump, so it holds plain pointers only.
struct DecodeStep {
  ZSTD_DCtx* dctx;
  // Both buffers belong to decode_frame; zstd advances their `pos`, which is how progress gets
  // back out of the guarded call.
  ZSTD_outBuffer* output;
  ZSTD_inBuffer* input;
  std::size_t left;  // what zstd still expects of the frame (0 once it is complete), or its error
};

// Testing `left` before each call matters: after a frame completes, another ZSTD_decompressStream
// call would start on a new frame. Stopping there leaves the surplus input unconsumed, which
// decode_frame detects.
void decode_chunk(void* arg) {
  auto* step = static_cast<DecodeStep*>(arg);
  while (step->input->pos < step->input->size && step->left != 0) {
    step->left = ZSTD_decompressStream(step->dctx, step->output, step->input);
    if (ZSTD_isError(step->left)) return;
  }
}

}  // namespace

bool patchable(std::uint64_t base_size, std::uint64_t size) {
  const std::uint64_t window = std::uint64_t{1} << max_window_log();
  // Subtracting instead of adding the two sizes avoids overflow, and the first test keeps the
  // subtraction from wrapping. With a 2 GiB window, a 1.5 GiB base leaves room for a file of up to
  // 0.5 GiB.
  return base_size <= window && size <= window - base_size;
}

Result<Mapping> Mapping::map(int fd, std::uint64_t offset, std::uint64_t length, bool writable,
                             const std::string& name) {
  Mapping m;
  // mmap rejects a zero length, so an empty range succeeds with the default, null mapping.
  if (length == 0) return m;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned file offset. With 4096-byte pages, offset 10000 and length 500 give
  // start 8192 and span 2308, and data_ then points 1808 bytes into the mapping.
  const std::uint64_t start = offset - offset % page;
  const std::uint64_t span = length + (offset - start);
  if (length > std::numeric_limits<std::size_t>::max() || span < length ||
      start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return tl::unexpected(errno_error("Cannot map", name, EOVERFLOW));
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* base = ::mmap(nullptr, span, prot, MAP_SHARED, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) return tl::unexpected(errno_error("Cannot map", name, errno));
    // Every page is used: one call that maps them all costs far less than a fault per page. Only a
    // hint: a kernel without it faults them in one by one.
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
  (void)::madvise(base, span, writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
#endif
  // munmap needs the aligned start and the full span, so these are kept apart from the range the
  // caller asked for.
  m.base_ = base;
  m.mapped_ = span;
  m.data_ = static_cast<char*>(base) + (offset - start);
  m.size_ = length;
  return m;
}

Mapping::Mapping(Mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// Swapping hands the old mapping to `other`, whose destructor unmaps it; assigning a temporary
// therefore unmaps at the end of that statement.
Mapping& Mapping::operator=(Mapping&& other) noexcept {
  std::swap(base_, other.base_);
  std::swap(mapped_, other.mapped_);
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

Mapping::~Mapping() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

Result<Mapping> map_file(int fd, std::uint64_t size, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(errno_error("Cannot read", name, errno));
  if (static_cast<std::uint64_t>(st.st_size) != size)
    return fail(fmt::format("{} has {} bytes, expected {}", name, st.st_size, size));
  return Mapping::map(fd, 0, size, false, name);
}

Status reserve_file(int fd, std::uint64_t size, const std::string& name) {
  // Checked before the cast, since off_t is signed and a larger value would not survive it.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return tl::unexpected(errno_error("Cannot allocate", name, EFBIG));
  const auto length = static_cast<off_t>(size);
  if (const int err = platform::preallocate_file(fd, length); err != 0)
    return tl::unexpected(errno_error("Cannot allocate", name, err));
  return {};
}

Result<std::uint64_t> compress_frame(int out_fd, std::uint64_t offset, std::string_view src, std::string_view prefix,
                                     int level, const std::string& name) {
  ZstdCCtx cctx(ZSTD_createCCtx());
  if (!cctx) return fail(fmt::format("Cannot compress {}", name), Error{"out of memory", {}});
  Status set = set_params(cctx.get(), level, prefix.size() + src.size());
  if (set && !prefix.empty()) {
    // zstd keeps a reference to the prefix, not a copy, and uses it for the next frame only, so
    // the bytes must stay valid until ZSTD_compress2 returns.
    const std::size_t rc = ZSTD_CCtx_refPrefix(cctx.get(), prefix.data(), prefix.size());
    if (ZSTD_isError(rc)) set = tl::unexpected(zstd_error(rc));
  }
  if (!set) return fail(fmt::format("Cannot compress {}", name), std::move(set.error()));
  // The worst-case size is reserved and mapped, so the frame is written straight into the file and
  // the unused tail is cut off afterwards.
  const std::size_t bound = ZSTD_compressBound(src.size());
  DM_TRY(reserve_file(out_fd, offset + bound, name));
  DM_TRY_ASSIGN(Mapping out, Mapping::map(out_fd, offset, bound, true, name));
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), bound, src.data(), src.size());
  if (ZSTD_isError(n)) return fail(fmt::format("Cannot compress {}", name), zstd_error(n));
  // Unmapped before the file shrinks, so no mapping is left reaching past its new end.
  out = Mapping();
  if (::ftruncate(out_fd, static_cast<off_t>(offset + n)) != 0)
    return tl::unexpected(errno_error("Cannot write", name, errno));
  return n;
}

Result<Decoded> decode_frame(int fd, std::uint64_t offset, std::uint64_t length, std::string_view prefix,
                             std::span<char> out, const std::string& name) {
  const auto failed = [&](Error cause) {
    return fail(fmt::format("Cannot decode the delta payload of {}", name), std::move(cause));
  };
  ZstdDCtx dctx(ZSTD_createDCtx());
  if (!dctx) return failed(Error{"out of memory", {}});
  // By default the streaming decoder refuses windows above 128 MiB, which a large base and file
  // exceed.
  std::size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, max_window_log());
  // This mode requires the same output buffer, unmoved and unresized, on every call, which is why
  // one `output` lives across all chunks.
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1);
  if (!ZSTD_isError(rc) && !prefix.empty()) rc = ZSTD_DCtx_refPrefix(dctx.get(), prefix.data(), prefix.size());
  if (ZSTD_isError(rc)) return failed(zstd_error(rc));
  // A zero-length span may carry no pointer; zstd wants one.
  char none = 0;
  ZSTD_outBuffer output{out.empty() ? &none : out.data(), out.size(), 0};
  const auto buffer = std::make_unique<char[]>(kChunk);
  std::size_t left = 1;  // what zstd still expects of the frame; 0 once it is complete
  // `done` advances by what pread returned, so short reads are fine and an interrupted one is
  // simply repeated.
  for (std::uint64_t done = 0; done < length;) {
    // The frame ended exactly at the previous chunk's end, yet payload bytes remain.
    if (left == 0) return failed(Error{"the payload is not exactly one zstd frame", {}});
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - done));
    const ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno_error("Cannot read", "delta", errno));
    if (n == 0) return failed(Error{"Delta file is truncated", {}});
    if (done == 0) {
      // Checked before anything is decoded. An unknown size or unreadable header comes back as a
      // value near the top of the 64-bit range, so it fails the comparison too.
      const unsigned long long stated = ZSTD_getFrameContentSize(buffer.get(), static_cast<std::size_t>(n));
      if (stated != out.size())
        return failed(Error{fmt::format("the frame does not state {} bytes of content", out.size()), {}});
    }
    ZSTD_inBuffer input{buffer.get(), static_cast<std::size_t>(n), 0};
    DecodeStep step{dctx.get(), &output, &input, left};
    if (!platform::run_guarded(prefix.data(), prefix.size(), decode_chunk, &step)) {
      dctx.reset();  // in whatever state the fault left it
      return Decoded::PrefixCut;
    }
    left = step.left;
    if (ZSTD_isError(left)) return failed(zstd_error(left));
    // Without an error, decode_chunk leaves input over only when the frame ended inside this
    // chunk, so bytes follow it.
    if (input.pos < input.size) return failed(Error{"the payload is not exactly one zstd frame", {}});
    done += static_cast<std::uint64_t>(n);
  }
  // Catches a frame that needs more than `length` bytes, and also a zero length, where the loop
  // never runs and `left` is still 1.
  if (left != 0) return failed(Error{"the payload is not exactly one zstd frame", {}});
  if (output.pos != out.size())
    return failed(Error{fmt::format("decoded {} bytes, expected {}", output.pos, out.size()), {}});
  return Decoded::Complete;
}

}  // namespace dm::delta
