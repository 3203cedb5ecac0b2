#include "download/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Body bytes go to disk in chunks of this size; progress is reported once per chunk.
constexpr std::size_t kChunkSize = 64 * 1024;
// How far a body may run past the expected size before it is cut off (plus one chunk).
constexpr std::uint64_t kMaxOverflow = 64 * 1024 * 1024;

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kDownload); }

// dest opened for writing (`flags` holds the access mode). O_NOFOLLOW: a link planted at dest must
// not send the bytes into another file; O_NONBLOCK: a FIFO planted there must not block the open
// (it is refused below).
Result<UniqueFd> open_for_writing(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open", path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno_error("Cannot open", path.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  return fd;
}

Error write_error(const fs::path& dest, std::string_view what, int err) {
  Error error = errno_error(what, dest.string(), err);
  if (is_out_of_space(err))
    return std::move(error).context(fmt::format("Not enough disk space to download {}", dest.string()));
  return std::move(error).context("Failed to write to file");
}

// Collects body pieces into 64 KiB chunks, writes each to dest, hashes what it wrote and reports
// progress.
class ChunkWriter {
 public:
  ChunkWriter(const fs::path& dest, std::uint64_t expected_size, const ProgressFn& progress)
      : dest_(dest), expected_size_(expected_size), progress_(progress) {
    buffer_.reserve(kChunkSize);
  }

  void start(UniqueFd file) { file_ = std::move(file); }
  // For a resume: the bytes already in the file (opened for reading as well) go into the digest
  // first, read once, and count as received.
  Status take_existing() {
    DM_TRY_ASSIGN(bytes_so_far_, hash_fd(file_.get(), sha_, dest_.string(), "Failed to read"));
    return {};
  }
  std::uint64_t bytes_so_far() const { return bytes_so_far_; }
  // The digest of the file's bytes, once the transfer is over.
  std::string digest() { return sha_.final_hex(); }

  Status append(std::span<const char> data) {
    const std::uint64_t received = bytes_so_far_ + buffer_.size() + data.size();
    if (received > overflow_limit()) {
      (void)flush();
      return fail(fmt::format("Download size mismatch: expected {} bytes, got {} bytes", expected_size_, received));
    }
    while (!data.empty()) {
      if (buffer_.empty() && data.size() >= kChunkSize) {  // a whole chunk: no copy needed
        if (auto ok = write_chunk(data.first(kChunkSize)); !ok) return ok;
        data = data.subspan(kChunkSize);
        continue;
      }
      const std::size_t take = std::min(kChunkSize - buffer_.size(), data.size());
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
      if (buffer_.size() == kChunkSize) {
        if (auto ok = flush(); !ok) return ok;
      }
    }
    return {};
  }

  // Writes what is buffered; bytes received before a failure are kept for the next resume.
  Status flush() {
    if (buffer_.empty() || !file_.is_open()) return {};
    auto ok = write_chunk(buffer_);
    buffer_.clear();
    return ok;
  }

  Status finish() {
    if (auto ok = flush(); !ok) return ok;
    if (file_.is_open() && file_.close() != 0) return record_failure("Failed to close", errno);
    return {};
  }

  // Set once a write found the disk full; the bytes on disk are then not worth keeping.
  const std::optional<Error>& out_of_space() const { return out_of_space_; }

 private:
  Status record_failure(std::string_view what, int err) {
    Error error = write_error(dest_, what, err);
    if (is_out_of_space(err) && !out_of_space_) out_of_space_ = error;
    return tl::unexpected(std::move(error));
  }

  Status write_chunk(std::span<const char> chunk) {
    if (!write_all(file_.get(), chunk.data(), chunk.size())) return record_failure("Failed to write", errno);
    sha_.update(chunk.data(), chunk.size());
    bytes_so_far_ += chunk.size();
    if (expected_size_ != 0 && progress_)
      progress_(static_cast<double>(bytes_so_far_) / static_cast<double>(expected_size_));
    return {};
  }

  // A host that answers a resumed request with the whole file makes the body run past the
  // expected size by up to the expected size; the size check reports it afterwards with the true
  // count, and the next run starts afresh. A body that never ends must not fill the disk, though:
  // the slack is capped, so a large package costs at most 64 MiB and a chunk beyond its size (a
  // whole-file answer to a resume past that point is cut off early and fails the same way).
  std::uint64_t overflow_limit() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t slack = std::min(expected_size_, kMaxOverflow) + kChunkSize;
    return expected_size_ > kMax - slack ? kMax : expected_size_ + slack;
  }

  const fs::path& dest_;
  std::uint64_t expected_size_;
  const ProgressFn& progress_;
  UniqueFd file_;
  std::vector<char> buffer_;
  std::uint64_t bytes_so_far_ = 0;
  Sha256 sha_;  // of every byte in the file, in file order: writes only ever append
  std::optional<Error> out_of_space_;
};

