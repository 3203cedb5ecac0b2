#pragma once
// Resumable, size-checked downloads with a sidecar record; verifying them is common/sha256.hpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sha256.hpp"  // file_sha256, verify_file_sha256 for the callers that verify a download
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
// expected_size bytes and no sidecar remains; the digest of fresh bytes is the caller's to check.
// Before any request the bytes still to fetch must fit ("Not enough disk space: ..."); a disk that
// fills up during the transfer removes dest and its sidecar ("Not enough disk space to download
// {dest}"). A symbolic link at dest is removed (never followed); any other non-regular entry there
// fails ("Failed to read metadata of {dest}: ...").
Status download_file(std::string_view url, const std::filesystem::path& dest, std::string_view expected_sha256,
                     std::uint64_t expected_size, const ProgressFn& progress, const HttpOptions& options);

}  // namespace dm
