// Package extraction in two passes over the package, with nothing written in between: libzstd
// decodes it once for the member header checks alone, then again straight into the standard input
// of the system tar, checked once more on the way. tar runs with its default safety rules (it
// refuses members containing "..", strips a leading "/", and delays symbolic links that point
// outside the destination), so nothing here may pass options that relax them.

#include "extract/extract.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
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
constexpr std::uint64_t kTarBlock = 512;
// The end of an archive as tar is given it: two zero blocks.
constexpr std::array<char, 2 * kTarBlock> kEndOfArchive{};

// The zstd decoder with its buffers, made once for both passes.
struct Decoder {
  ZstdDCtx ds;
  std::size_t in_size = ZSTD_DStreamInSize();
  std::size_t out_size = std::max(ZSTD_DStreamOutSize(), kWriteChunk);
  std::unique_ptr<char[]> in_buf = std::make_unique<char[]>(in_size);
  std::unique_ptr<char[]> out_buf = std::make_unique<char[]>(out_size);
};

Result<Decoder> make_decoder() {
  ZstdDCtx ds(ZSTD_createDStream());
  if (!ds) return fail("Failed to create zstd decoder");
  std::size_t rc = ZSTD_initDStream(ds.get());
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_loadDictionary(ds.get(), nullptr, 0);
  if (ZSTD_isError(rc)) return fail("Failed to create zstd decoder", Error{ZSTD_getErrorName(rc), {}});
  return Decoder{std::move(ds)};
}

// Checks the members of the tar stream as it passes and notes what the apply needs.
class Inspector {
 public:
  explicit Inspector(const fs::path& dest) : dest_forms_(destination_forms(dest)) {}

  Status take(std::string_view bytes) {
    size_ += bytes.size();
    if (reader_.at_end()) return {};
    auto members = reader_.feed(bytes);
    if (!members) return fail("Cannot read package member headers", members.error());
    for (const TarMember& member : *members) {
      DM_TRY(check_member(member, dest_forms_));
      note(member);
      ++member_count_;
      if (is_regular_file(member)) {
        if (auto path = stripped_member_path(member.name)) files_.push_back({std::move(*path), member.size});
      }
      if (!is_directory(member)) continue;
      if (auto path = stripped_member_path(member.name)) contents_.directories.push_back(std::move(*path));
    }
    return {};
  }
  bool at_end() const { return reader_.at_end(); }
  // Where the end-of-archive block begins in the stream, once at_end.
  std::uint64_t end_offset() const { return reader_.consumed() - kTarBlock; }
  // Once, at the end of the stream.
  PassRecord record() { return {members_.final_hex(), size_}; }

  PackageContents take_contents() { return std::move(contents_); }
  // The regular files among the members (stripped path and size), and how many members there are.
  const std::vector<UnpackedFile>& files() const { return files_; }
  std::uint64_t member_count() const { return member_count_; }

 private:
  static bool is_regular_file(const TarMember& m) {
    return (m.type == '0' || m.type == '\0' || m.type == '7') && !m.name.ends_with('/');
  }
  // tar also makes a directory of a regular-file member whose name ends with a slash.
  static bool is_directory(const TarMember& m) {
    const bool file = m.type == '0' || m.type == '\0' || m.type == '7';
    return m.type == '5' || m.type == 'D' || (file && m.name.ends_with('/'));
  }
  void note(const TarMember& m) {
    add_number(static_cast<unsigned char>(m.type));
    add_number(m.size);
    for (const std::string* text : {&m.name, &m.link}) add_text(*text);
    for (const auto* texts : {&m.other_names, &m.other_links}) {
      add_number(texts->size());
      for (const std::string& text : *texts) add_text(text);
    }
  }
  void add_number(std::uint64_t n) { members_.update(&n, sizeof n); }
  void add_text(std::string_view text) {
    add_number(text.size());
    members_.update(text.data(), text.size());
  }

  std::vector<fs::path> dest_forms_;
  TarReader reader_;
  PackageContents contents_;
  std::vector<UnpackedFile> files_;
  std::uint64_t member_count_ = 0;
  Sha256 members_;
  std::uint64_t size_ = 0;
};

using Take = std::function<Status(std::string_view)>;

