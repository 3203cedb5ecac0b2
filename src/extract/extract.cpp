// Package extraction: libzstd streams the package into a private archive.tar while the member
// headers are checked as they pass, then the system tar unpacks it. tar runs with its default
// safety rules (it refuses members containing "..", strips a leading "/", and delays symbolic links
// that point outside the destination), so nothing here may pass options that relax them.

#include "extract/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/zstd_context.hpp"
#include "extract/member_rules.hpp"
#include "extract/tar_reader.hpp"
#include "extract/temp_dirs.hpp"
#include "platform/process.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Output is gathered into writes of this size: one system call per MiB keeps the decompressor,
// not the kernel, the limiting factor, at a fixed small memory cost.
constexpr std::size_t kWriteChunk = 1 << 20;
// Longest zstd frame header (ZSTD_FRAMEHEADERSIZE_MAX, which zstd.h only shows to static linking).
constexpr std::size_t kFrameHeaderMax = 18;

Result<ZstdDCtx> make_decoder() {
  ZstdDCtx ds(ZSTD_createDStream());
  if (!ds) return fail("Failed to create zstd decoder");
  std::size_t rc = ZSTD_initDStream(ds.get());
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_loadDictionary(ds.get(), nullptr, 0);
  if (ZSTD_isError(rc)) return fail("Failed to create zstd decoder", Error{ZSTD_getErrorName(rc), {}});
  return ds;
}

// Checks the members of the tar stream as it is written and notes what the apply needs.
class Inspector {
 public:
  explicit Inspector(const fs::path& dest) : dest_forms_(destination_forms(dest)) {}

  Status take(std::string_view bytes) {
    if (reader_.at_end()) return {};
    auto members = reader_.feed(bytes);
    if (!members) return fail("Cannot read package member headers", members.error());
    for (const TarMember& member : *members) {
      DM_TRY(check_member(member, dest_forms_));
      if (!is_directory(member)) continue;
      if (auto path = stripped_member_path(member.name)) contents_.directories.push_back(std::move(*path));
    }
    return {};
  }
  PackageContents take_contents() { return std::move(contents_); }

 private:
  // tar also makes a directory of a regular-file member whose name ends with a slash.
  static bool is_directory(const TarMember& m) {
    const bool file = m.type == '0' || m.type == '\0' || m.type == '7';
    return m.type == '5' || m.type == 'D' || (file && m.name.ends_with('/'));
  }

  std::vector<fs::path> dest_forms_;
  TarReader reader_;
  PackageContents contents_;
};

// Writes the decompressed bytes to archive.tar and shows them to the inspector.
Status emit(int out, Inspector& inspector, std::string_view bytes) {
  DM_TRY(inspector.take(bytes));
  if (!write_all(out, bytes.data(), bytes.size()))
    return fail("Failed to decompress archive", errno_error("Cannot write", "archive.tar", errno));
  return {};
}

