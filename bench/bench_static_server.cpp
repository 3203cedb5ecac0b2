// A small loopback file server for the download benchmark: serves the files of one directory,
// streaming each from disk in 256 KiB pieces.
//   bench_static_server DIR   (prints the port, then serves until killed)
#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  httplib::Server server;
  server.Get("/(.+)", [&root](const httplib::Request& req, httplib::Response& res) {
    const auto path = root / req.matches[1].str();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    const int fd = ec ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      res.status = 404;
      return;
    }
    auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    res.set_content_provider(
        size, "application/octet-stream", [shared_fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          thread_local std::vector<char> buffer(256 * 1024);
          const ssize_t got =
              ::pread(*shared_fd, buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset));
          return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
        });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
