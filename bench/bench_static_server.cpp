// A small loopback file server for the download benchmark: serves the files of one directory,
// streaming each from disk in 256 KiB pieces.
//   bench_static_server DIR   (prints the port, then serves until killed)
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "loopback_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  dm::tools::LoopbackServer server(
      [&root](const dm::tools::ServedRequest& request) { return dm::tools::file_answer(root, request.path); });
  const dm::Result<int> port = server.start();
  std::printf("%d\n", port ? *port : -1);
  std::fflush(stdout);
  if (!port) return 1;
  for (;;) ::pause();  // the benchmark script ends it with a signal
}
