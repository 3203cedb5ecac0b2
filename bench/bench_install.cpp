// Installation benchmark worker: one operation per run, so the driver can time it against its
// peer commands and read this process's own peak memory (tar's is not counted).
//   bench_install extract ARCHIVE DEST
//   bench_install copy SRC DST
// Prints "seconds=<wall> maxrss_kib=<peak resident set of this process>".

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "extract/extract.hpp"
#include "update/apply.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s extract ARCHIVE DEST | copy SRC DST\n", argv[0]);
    return 2;
  }
  const std::string_view op = argv[1];
  const auto start = std::chrono::steady_clock::now();
  dm::Status result;
  if (op == "extract") {
    if (auto contents = dm::extract_package(argv[2], argv[3]); !contents) result = tl::unexpected(contents.error());
  } else if (op == "copy") {
    result = dm::copy_dir_recursive(argv[2], argv[3], {});
  } else {
    std::fprintf(stderr, "unknown operation %s\n", argv[1]);
    return 2;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().joined().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f maxrss_kib=%ld\n", elapsed.count(), usage.ru_maxrss);
  return 0;
}
