// Downloads one URL with download_file (which hashes the bytes as it writes them), then verifies the
// file with verify_file_sha256 to time hashing alone, timing both separately and reporting the
// peak resident set size of the whole run.
//   bench_download URL DEST SHA256 SIZE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.hpp"
#include "download/download.hpp"

using dm::bench::peak_rss_kib;
using dm::bench::seconds_since;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL DEST SHA256 SIZE\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::filesystem::path dest = argv[2];
  const std::string sha = argv[3];
  const std::uint64_t size = std::strtoull(argv[4], nullptr, 10);

  std::error_code ignored;
  std::filesystem::remove(dest, ignored);
  dm::remove_download_meta(dm::download_meta_path(dest));

  double last_progress = 0;
  auto start = std::chrono::steady_clock::now();
  auto downloaded = dm::download_file(
      url, dest, sha, size, [&](double p) { last_progress = p; }, dm::HttpOptions{});
  const double download_s = seconds_since(start);
  if (!downloaded) {
    std::fprintf(stderr, "download failed: %s\n", downloaded.error().joined().c_str());
    return 1;
  }
  if (auto digest = dm::check_sha256(sha, *downloaded); !digest) {
    std::fprintf(stderr, "download digest: %s\n", digest.error().joined().c_str());
    return 1;
  }
  start = std::chrono::steady_clock::now();
  auto verified = dm::verify_file_sha256(dest, sha);
  const double verify_s = seconds_since(start);
  if (!verified) {
    std::fprintf(stderr, "verify failed: %s\n", verified.error().joined().c_str());
    return 1;
  }
  std::printf("download_seconds %.4f\nverify_seconds %.4f\npeak_rss_kib %ld\nlast_progress %.3f\n", download_s,
              verify_s, peak_rss_kib(), last_progress);
  return 0;
}
