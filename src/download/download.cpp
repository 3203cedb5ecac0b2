#include "download/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Body bytes go to disk in chunks of this size; progress is reported once per chunk.
constexpr std::size_t kChunkSize = 64 * 1024;
// Verification reads in larger blocks: fewer system calls keep the digest the only real cost.
constexpr std::size_t kVerifyBlockSize = 256 * 1024;

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kDownload); }

// An open file descriptor, closed when it goes out of scope.
Result<UniqueFd> open_file(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(errno_error("Failed to open", path.string(), errno));
  return UniqueFd(fd);
}

// Collects body pieces into 64 KiB chunks, writes each to dest and reports progress.
class ChunkWriter {
 public:
  ChunkWriter(const fs::path& dest, std::uint64_t expected_size, const ProgressFn& progress)
      : dest_(dest), expected_size_(expected_size), progress_(progress) {
    buffer_.reserve(kChunkSize);
  }

  void start(UniqueFd file, std::uint64_t bytes_so_far) {
    file_ = std::move(file);
    bytes_so_far_ = bytes_so_far;
  }
  std::uint64_t bytes_so_far() const { return bytes_so_far_; }

  Status append(std::span<const char> data) {
    // A host that answers a resumed request with the whole file makes the body run past the
    // expected size (the size check reports it afterwards), but a body that never ends must not
    // fill the disk: past twice the expected size plus a chunk nothing sensible can follow.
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
    if (file_.is_open() && file_.close() != 0)
      return fail("Failed to write to file", errno_error("Failed to close", dest_.string(), errno));
    return {};
  }

 private:
  Status write_chunk(std::span<const char> chunk) {
    if (!write_all(file_.get(), chunk.data(), chunk.size()))
      return fail("Failed to write to file", errno_error("Failed to write", dest_.string(), errno));
    bytes_so_far_ += chunk.size();
    if (expected_size_ != 0 && progress_)
      progress_(static_cast<double>(bytes_so_far_) / static_cast<double>(expected_size_));
    return {};
  }

  std::uint64_t overflow_limit() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return expected_size_ > (kMax - kChunkSize) / 2 ? kMax : expected_size_ * 2 + kChunkSize;
  }

  const fs::path& dest_;
  std::uint64_t expected_size_;
  const ProgressFn& progress_;
  UniqueFd file_;
  std::vector<char> buffer_;
  std::uint64_t bytes_so_far_ = 0;
};

// Length of path; nullopt when it does not exist.
Result<std::optional<std::uint64_t>> file_length(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return tl::unexpected(fs_error("Failed to read metadata of", path.string(), ec));
  const auto size = fs::file_size(path, ec);
  if (ec) return tl::unexpected(fs_error("Failed to read metadata of", path.string(), ec));
  return size;
}

bool meta_matches(const DownloadMeta& meta, std::string_view sha256, std::uint64_t size) {
  return equals_ignore_ascii_case(meta.sha256, sha256) && meta.size == size;
}

// Decides what the bytes already on disk are worth; returns whether they may be resumed.
Result<bool> inspect_existing(const fs::path& dest, const fs::path& meta_path, std::string_view expected_sha256,
                              std::uint64_t expected_size) {
  auto length = file_length(dest);
  if (!length) return tl::unexpected(std::move(length.error()));
  if (!*length || **length == 0) return false;

  std::error_code ignored;
  const auto meta = read_download_meta(meta_path);
  if (!meta) {
    logger()->info("Partial file exists but no metadata (upgrade from old version?), restarting");
    fs::remove(dest, ignored);
    return false;
  }
  if (!meta_matches(*meta, expected_sha256, expected_size)) {
    logger()->info(
        "Download metadata mismatch (new version?), restarting download. Old: sha={}, size={}. New: sha={}, size={}",
        meta->sha256, meta->size, expected_sha256, expected_size);
    fs::remove(dest, ignored);
    remove_download_meta(meta_path);
    return false;
  }
  logger()->debug("Download metadata matches, can resume from {} bytes", **length);
  return true;
}

