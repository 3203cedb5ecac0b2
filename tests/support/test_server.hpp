#pragma once
// A scripted local update host for network tests: the loopback server on 127.0.0.1 and port 0,
// plain HTTP or HTTPS (certificate from a CA made at run time), recording every request. It also
// answers proxy-form requests ("GET http://host/path"), so it can stand in as an HTTP proxy for
// made-up host names.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/http.hpp"
#include "loopback_server.hpp"

namespace dm::test {

// path: origin-form path, also for a proxy-form request; host: the Host header; range: the Range
// header, empty when absent; proxy_form: the request line carried an absolute URI.
using RecordedRequest = tools::ServedRequest;

// One scripted answer: a status, a body and headers, sent as `Delivery` says (Range honoured by
// default; cut_after, stall_after and stall_before_headers simulate broken or stuck peers,
// bytes_per_second a slow one).
struct Reply : tools::Delivery {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply ok(std::string body);
  static Reply with_status(int status);
  static Reply redirect(std::string location, int status = 302);
};

class TestServer {
 public:
  enum class Tls { kOff, kOn };
  explicit TestServer(Tls tls = Tls::kOff);
  // Stops the server, then checks the expectations not verified yet.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Replies for a path, used in turn; the last one repeats. A request for a path with no
  // script fails the test and gets 404.
  void serve(const std::string& path, std::vector<Reply> replies);
  void serve(const std::string& path, Reply reply) { serve(path, std::vector<Reply>{std::move(reply)}); }

  // `path` must get exactly `times` requests: checked by verify(), at the latest when the server
  // goes away. A request that never came, or one too many (a retry loop, a second fetch of the
  // same file), fails the test just like an unexpected one.
  void expect(const std::string& path, std::size_t times = 1);
  // Fails the test for every expectation not met so far (each is checked once).
  void verify();

  int port() const { return server_.port(); }
  // "http(s)://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // The same server under another host name (resolved locally, or through this server as proxy).
  std::string url_for_host(std::string_view host, std::string_view path) const;
  // This server as an HTTP proxy: "http://127.0.0.1:{port}".
  std::string proxy_url() const { return server_.proxy_url(); }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // PEM file of the CA that signed every test server's certificate (one per process).
  static const std::string& ca_file();
  // Options trusting that CA, with a 1 s stall time-out and a 2 s connect time-out.
  static HttpOptions options();

 private:
  struct Script {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  tools::Answer answer(const RecordedRequest& request);

  bool tls_;
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::size_t> expected_;  // path -> exact number of requests
  tools::LoopbackServer server_;                 // last: stops before the scripts go away
};

}  // namespace dm::test
