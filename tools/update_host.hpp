#pragma once
// A static update host on 127.0.0.1: serves a directory over plain HTTP with Range support, and
// answers proxy-form requests ("GET http://assetdev.duskmere.test/manifest.json") so that an
// updater built for a test domain reaches it through http_proxy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "loopback_server.hpp"

namespace dm::tools {

struct HostOptions {
  std::filesystem::path root;
  // Host names asset<channel>.<domain> ("asset" alone = prod; the channel ASCII letters and digits)
  // are served from root/<channel> when that directory exists; other host names, requests without
  // one, and a channel without a directory from root. A Host that is not a host name (characters
  // other than letters, digits, "." and "-") gets 404 for everything.
  std::string domain = "duskmere.test";
  // 0: as fast as possible. Otherwise bodies are paced to about this rate (tests that need time
  // to interrupt a transfer).
  std::uint64_t bytes_per_second = 0;
};

// A request as the host saw it; `host` is the host name the request was meant for, without port.
using HostRequest = ServedRequest;

// The channel directory a host name maps to: "assetdev.duskmere.test" -> "dev", "asset.…" -> "prod";
// empty when the name is not of that form or the channel is not only ASCII letters and digits.
std::string channel_of_host(std::string_view host, std::string_view domain);

class UpdateHost {
 public:
  explicit UpdateHost(HostOptions options);
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // Binds 127.0.0.1 (port 0 picks a free one) and serves on a background thread. Returns the port.
  Result<int> start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:{port}", the value for http_proxy.
  std::string proxy_url() const;

  // The next `times` responses for `path` end (connection closed) after `bytes` body bytes.
  void cut_after(const std::string& path, std::uint64_t bytes, int times = 1);
  // Every request served so far, in arrival order.
  std::vector<HostRequest> requests() const;
  void set_bytes_per_second(std::uint64_t rate);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dm::tools
