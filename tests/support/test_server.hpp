#pragma once
// A scripted local update host for network tests: cpp-httplib on 127.0.0.1 and port 0, plain
// HTTP or HTTPS (certificate from a CA made at run time), recording every request. It also
// answers proxy-form requests ("GET http://host/path"), so it can stand in as an HTTP proxy for
// made-up host names.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "download/http.hpp"

namespace httplib {
class Server;
}

namespace dm::test {

struct RecordedRequest {
  std::string path;         // origin-form path, also for a proxy-form request
  std::string host;         // Host header
  std::string range;        // Range header; empty when absent
  bool proxy_form = false;  // the request line carried an absolute URI
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A "Range: bytes=N-" request gets 206 and the bytes from N on; false answers 200 and the whole body.
  bool honor_range = true;
  // Send this many body bytes (of what would be sent), then drop the connection.
  std::optional<std::size_t> cut_after;
  // Send this many body bytes, then hold the connection open until the server stops.
  std::optional<std::size_t> stall_after;
  // Never send the response head; hold the connection until the server stops.
  bool stall_before_headers = false;

  static Reply ok(std::string body);
  static Reply with_status(int status);
  static Reply redirect(std::string location, int status = 302);
};

class TestServer {
 public:
  enum class Tls { kOff, kOn };
  explicit TestServer(Tls tls = Tls::kOff);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Replies for a path, used in turn; the last one repeats. A request for a path with no
  // script fails the test and gets 404.
  void serve(const std::string& path, std::vector<Reply> replies);
  void serve(const std::string& path, Reply reply) { serve(path, std::vector<Reply>{std::move(reply)}); }

  int port() const { return port_; }
  // "http(s)://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // The same server under another host name (resolved locally, or through this server as proxy).
  std::string url_for_host(std::string_view host, std::string_view path) const;
  // This server as an HTTP proxy: "http://127.0.0.1:{port}".
  std::string proxy_url() const;

  std::vector<RecordedRequest> requests() const;

  // PEM file of the CA that signed every test server's certificate (one per process).
  static const std::string& ca_file();
  // Options trusting that CA, with a 1 s stall time-out and a 2 s connect time-out.
  static HttpOptions options();

 private:
  struct Script {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  std::optional<Reply> take_reply(const std::string& path);
  void record(RecordedRequest request);
  void hold();  // blocks until the server stops
  void install_handler();

  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Script> scripts_;
  std::vector<RecordedRequest> requests_;
};

// Sets and unsets environment variables, restoring every one it touched when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Unsets every proxy variable in both spellings, so tests reach 127.0.0.1 directly.
  void clear_proxies();

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace dm::test