// Decodes every frame of `in`, from where it stands, in pieces of up to kWriteChunk. Input that
// ends inside a frame is an error, so a truncated download never reaches tar as a silently
// shortened archive.
Status decompress(Decoder& decoder, int in, const Take& take) {
  ZSTD_DStream* ds = decoder.ds.get();
  ZSTD_DCtx_reset(ds, ZSTD_reset_session_only);
  const std::size_t in_size = decoder.in_size;
  char* in_buf = decoder.in_buf.get();
  char* out_buf = decoder.out_buf.get();
  ZSTD_outBuffer output{out_buf, decoder.out_size, 0};
  std::size_t last = 0;  // 0 once a frame has been completely decoded and flushed
  while (true) {
    const ssize_t n = ::read(in, in_buf, in_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Failed to decompress archive", errno_error("Cannot read", "archive", errno));
    if (n == 0) break;
    ZSTD_inBuffer input{in_buf, static_cast<std::size_t>(n), 0};
    while (input.pos < input.size || output.pos == output.size) {
      last = ZSTD_decompressStream(ds, &output, &input);
      if (ZSTD_isError(last)) return fail("Failed to decompress archive", Error{ZSTD_getErrorName(last), {}});
      if (output.pos == output.size) {
        DM_TRY(take({out_buf, output.pos}));
        output.pos = 0;
      } else if (input.pos == input.size) {
        break;
      }
    }
  }
  if (last != 0) return fail("Failed to decompress archive", Error{"truncated zstd input", {}});
  return take({out_buf, output.pos});
}

Status rewind(int in) {
  if (::lseek(in, 0, SEEK_SET) == 0) return {};
  return fail("Failed to decompress archive", errno_error("Cannot read", "archive", errno));
}

// The first pass: every member checked, nothing written.
Result<CheckedPackage> inspect(Decoder& decoder, int in, const fs::path& archive, const fs::path& dest) {
  Inspector inspector(dest);
  DM_TRY(decompress(decoder, in, [&](std::string_view bytes) { return inspector.take(bytes); }));
  return CheckedPackage{archive, inspector.record(),
                        space_to_unpack(inspector.files(), inspector.member_count(), dest)};
}

// The second pass, into tar: each piece is checked before tar gets it, and tar gets the end of the
// archive only once this pass has seen the same package as the first. A package that changed in
// between, or fails the checks now, ends the feed with an error before tar has all of it (the
// caller applies over a backup). `tar_stopped`: tar stopped reading before that; its exit status
// says why, so nothing more is decoded.
Status feed_tar(Decoder& decoder, int in, const PassRecord& first, Inspector& inspector,
                const platform::StdinWriter& write, bool& tar_stopped) {
  DM_TRY(rewind(in));
  std::uint64_t at = 0;  // stream offset of the next piece
  const Status decoded = decompress(decoder, in, [&](std::string_view bytes) -> Status {
    const bool ended = inspector.at_end();
    const std::uint64_t start = at;
    at += bytes.size();
    DM_TRY(inspector.take(bytes));
    if (ended) return {};
    // tar ignores what follows the end block; the end itself waits for the comparison below.
    if (inspector.at_end()) bytes = bytes.substr(0, static_cast<std::size_t>(inspector.end_offset() - start));
    if (bytes.empty() || write(bytes)) return {};
    tar_stopped = true;
    return fail("tar stopped reading");
  });
  if (tar_stopped) return {};
  DM_TRY(decoded);
  if (inspector.record() != first) return fail("Package changed while it was being unpacked");
  // tar may stop reading at the first zero block.
  if (inspector.at_end()) (void)write({kEndOfArchive.data(), kEndOfArchive.size()});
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

// tar writes at most the unpacked size into the destination.
Status check_space(int archive, const fs::path& dest) {
  const auto size = stated_size(archive);
  if (!size) return {};
  return ensure_free_space(dest, *size);
}

// A tar that fails on a destination without room for the unpacked bytes ran out of space: tar
// only says "Wrote only ... bytes" or "No space left on device" (in the user's language), so the
// cause is named the way the checks made up front name it.
tl::unexpected<Error> tar_failure(const platform::ProcessResult& ran, const fs::path& dest,
                                  std::uint64_t unpacked_size) {
  const Error failed{fmt::format("tar extraction failed: {}", to_utf8_lossy(ran.stderr_text)), {}};
  if (auto room = ensure_free_space(dest, unpacked_size); !room) return fail(room.error().message, failed);
  return tl::unexpected(failed);
}

Result<PackageContents> unpack(Decoder& decoder, int in, const fs::path& dest, const PassRecord& first) {
  platform::ProcessOptions tar{{"tar"}};
  for (auto& arg : tar_arguments(dest)) tar.argv.push_back(std::move(arg));
  Inspector inspector(dest);
  bool tar_stopped = false;
  Status fed;
  tar.stdin_source = [&](const platform::StdinWriter& write) {
    fed = feed_tar(decoder, in, first, inspector, write, tar_stopped);
    return fed;
  };
  auto ran = platform::run_process(tar);
  DM_TRY(fed);
  if (!ran) return fail("Failed to execute tar command", ran.error());
  if (!ran->exited || ran->exit_code != 0) return tar_failure(*ran, dest, first.size);
  if (tar_stopped) return fail("tar extraction failed: tar stopped reading before the end of the package");
  return inspector.take_contents();
}

}  // namespace

std::uint64_t space_to_unpack(std::span<const UnpackedFile> files, std::uint64_t entries, const fs::path& dest) {
  std::uint64_t needed = entries * kAllocationUnit;
  for (const UnpackedFile& file : files) {
    struct stat st {};
    // tar replaces a file by removing it first; a link or another type frees nothing.
    const bool replaces = ::lstat((dest / file.path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::uint64_t freed = replaces ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    const std::uint64_t taken = allocated_size(file.size);
    if (taken > freed) needed += taken - freed;
  }
  return needed;
}

// tar reads its input in records of 20 blocks unless told otherwise: from a pipe that means a turn
// of both processes per 10 KiB; 128 KiB records take about a third off the time to unpack.
std::vector<std::string> tar_arguments(const fs::path& dest) {
  return {"-xf", "-", "-b", "256", "-C", dest.string(), "--strip-components=1", "--xattrs"};
}

namespace {

Result<UniqueFd> open_package(const fs::path& archive) {
  auto in = open_regular_file(archive);
  if (!in) return fail(fmt::format("Failed to open archive: {}", archive.string()), in.error());
  return std::move(*in);
}

// What every extraction does once, before its first read of the package.
Status prepare_destination(const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", dest.string(), ec));
  // Earlier versions decompressed into a temporary directory; a killed run left one behind.
  remove_stale_temp_dirs(platform::temp_dir());
  return {};
}

Result<CheckedPackage> inspect_package(const fs::path& archive, const fs::path& dest) {
  DM_TRY_ASSIGN(const UniqueFd in, open_package(archive));
  DM_TRY_ASSIGN(Decoder decoder, make_decoder());
  DM_TRY_ASSIGN(CheckedPackage checked, inspect(decoder, in.get(), archive, dest));
  log::get(log::kExtract)
      ->debug("Package checked: {} bytes of tar, {} bytes to add to {}", checked.first.size, checked.space_needed,
              dest.string());
  return checked;
}

}  // namespace

Result<CheckedPackage> check_package(const fs::path& archive, const fs::path& dest) {
  DM_TRY(prepare_destination(dest));
  return inspect_package(archive, dest);
}

Status ensure_room_to_unpack(const CheckedPackage& checked, const fs::path& dest) {
  return ensure_free_space(dest, checked.space_needed);
}

Result<PackageContents> unpack_checked_package(const CheckedPackage& checked, const fs::path& dest) {
  auto log = log::get(log::kExtract);
  log->debug("Extracting with system tar: {} -> {}", checked.archive.string(), dest.string());
  DM_TRY_ASSIGN(const UniqueFd in, open_package(checked.archive));
  DM_TRY_ASSIGN(Decoder decoder, make_decoder());
  DM_TRY_ASSIGN(PackageContents contents, unpack(decoder, in.get(), dest, checked.first));
  log->info("Extraction complete with xattr preservation");
  return contents;
}

Result<PackageContents> extract_package(const fs::path& archive, const fs::path& dest) {
  {
    // A size the package states is known before anything is decoded.
    DM_TRY(prepare_destination(dest));
    DM_TRY_ASSIGN(const UniqueFd in, open_package(archive));
    DM_TRY(check_space(in.get(), dest));
  }
  DM_TRY_ASSIGN(const CheckedPackage checked, inspect_package(archive, dest));
  DM_TRY(ensure_room_to_unpack(checked, dest));
  return unpack_checked_package(checked, dest);
}

}  // namespace dm
