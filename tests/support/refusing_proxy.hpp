#pragma once
// A proxy on 127.0.0.1 that wants credentials it never accepts: every request, a CONNECT for an
// https URL or a proxied GET for an http one, is answered "407 Proxy Authentication Required" and
// the connection closed. It records the request heads it read.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dm::test {

class RefusingProxy {
 public:
  RefusingProxy();  // listening once constructed; a failure to listen fails the test
  ~RefusingProxy();
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  // "http://127.0.0.1:{port}", or with `userinfo` ("user:password") before the host.
  std::string url(std::string_view userinfo = {}) const;
  // Each request head as received (request line and headers, up to the blank line).
  std::vector<std::string> heads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dm::test