// Length of the regular file at path (links not followed); nullopt when nothing is there. Anything
// else there (a FIFO, a device, a directory, a link) is refused, never opened or read.
Result<std::optional<std::uint64_t>> file_length(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return tl::unexpected(fs_error("Failed to read metadata of", path.string(), ec));
  if (status.type() == fs::file_type::directory)
    return tl::unexpected(
        fs_error("Failed to read metadata of", path.string(), std::make_error_code(std::errc::is_a_directory)));
  if (status.type() != fs::file_type::regular)
    return fail(fmt::format("Failed to read metadata of {}: not a regular file", path.string()));
  const auto size = fs::file_size(path, ec);
  if (ec) return tl::unexpected(fs_error("Failed to read metadata of", path.string(), ec));
  return size;
}

// A symbolic link at dest holds none of our bytes: it is removed (the link, never its target) and
// the download starts afresh. Refusing it instead would stop every update until someone removed
// it by hand; the opens below do not follow a link planted again in between.
Status remove_link_at(const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(dest, ec))) return {};
  logger()->warn("Download destination {} is a symbolic link, removing it", dest.string());
  if (!fs::remove(dest, ec) && ec) return tl::unexpected(fs_error("Cannot remove", dest.string(), ec));
  return {};
}

bool meta_matches(const DownloadMeta& meta, std::string_view sha256, std::uint64_t size) {
  return equals_ignore_ascii_case(meta.sha256, sha256) && meta.size == size;
}

// Decides what the bytes already on disk are worth; returns their sidecar when they may be resumed
// (or used, when complete).
Result<std::optional<DownloadMeta>> inspect_existing(const fs::path& dest, const fs::path& meta_path,
                                                     std::string_view expected_sha256, std::uint64_t expected_size) {
  DM_TRY_ASSIGN(const auto length, file_length(dest));
  if (!length || *length == 0) return std::nullopt;

  std::error_code ignored;
  auto meta = read_download_meta(meta_path);
  if (!meta) {
    logger()->info("Partial file exists but no metadata (upgrade from old version?), restarting");
    fs::remove(dest, ignored);
    return std::nullopt;
  }
  if (!meta_matches(*meta, expected_sha256, expected_size)) {
    logger()->info(
        "Download metadata mismatch (new version?), restarting download. Old: sha={}, size={}. New: sha={}, size={}",
        meta->sha256, meta->size, expected_sha256, expected_size);
    fs::remove(dest, ignored);
    remove_download_meta(meta_path);
    return std::nullopt;
  }
  logger()->debug("Download metadata matches, can resume from {} bytes", *length);
  return meta;
}

// The digest a complete file must hash to for its bytes to be used as they are: the expected one,
// or for a download only its caller can check, the one its finished transfer wrote.
std::optional<std::string> usable_digest(std::string_view expected_sha256, ExpectedDigest expected,
                                         const std::optional<DownloadMeta>& meta) {
  if (expected == ExpectedDigest::OfBytes) return std::string(expected_sha256);
  return meta ? meta->finished : std::nullopt;
}

