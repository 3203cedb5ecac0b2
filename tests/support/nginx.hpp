#pragma once
// nginx as a studio would host channels with it, started by a test: a configuration generated into
// a directory of the test's own (pid file, logs and temporary paths all inside it), one process
// (no master, not daemonized) run as the current user on a free loopback port, ended by its
// process id. Proxy-form requests ("GET http://assetdev.duskmere.test/...") pick the server block
// of their host name, so an updater built for the test domain reaches it through http_proxy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "support/binary_runner.hpp"

namespace dm::test {

struct NginxSite {
  std::string host_name;       // e.g. "assetdev.duskmere.test"
  std::filesystem::path root;  // the channel directory the publisher wrote
};

struct NginxOptions {
  std::filesystem::path work_dir;  // created when missing
  std::vector<NginxSite> sites;
  // Bodies of requests without a Range header are paced to this many bytes per second (0: not at
  // all), so that a whole download can be cut off while a resumed one runs at full speed.
  std::uint64_t whole_file_rate = 0;
  // HTTPS with HTTP/2 offered, under the test CA's server certificate (TestServer::ca_file).
  bool tls = false;
};

// One line of the access log.
struct AccessLogEntry {
  int status = 0;
  std::string host;   // the host name the request was meant for
  std::string path;   // "/manifest.json"
  std::string range;  // the Range header; "-" when absent
  std::uint64_t body_bytes = 0;
  std::uint64_t connection = 0;  // nginx's serial number of the connection that carried it
  std::string protocol;          // "HTTP/1.1", "HTTP/2.0"
};

// The nginx executable: /usr/sbin/nginx, else one on PATH; empty when nginx is not installed.
std::filesystem::path nginx_binary();

class Nginx {
 public:
  explicit Nginx(NginxOptions options);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Writes the configuration and starts nginx on a free port of 127.0.0.1 (another one when a
  // different program took it first); returns once it accepts connections. Returns the port.
  Result<int> start();
  // Ends it by its process id.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:{port}", the value for http_proxy.
  std::string proxy_url() const;
  std::vector<AccessLogEntry> access_log() const;
  std::string error_log() const;

 private:
  Result<bool> start_on(int port);  // false: the port was taken

  NginxOptions options_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace dm::test
