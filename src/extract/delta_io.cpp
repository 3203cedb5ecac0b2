/*
 * Compresses and decodes single zstd frames, optionally against an older file's bytes as a prefix,
 * working directly on memory-mapped files. compress_frame reserves room for the worst case, maps
 * it, compresses into it and then cuts the file to the real length. decompress_frame fills a
 * buffer that the caller has already sized, and refuses a frame that states any other size. Both
 * directions need the same prefix bytes and share one window limit. open_beneath supplies
 * descriptors for paths under a root without following links below it.
 */
#include "extract/delta_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/zstd_context.hpp"

namespace dm::delta {
namespace {

namespace fs = std::filesystem;

// The limit comes from the linked zstd library and is lower on 32-bit builds, so it is asked for
// rather than fixed here.
int max_window_log() { return ZSTD_cParam_getBounds(ZSTD_c_windowLog).upperBound; }

// The smallest window holding `bytes`.
int window_log_for(std::uint64_t bytes) {
  // For 5000 bytes the result is 13, since 4096 is too small and 8192 is enough. Sizes beyond the
  // largest window get the largest log, which then no longer covers them.
  int log = ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound;
  while (log < max_window_log() && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

Error zstd_error(std::size_t code) { return Error{ZSTD_getErrorName(code), {}}; }

// `reach` is prefix plus source, so the end of the source can still refer to the start of the
// prefix. Long distance matching helps to find such far matches. The content size must be stored
// because decompress_frame insists on it.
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

}  // namespace

// Tells whether base and output fit in one window together. The subtraction avoids an overflowing
// sum and is reached only when base_size is not above the window: with a window of 1024 and a base
// of 1000, up to 24 bytes pass.
bool patchable(std::uint64_t base_size, std::uint64_t size) {
  const std::uint64_t window = std::uint64_t{1} << max_window_log();
  return base_size <= window && size <= window - base_size;
}

Result<Mapping> Mapping::map(int fd, std::uint64_t offset, std::uint64_t length, bool writable,
                             const std::string& name) {
  Mapping m;
  // mmap rejects a length of zero, so an empty range becomes an empty Mapping, which is a success
  // and not an error.
  if (length == 0) return m;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned offset. With 4096-byte pages, offset 5000 is mapped from 4096, the
  // span grows by 904 bytes, and data_ points 904 bytes into it.
  const std::uint64_t start = offset - offset % page;
  const std::uint64_t span = length + (offset - start);
  if (length > std::numeric_limits<std::size_t>::max() || span < length ||
      start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return tl::unexpected(errno_error("Cannot map", name, EOVERFLOW));
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  // MAP_SHARED makes writes reach the file; a private mapping would keep them in memory only.
  void* base = ::mmap(nullptr, span, prot, MAP_SHARED, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) return tl::unexpected(errno_error("Cannot map", name, errno));
  m.base_ = base;
  m.mapped_ = span;
  m.data_ = static_cast<char*>(base) + (offset - start);
  m.size_ = length;
  return m;
}

// Emptying the source leaves one owner, so the range is unmapped once.
Mapping::Mapping(Mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// Swapping hands the old mapping to `other`, which unmaps it when destroyed. Assigning from a
// temporary therefore releases the old range at the end of that statement.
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

// Space is claimed up front because a full disk shows up as SIGBUS, not as an error code, when a
// mapped page without a block is written.
Status reserve_file(int fd, std::uint64_t size, const std::string& name) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return tl::unexpected(errno_error("Cannot allocate", name, EFBIG));
  const auto length = static_cast<off_t>(size);
#ifdef __APPLE__
  // A contiguous range is tried first, then any free blocks. Preallocation does not change the
  // file's length, so ftruncate must follow.
  fstore_t store{F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0, length, 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) == -1) {
    store.fst_flags = F_ALLOCATEALL;
    if (::fcntl(fd, F_PREALLOCATE, &store) == -1 && errno != ENOTSUP)
      return tl::unexpected(errno_error("Cannot allocate", name, errno));
  }
  if (::ftruncate(fd, length) != 0) return tl::unexpected(errno_error("Cannot allocate", name, errno));
#else
  // glibc writes a byte per block where the file system cannot allocate.
  if (size == 0) return {};
  // posix_fallocate returns its error number and does not set errno. It also rejects a zero
  // length, hence the early return before it.
  if (const int err = ::posix_fallocate(fd, 0, length); err != 0)
    return tl::unexpected(errno_error("Cannot allocate", name, err));
#endif
  return {};
}

// Writes one frame at `offset`, keeps the bytes before it and returns the frame's length. The file
// ends right after the frame, so anything that was stored beyond it is lost.
Result<std::uint64_t> compress_frame(int out_fd, std::uint64_t offset, std::string_view src, std::string_view prefix,
                                     int level, const std::string& name) {
  ZstdCCtx cctx(ZSTD_createCCtx());
  if (!cctx) return fail(fmt::format("Cannot compress {}", name), Error{"out of memory", {}});
  Status set = set_params(cctx.get(), level, prefix.size() + src.size());
  if (set && !prefix.empty()) {
    // The prefix is referenced, not copied, and applies to the next frame only. Its memory must
    // stay valid until ZSTD_compress2 returns.
    const std::size_t rc = ZSTD_CCtx_refPrefix(cctx.get(), prefix.data(), prefix.size());
    if (ZSTD_isError(rc)) set = tl::unexpected(zstd_error(rc));
  }
  if (!set) return fail(fmt::format("Cannot compress {}", name), std::move(set.error()));
  const std::size_t bound = ZSTD_compressBound(src.size());
  DM_TRY(reserve_file(out_fd, offset + bound, name));
  DM_TRY_ASSIGN(Mapping out, Mapping::map(out_fd, offset, bound, true, name));
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), bound, src.data(), src.size());
  if (ZSTD_isError(n)) return fail(fmt::format("Cannot compress {}", name), zstd_error(n));
  // Unmaps the output before the file is shortened beneath it.
  out = Mapping();
  if (::ftruncate(out_fd, static_cast<off_t>(offset + n)) != 0)
    return tl::unexpected(errno_error("Cannot write", name, errno));
  return n;
}

Status decompress_frame(std::string_view frame, std::string_view prefix, std::span<char> out, const std::string& name) {
  const auto failed = [&](Error cause) {
    return fail(fmt::format("Cannot decode the delta payload of {}", name), std::move(cause));
  };
  // For a broken or truncated frame zstd returns an error code, which as a size is huge and so
  // differs too. One comparison thus rejects damaged frames as well as trailing bytes.
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
    return failed(Error{"the payload is not exactly one zstd frame", {}});
  // Unknown size and error are reported as values near the top of the range, so they fail the
  // comparison as well.
  const unsigned long long stated = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (stated != out.size())
    return failed(Error{fmt::format("the frame does not state {} bytes of content", out.size()), {}});
  ZstdDCtx dctx(ZSTD_createDCtx());
  if (!dctx) return failed(Error{"out of memory", {}});
  // By default zstd refuses windows above 128 MiB when decoding, while set_params may choose
  // larger ones.
  std::size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, max_window_log());
  if (!ZSTD_isError(rc) && !prefix.empty()) rc = ZSTD_DCtx_refPrefix(dctx.get(), prefix.data(), prefix.size());
  if (ZSTD_isError(rc)) return failed(zstd_error(rc));
  // A zero-length span may carry no pointer; zstd wants one.
  char none = 0;
  char* dst = out.empty() ? &none : out.data();
  const std::size_t n = ZSTD_decompressDCtx(dctx.get(), dst, out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return failed(zstd_error(n));
  if (n != out.size()) return failed(Error{fmt::format("decoded {} bytes, expected {}", n, out.size()), {}});
  return {};
}

// Walks the path one directory at a time, each opened relative to the one before. For a/b/c it
// opens a, then b inside it, then c with the flags for `kind`. O_NOFOLLOW makes a link at any of
// these steps fail; the root itself may be a link.
Result<UniqueFd> open_beneath(const fs::path& root, std::string_view relative, OpenKind kind) {
  const std::string full = (root / relative).string();
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return tl::unexpected(errno_error("Cannot open", root.string(), errno));
  std::size_t start = 0;
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string part(relative.substr(start, slash - start));
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) return tl::unexpected(errno_error("Cannot open", full, errno));
    dir = std::move(next);
  }
  const std::string last(relative.substr(start));
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
  // checked. The flag is cleared again once the file is known to be regular.
  const int flags = kind == OpenKind::File ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dir.get(), last.c_str(), flags));
  if (!fd.is_open() && errno == ELOOP && kind == OpenKind::File) return fail(full + " is not a regular file");
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open", full, errno));
  if (kind == OpenKind::Directory) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno_error("Cannot read", full, errno));
  if (!S_ISREG(st.st_mode)) return fail(full + " is not a regular file");
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return tl::unexpected(errno_error("Cannot open", full, errno));
  return fd;
}

}  // namespace dm::delta
