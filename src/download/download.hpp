#pragma once
// Resumable, size-checked downloads with a sidecar record, hashed as they are written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sha256.hpp"  // check_sha256 for the callers that verify a download
#include "download/http.hpp"

namespace dm {

struct DownloadMeta {
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const DownloadMeta&) const = default;
};

using ProgressFn = std::function<void(double)>;

// dest with its extension replaced by "download-meta" (name.tar.zst -> name.tar.download-meta).
std::filesystem::path download_meta_path(const std::filesystem::path& dest);
// nullopt when missing, unreadable, not UTF-8, or malformed; absence is not an error.
std::optional<DownloadMeta> read_download_meta(const std::filesystem::path& meta_path);
Status write_download_meta(const std::filesystem::path& meta_path, const DownloadMeta& meta);
void remove_download_meta(const std::filesystem::path& meta_path);  // errors ignored

// Downloads url to dest, resuming a partial file whose sidecar matches. On success dest holds
// expected_size bytes, no sidecar remains, and the result is the SHA-256 of dest (64 lower-case
// hexadecimal digits), taken as the bytes were written: dest is read at most once (the part a
// resume starts from, or a file that was already complete, whose digest must then match). Whether
// it is expected_sha256 is the caller's to check (check_sha256).
// Before any request the bytes still to fetch must fit ("Not enough disk space: ..."); a disk that
// fills up during the transfer removes dest and its sidecar ("Not enough disk space to download
// {dest}"). A symbolic link at dest is removed (never followed); any other non-regular entry there
// fails ("Failed to read metadata of {dest}: ...").
Result<std::string> download_file(std::string_view url, const std::filesystem::path& dest,
                                  std::string_view expected_sha256, std::uint64_t expected_size,
                                  const ProgressFn& progress, const HttpOptions& options);

}  // namespace dm
