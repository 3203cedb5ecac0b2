#pragma once
// Resumable, size-checked downloads with a sidecar record, hashed as they are written, and the
// step that checks one before anything uses it (download_verified).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sha256.hpp"  // the digests a download is checked by
#include "download/http.hpp"

namespace dm {

struct DownloadMeta {
  std::string sha256;  // what the caller expects (names what is being fetched)
  std::uint64_t size = 0;
  // Set once the transfer got all `size` bytes: the SHA-256 of those bytes as they were written.
  std::optional<std::string> finished = std::nullopt;
  bool operator==(const DownloadMeta&) const = default;
};

// What the digest a download expects describes: the bytes fetched (a package, a delta, a file
// list, an asset bundle), or the content they decode to (a store file), which only the caller can
// check: it must remove_download a file that fails its check.
enum class ExpectedDigest { OfBytes, OfContent };

using ProgressFn = std::function<void(double)>;

// dest with its extension replaced by "download-meta" (name.tar.zst -> name.tar.download-meta).
std::filesystem::path download_meta_path(const std::filesystem::path& dest);
// nullopt when missing, unreadable, not UTF-8, or malformed; absence is not an error.
std::optional<DownloadMeta> read_download_meta(const std::filesystem::path& meta_path);
Status write_download_meta(const std::filesystem::path& meta_path, const DownloadMeta& meta);
void remove_download_meta(const std::filesystem::path& meta_path);  // errors ignored
// Removes dest and its sidecar (errors ignored): a download nothing will use again.
void remove_download(const std::filesystem::path& dest);

// What download_file would still fetch into dest: expected_size less the bytes of a file there
// whose sidecar names that download (resumed, or used as it is once complete). Reads no content,
// so a complete file that fails its hash costs the whole size later. Never fails.
std::uint64_t bytes_to_fetch(const std::filesystem::path& dest, std::string_view expected_sha256,
                             std::uint64_t expected_size);

// Downloads url to dest, resuming a partial file whose sidecar matches. On success dest holds
// expected_size bytes, its sidecar says the transfer finished (with the digest of its bytes), and
// the result is the SHA-256 of dest (64 lower-case hexadecimal digits), taken as the bytes were
// written: dest is read at most once (the part a resume starts from, or a file that was already
// complete). Whether it is expected_sha256 is not checked here: callers fetch through
// download_verified, which checks it.
// A complete file found with its sidecar is not fetched again when hashing it shows the expected
// digest (OfBytes), or the digest its finished transfer wrote (OfContent): a download a run
// finished and checked is used by the next one, never a file that changed since.
// Before any request the bytes still to fetch must fit ("Not enough disk space: ..."); a disk that
// fills up during the transfer removes dest and its sidecar ("Not enough disk space to download
// {dest}"). A symbolic link at dest is removed (never followed); any other non-regular entry there
// fails ("Failed to read metadata of {dest}: ...").
Result<std::string> download_file(std::string_view url, const std::filesystem::path& dest,
                                  std::string_view expected_sha256, std::uint64_t expected_size,
                                  const ProgressFn& progress, const HttpOptions& options,
                                  ExpectedDigest expected = ExpectedDigest::OfBytes);

// What one download fetches.
struct DownloadRequest {
  std::string_view url;
  std::filesystem::path dest;
  std::string_view sha256;
  std::uint64_t size = 0;
  ExpectedDigest expected = ExpectedDigest::OfBytes;
};

// How a finished download is proven to be what was asked for, and what a failed proof is called.
struct DownloadCheck {
  // Put around the cause of a failed check: "{failure}: SHA-256 mismatch: expected X, got Y".
  // Empty: the cause alone (the caller names the whole step).
  std::string failure = {};
  // Checks the whole file at dest: the content an OfContent digest describes, or bytes the caller
  // reads again. Runs after the digest of the bytes written is checked (OfBytes).
  std::function<Status(const std::filesystem::path& dest)> content = {};
  // Called once every byte is in, before any check (a front end says it is verifying).
  std::function<void()> checking = {};
  // A file that fails is removed with its sidecar, so that no run finds it complete and wrong.
  // false: only the sidecar goes, and the next run fetches the file anew over it (a file of the
  // installation itself, which stays until then).
  bool remove_failed = true;
};

// download_file, then the check: the result is the SHA-256 of the bytes written, of a file that
// passed. A failed check is an error ("{failure}: ..."); a failed transfer comes back unchanged.
Result<std::string> download_verified(const DownloadRequest& request, const DownloadCheck& check,
                                      const ProgressFn& progress, const HttpOptions& options);

}  // namespace dm
