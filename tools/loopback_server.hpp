#pragma once
// The one HTTP server behind the local update host, the tests' scripted host and the download
// benchmark: listens on 127.0.0.1 (plain or TLS), splits origin-form and proxy-form request
// targets ("GET http://assetdev.example/manifest.json" when it stands in as an HTTP proxy),
// records every request, and sends bodies from memory or straight from files, with Range,
// pacing, and the faults tests ask for (cut connections, stalls).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace dm::tools {

// Where a request was meant to go.
struct RequestTarget {
  std::string host;  // host[:port]: the URI's authority in proxy form, else the Host header
  std::string path;  // origin-form path, starting with "/"
  bool proxy_form = false;
};

// Splits a request line's target ("/x", "http://h:1/x", "https://h") given the Host header.
RequestTarget split_target(std::string_view target, std::string_view host_header);
// "host:port" -> "host".
std::string_view without_port(std::string_view authority);

struct ServedRequest {
  std::string host;   // as in RequestTarget (the port kept)
  std::string path;   // origin-form path, also for a proxy-form request
  std::string range;  // Range header; empty when absent
  bool proxy_form = false;
  int status = 0;                // the status answered; 0 while the answer is not decided yet
  std::uint64_t bytes_sent = 0;  // body bytes handed to the connection so far
};

// A response body, read piece by piece when sent, so a 1 GiB package never sits in memory.
struct Body {
  std::uint64_t size = 0;
  std::shared_ptr<const std::string> bytes;  // in memory, or
  std::shared_ptr<const UniqueFd> fd;        // a file, read with pread

  static Body text(std::string data);
  // The regular file at `path`; refuses FIFOs, devices and directories.
  static Result<Body> file(const std::filesystem::path& path);
};

// How a body goes out: the faults and the pace a test or a benchmark asks for.
struct Delivery {
  // A "Range: bytes=N-" (or "bytes=N-M") request for a 200 answer gets 206 and those bytes, or
  // 416 when N is past the end; false answers 200 and the whole body.
  bool honor_range = true;
  // Send this many body bytes (of what would be sent), then drop the connection.
  std::optional<std::uint64_t> cut_after;
  // Send this many body bytes, then hold the connection open until the server stops.
  std::optional<std::uint64_t> stall_after;
  // Never send the response head; hold the connection until the server stops.
  bool stall_before_headers = false;
  // 0: as fast as possible; otherwise about this many body bytes per second.
  std::uint64_t bytes_per_second = 0;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
  std::string content_type = "application/octet-stream";
  Delivery delivery;
};

// 404 with the body "not found".
Answer not_found_answer();
// The file `path` names below `root`: not_found_answer() when it is missing, not a regular file or
// would leave `root`.
Answer file_answer(const std::filesystem::path& root, std::string_view path);

// A certificate and its key for serving HTTPS (borrowed: they must outlive the server).
struct TlsIdentity {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

class LoopbackServer {
 public:
  // Called on a server thread for every GET, with the request as recorded (status 0).
  using Handler = std::function<Answer(const ServedRequest&)>;

  explicit LoopbackServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 (port 0 picks a free one) and serves on a background thread. Returns the port.
  Result<int> start(int port = 0);
  // Releases held connections, stops serving and waits for the thread. Safe to call twice.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:{port}", the value for http_proxy.
  std::string proxy_url() const;
  // Every request so far, in arrival order.
  std::vector<ServedRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dm::tools