// Opens dest for the transfer once the response has begun, and accepts only 200 and 206.
Status open_for_transfer(ChunkWriter& writer, const fs::path& dest, const fs::path& meta_path,
                         const DownloadMeta& record, std::uint64_t resume_from, long status) {
  if (resume_from > 0) {
    auto file = open_file(dest, O_WRONLY | O_APPEND);
    if (!file) return fail("Failed to open file for resume", std::move(file.error()));
    writer.start(std::move(*file), resume_from);
  } else {
    auto file = open_file(dest, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return fail("Failed to create destination file", std::move(file.error()));
    if (auto ok = write_download_meta(meta_path, record); !ok)
      return fail("Failed to write download metadata", std::move(ok.error()));  // file closes here
    writer.start(std::move(*file), 0);
  }
  if (status != 200 && status != 206) return fail(fmt::format("Unexpected HTTP status: {}", status));
  return {};
}

Status transfer(std::string_view url, const fs::path& dest, const fs::path& meta_path, const DownloadMeta& record,
                std::uint64_t resume_from, const ProgressFn& progress, const HttpOptions& options) {
  ChunkWriter writer(dest, record.size, progress);
  HttpRequest request{std::string(url), std::nullopt};
  if (resume_from > 0) request.range_start = resume_from;

  const auto on_response = [&](long status) {
    return open_for_transfer(writer, dest, meta_path, record, resume_from, status);
  };
  const auto on_body = [&writer](std::span<const char> data) { return writer.append(data); };
  auto done = http_get(request, options, on_response, on_body);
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
  if (auto ok = writer.finish(); !ok) return ok;
  if (writer.bytes_so_far() != record.size)
    return fail(
        fmt::format("Download size mismatch: expected {} bytes, got {} bytes", record.size, writer.bytes_so_far()));
  remove_download_meta(meta_path);
  return {};
}

}  // namespace

Status download_file(std::string_view url, const fs::path& dest, std::string_view expected_sha256,
                     std::uint64_t expected_size, const ProgressFn& progress, const HttpOptions& options) {
  const fs::path meta_path = download_meta_path(dest);
  auto may_resume = inspect_existing(dest, meta_path, expected_sha256, expected_size);
  if (!may_resume) return tl::unexpected(std::move(may_resume.error()));

  auto length = file_length(dest);
  if (!length) return tl::unexpected(std::move(length.error()));
  const std::uint64_t existing = length->value_or(0);

  if (existing == expected_size) {
    logger()->debug("File already complete, verifying hash");
    if (verify_file_sha256(dest, expected_sha256)) {
      logger()->info("Existing file verified, skipping download");
      if (progress) progress(1.0);
      remove_download_meta(meta_path);
      return {};
    }
    logger()->warn("Existing complete file has wrong hash, re-downloading");
    std::error_code ignored;
    fs::remove(dest, ignored);
    remove_download_meta(meta_path);
  }

  const DownloadMeta record{std::string(expected_sha256), expected_size};
  const bool resume = existing > 0 && existing < expected_size && *may_resume;
  if (resume) {
    logger()->info("Resuming download from byte {}", existing);
  } else if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return tl::unexpected(fs_error("Failed to create directory", dest.parent_path().string(), ec));
  }
  return transfer(url, dest, meta_path, record, resume ? existing : 0, progress, options);
}

Status verify_file_sha256(const fs::path& path, std::string_view expected_sha256) {
  auto file = open_file(path, O_RDONLY);
  if (!file) return fail("Failed to open file for verification", std::move(file.error()));

  Sha256 digest;
  std::vector<char> block(kVerifyBlockSize);
  for (;;) {
    const ssize_t got = ::read(file->get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::unexpected(errno_error("Failed to read", path.string(), errno));
    if (got == 0) break;
    digest.update(block.data(), static_cast<std::size_t>(got));
  }
  const std::string actual = digest.final_hex();
  if (!equals_ignore_ascii_case(actual, expected_sha256))
    return fail(fmt::format("SHA-256 mismatch: expected {}, got {}", expected_sha256, actual));
  return {};
}

}  // namespace dm