// Opens dest for the transfer once the response has begun, and accepts only 200 and 206. A resumed
// file's bytes are hashed only then, when the new ones are sure to follow them. A host that answers
// the range request with the whole file gets it appended, so the digest still matches the file;
// the size check fails it.
Status open_for_transfer(ChunkWriter& writer, const fs::path& dest, const fs::path& meta_path,
                         const DownloadMeta& record, std::uint64_t resume_from, long status) {
  if (resume_from > 0) {
    auto file = open_for_writing(dest, O_RDWR | O_APPEND);
    if (!file) return fail("Failed to open file for resume", std::move(file.error()));
    writer.start(std::move(*file));
  } else {
    auto file = open_for_writing(dest, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return fail("Failed to create destination file", std::move(file.error()));
    if (auto ok = write_download_meta(meta_path, record); !ok)
      return fail("Failed to write download metadata", std::move(ok.error()));  // file closes here
    writer.start(std::move(*file));
  }
  if (status != 200 && status != 206) return fail(fmt::format("Unexpected HTTP status: {}", status));
  return resume_from > 0 ? writer.take_existing() : Status{};
}

// The outcome of the request, with the body's last bytes written.
Status finish_transfer(ChunkWriter& writer, tl::expected<void, HttpFailure> done) {
  if (!done) {
    auto& failure = done.error();
    switch (failure.stage) {
      case HttpStage::kRequest:
        return fail("HTTP request failed", std::move(failure.error));
      case HttpStage::kBody:
        (void)writer.flush();  // keep every byte that arrived for the next resume
        return fail("Failed to read from response", std::move(failure.error));
      case HttpStage::kCallback:
        return tl::unexpected(std::move(failure.error));
    }
  }
  return writer.finish();
}

Result<std::string> transfer(std::string_view url, const fs::path& dest, const fs::path& meta_path,
                             const DownloadMeta& record, std::uint64_t resume_from, const ProgressFn& progress,
                             const HttpOptions& options) {
  ChunkWriter writer(dest, record.size, progress);
  HttpRequest request{std::string(url), std::nullopt};
  if (resume_from > 0) request.range_start = resume_from;

  const auto on_response = [&](const HttpResponse& response) {
    return open_for_transfer(writer, dest, meta_path, record, resume_from, response.status);
  };
  const auto on_body = [&writer](std::span<const char> data) { return writer.append(data); };
  Status status = finish_transfer(writer, http_get(request, options, on_response, on_body));
  if (const auto& full = writer.out_of_space()) {
    // Bytes that filled the disk cannot be resumed into: the next run must find it as free as before.
    remove_download(dest);
    return tl::unexpected(*full);
  }
  DM_TRY(status);
  if (writer.bytes_so_far() != record.size)
    return fail(
        fmt::format("Download size mismatch: expected {} bytes, got {} bytes", record.size, writer.bytes_so_far()));
  DownloadMeta finished = record;
  finished.finished = writer.digest();
  // Without it the next run finds the file whole but unproven: it costs a transfer, nothing else.
  if (Status kept = write_download_meta(meta_path, finished); !kept)
    logger()->warn("Cannot record the finished download {}: {}", dest.string(), kept.error().joined());
  return std::move(*finished.finished);
}

}  // namespace

std::uint64_t bytes_to_fetch(const fs::path& dest, std::string_view expected_sha256, std::uint64_t expected_size) {
  std::error_code ec;
  const auto status = fs::symlink_status(dest, ec);
  if (ec || status.type() != fs::file_type::regular) return expected_size;
  const auto length = fs::file_size(dest, ec);
  const std::optional<DownloadMeta> meta = read_download_meta(download_meta_path(dest));
  if (ec || !meta || !meta_matches(*meta, expected_sha256, expected_size) || length > expected_size)
    return expected_size;
  return expected_size - length;
}

Result<std::string> download_file(std::string_view url, const fs::path& dest, std::string_view expected_sha256,
                                  std::uint64_t expected_size, const ProgressFn& progress, const HttpOptions& options,
                                  ExpectedDigest expected) {
  const fs::path meta_path = download_meta_path(dest);
  DM_TRY(remove_link_at(dest));
  DM_TRY_ASSIGN(const std::optional<DownloadMeta> meta,
                inspect_existing(dest, meta_path, expected_sha256, expected_size));
  const bool may_resume = meta.has_value();

  DM_TRY_ASSIGN(const auto length, file_length(dest));
  const std::uint64_t existing = length.value_or(0);

  if (existing == expected_size) {
    logger()->debug("File already complete, verifying hash");
    Result<std::string> digest = file_sha256(dest);
    const std::optional<std::string> usable = usable_digest(expected_sha256, expected, meta);
    if (digest && usable && check_sha256(*usable, *digest)) {
      logger()->info("Existing file verified, skipping download");
      if (progress) progress(1.0);
      return digest;
    }
    logger()->warn("Existing complete file has wrong hash, re-downloading");
    remove_download(dest);
  }

  const DownloadMeta record{std::string(expected_sha256), expected_size};
  const bool resume = existing > 0 && existing < expected_size && may_resume;
  if (!resume && existing > 0) {
    // A leftover that is not resumed would be truncated anyway; removing it now lets the space
    // check below count its blocks as free.
    std::error_code ignored;
    fs::remove(dest, ignored);
  }
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  DM_TRY(ensure_free_space(dir, expected_size - (resume ? existing : 0)));
  if (resume) {
    logger()->info("Resuming download from byte {}", existing);
  } else if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return tl::unexpected(fs_error("Cannot create directory", dest.parent_path().string(), ec));
  }
  return transfer(url, dest, meta_path, record, resume ? existing : 0, progress, options);
}

}  // namespace dm