// Decodes every frame of `in` into `out`. Input that ends inside a frame is an error, so a
// truncated download never reaches tar as a silently shortened archive.
Status decompress(ZSTD_DStream* ds, int in, int out, Inspector& inspector) {
  const std::size_t in_size = ZSTD_DStreamInSize();
  const std::size_t out_size = std::max(ZSTD_DStreamOutSize(), kWriteChunk);
  auto in_buf = std::make_unique<char[]>(in_size);
  auto out_buf = std::make_unique<char[]>(out_size);
  ZSTD_outBuffer output{out_buf.get(), out_size, 0};
  std::size_t last = 0;  // 0 once a frame has been completely decoded and flushed
  while (true) {
    const ssize_t n = ::read(in, in_buf.get(), in_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Failed to decompress archive", errno_error("Cannot read", "archive", errno));
    if (n == 0) break;
    ZSTD_inBuffer input{in_buf.get(), static_cast<std::size_t>(n), 0};
    while (input.pos < input.size || output.pos == output.size) {
      last = ZSTD_decompressStream(ds, &output, &input);
      if (ZSTD_isError(last)) return fail("Failed to decompress archive", Error{ZSTD_getErrorName(last), {}});
      if (output.pos == output.size) {
        DM_TRY(emit(out, inspector, {out_buf.get(), output.pos}));
        output.pos = 0;
      } else if (input.pos == input.size) {
        break;
      }
    }
  }
  if (last != 0) return fail("Failed to decompress archive", Error{"truncated zstd input", {}});
  return emit(out, inspector, {out_buf.get(), output.pos});
}

Status decompress_to(int in, const fs::path& tar_path, Inspector& inspector) {
  DM_TRY_ASSIGN(const auto decoder, make_decoder());
  UniqueFd out(::open(tar_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0)
    return fail("Failed to create temp tar file", errno_error("Cannot create", tar_path.string(), errno));
  DM_TRY(decompress(decoder.get(), in, out.get(), inspector));
  if (out.close() != 0) return tl::unexpected(errno_error("Cannot write", tar_path.string(), errno));
  return {};
}

// The unpacked size the first zstd frame of the package states, when it states one.
std::optional<std::uint64_t> stated_size(int fd) {
  char head[kFrameHeaderMax];
  ssize_t n = 0;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const unsigned long long size = ZSTD_getFrameContentSize(head, static_cast<std::size_t>(n));
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// archive.tar takes the stated size in the temporary directory, and tar writes at most as much
// into the destination; both at once when they share a file system.
Status check_space(int archive, const fs::path& temp_parent, const fs::path& dest) {
  const auto size = stated_size(archive);
  if (!size) return {};
  if (same_file_system(temp_parent, dest)) {
    const std::uint64_t both =
        *size > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : *size * 2;
    return ensure_free_space(dest, both);
  }
  DM_TRY(ensure_free_space(temp_parent, *size));
  return ensure_free_space(dest, *size);
}

// A tar that fails on a destination without room for the archive's bytes ran out of space: tar
// only says "Wrote only ... bytes" or "No space left on device" (in the user's language), so the
// cause is named the way the checks made up front name it.
Status run_tar(const fs::path& tar_path, const fs::path& dest) {
  std::vector<std::string> argv{"tar"};
  for (auto& arg : tar_arguments(tar_path, dest)) argv.push_back(std::move(arg));
  auto result = platform::run_process(argv);
  if (!result) return fail("Failed to execute tar command", result.error());
  if (result->exited && result->exit_code == 0) return {};
  const Error failed{fmt::format("tar extraction failed: {}", to_utf8_lossy(result->stderr_text)), {}};
  std::error_code ec;
  const std::uintmax_t archive_size = fs::file_size(tar_path, ec);
  if (!ec) {
    if (auto room = ensure_free_space(dest, archive_size); !room) return fail(room.error().message, failed);
  }
  return tl::unexpected(failed);
}

}  // namespace

std::vector<std::string> tar_arguments(const fs::path& tar_file, const fs::path& dest) {
  return {"-xf", tar_file.string(), "-C", dest.string(), "--strip-components=1", "--xattrs"};
}

Result<PackageContents> extract_package(const fs::path& archive, const fs::path& dest) {
  auto log = log::get(log::kExtract);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", dest.string(), ec));
  log->debug("Extracting with system tar: {} -> {}", archive.string(), dest.string());
  const fs::path temp_parent = platform::temp_dir();
  remove_stale_temp_dirs(temp_parent);
  auto in = open_regular_file(archive);
  if (!in) return fail(fmt::format("Failed to open archive: {}", archive.string()), in.error());
  DM_TRY(check_space(in->get(), temp_parent, dest));
  DM_TRY_ASSIGN(const auto temp, ExtractTempDir::create(temp_parent));
  const fs::path tar_path = temp->path() / "archive.tar";
  Inspector inspector(dest);
  DM_TRY(decompress_to(in->get(), tar_path, inspector));
  log->debug("Decompressed to: {}", tar_path.string());
  DM_TRY(run_tar(tar_path, dest));
  log->info("Extraction complete with xattr preservation");
  return inspector.take_contents();
}

}  // namespace dm
