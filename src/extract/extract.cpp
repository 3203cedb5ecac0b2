// Package extraction: libzstd streams the package into a private archive.tar, then the system tar
// unpacks it. tar runs with its default safety rules (it refuses members containing "..", strips
// a leading "/", and delays symbolic links that point outside the destination), so nothing here
// may pass options that relax them.

#include "extract/extract.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Output is gathered into writes of this size: one system call per MiB keeps the decompressor,
// not the kernel, the limiting factor, at a fixed small memory cost.
constexpr std::size_t kWriteChunk = 1 << 20;

// The private temporary directory; removed with its contents on every way out.
class TempDirGuard {
 public:
  explicit TempDirGuard(fs::path path) : path_(std::move(path)) {}
  ~TempDirGuard() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct DStreamDeleter {
  void operator()(ZSTD_DStream* ds) const { ZSTD_freeDStream(ds); }
};
using DStreamPtr = std::unique_ptr<ZSTD_DStream, DStreamDeleter>;

Result<std::unique_ptr<TempDirGuard>> make_temp_dir() {
  std::string pattern = (platform::temp_dir() / "dm-extract-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("Failed to create temp directory", errno_error("mkdtemp", pattern, errno));
  return std::make_unique<TempDirGuard>(pattern);
}

Result<DStreamPtr> make_decoder() {
  DStreamPtr ds(ZSTD_createDStream());
  if (!ds) return fail("Failed to create zstd decoder");
  std::size_t rc = ZSTD_initDStream(ds.get());
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_loadDictionary(ds.get(), nullptr, 0);
  if (ZSTD_isError(rc)) return fail("Failed to create zstd decoder", Error{ZSTD_getErrorName(rc), {}});
  return ds;
}

// Decodes every frame of `in` into `out`. Input that ends inside a frame is an error, so a
// truncated download never reaches tar as a silently shortened archive.
Status decompress(ZSTD_DStream* ds, int in, int out) {
  const std::size_t in_size = ZSTD_DStreamInSize();
  const std::size_t out_size = std::max(ZSTD_DStreamOutSize(), kWriteChunk);
  auto in_buf = std::make_unique<char[]>(in_size);
  auto out_buf = std::make_unique<char[]>(out_size);
  ZSTD_outBuffer output{out_buf.get(), out_size, 0};
  std::size_t last = 0;  // 0 once a frame has been completely decoded and flushed
  while (true) {
    const ssize_t n = ::read(in, in_buf.get(), in_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Failed to decompress archive", errno_error("read", "archive", errno));
    if (n == 0) break;
    ZSTD_inBuffer input{in_buf.get(), static_cast<std::size_t>(n), 0};
    while (input.pos < input.size || output.pos == output.size) {
      last = ZSTD_decompressStream(ds, &output, &input);
      if (ZSTD_isError(last)) return fail("Failed to decompress archive", Error{ZSTD_getErrorName(last), {}});
      if (output.pos == output.size) {
        if (!write_all(out, out_buf.get(), output.pos))
          return fail("Failed to decompress archive", errno_error("write", "archive.tar", errno));
        output.pos = 0;
      } else if (input.pos == input.size) {
        break;
      }
    }
  }
  if (last != 0) return fail("Failed to decompress archive", Error{"truncated zstd input", {}});
  if (!write_all(out, out_buf.get(), output.pos))
    return fail("Failed to decompress archive", errno_error("write", "archive.tar", errno));
  return {};
}

Status decompress_to(const fs::path& archive, const fs::path& tar_path) {
  UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    return fail(fmt::format("Failed to open archive: {}", archive.string()),
                errno_error("open", archive.string(), errno));
  auto decoder = make_decoder();
  if (!decoder) return tl::unexpected(decoder.error());
  UniqueFd out(::open(tar_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail("Failed to create temp tar file", errno_error("open", tar_path.string(), errno));
  if (auto s = decompress(decoder->get(), in.get(), out.get()); !s) return s;
  if (out.close() != 0) return tl::unexpected(errno_error("Cannot write", tar_path.string(), errno));
  return {};
}

Status run_tar(const fs::path& tar_path, const fs::path& dest) {
  std::vector<std::string> argv{"tar"};
  for (auto& arg : tar_arguments(tar_path, dest)) argv.push_back(std::move(arg));
  auto result = platform::run_process(argv);
  if (!result) return fail("Failed to execute tar command", result.error());
  if (!result->exited || result->exit_code != 0)
    return fail(fmt::format("tar extraction failed: {}", to_utf8_lossy(result->stderr_text)));
  return {};
}

}  // namespace

std::vector<std::string> tar_arguments(const fs::path& tar_file, const fs::path& dest) {
  return {"-xf", tar_file.string(), "-C", dest.string(), "--strip-components=1", "--xattrs"};
}

Status extract_package(const fs::path& archive, const fs::path& dest) {
  auto log = log::get(log::kExtract);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", dest.string(), ec));
  log->debug("Extracting with system tar: {} -> {}", archive.string(), dest.string());
  auto temp = make_temp_dir();
  if (!temp) return tl::unexpected(temp.error());
  const fs::path tar_path = (*temp)->path() / "archive.tar";
  if (auto s = decompress_to(archive, tar_path); !s) return s;
  log->debug("Decompressed to: {}", tar_path.string());
  if (auto s = run_tar(tar_path, dest); !s) return s;
  log->info("Extraction complete with xattr preservation");
  return {};
}

}  // namespace dm
