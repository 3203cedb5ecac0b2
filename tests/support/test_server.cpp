/*
 * Runs a loopback server whose replies are scripted per path. serve and expect fill two maps,
 * answer picks the reply for each incoming request, and verify compares the recorded requests with
 * the expected counts. mutex_ guards both maps. A script should be in place before its path is
 * requested, since a request without one fails the test.
 */
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace dm::test {
namespace {

std::optional<tools::TlsIdentity> identity(TestServer::Tls tls) {
  if (tls == TestServer::Tls::kOff) return std::nullopt;
  const TestPki& pki = test_pki();
  return tools::TlsIdentity{pki.server_cert, pki.server_key};
}

}  // namespace

Reply Reply::ok(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::with_status(int status) {
  Reply reply;
  reply.status = status;
  reply.body = fmt::format("status {}", status);
  return reply;
}

Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

TestServer::TestServer(Tls tls)
    : tls_(tls == Tls::kOn),
      server_([this](const RecordedRequest& request) { return answer(request); }, identity(tls)) {
  // The handler uses this object's maps and mutex, so the server is started only here, once all
  // members exist.
  if (!server_.start()) std::abort();
}

TestServer::~TestServer() {
  // Stopping comes before verify(), so the counts are taken after the server has been told to end.
  server_.stop();
  verify();
}

tools::Answer TestServer::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto it = scripts_.find(request.path);
  if (it == scripts_.end() || it->second.replies.empty()) {
    ADD_FAILURE() << "unexpected request for " << request.path;
    return tools::Answer{404, {}, {}, "application/octet-stream", {}};
  }
  Script& script = it->second;
  // The index stops at the last reply: with two replies, requests one to four get the first,
  // second, second and second.
  const Reply& reply = script.replies[std::min(script.next, script.replies.size() - 1)];
  ++script.next;
  return tools::Answer{reply.status, reply.headers, tools::Body::text(reply.body), "application/octet-stream", reply};
}

void TestServer::serve(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // Serving a path again replaces its script and starts from the new first reply.
  scripts_[path] = Script{std::move(replies), 0};
}

void TestServer::expect(const std::string& path, std::size_t times) {
  std::lock_guard lock(mutex_);
  // A later call for the same path replaces the count; 0 demands that no request comes.
  expected_[path] = times;
}

void TestServer::verify() {
  std::map<std::string, std::size_t> expected;
  {
    std::lock_guard lock(mutex_);
    // Taking the expectations out of the map means that a second verify(), such as the
    // destructor's, does not report them again.
    expected.swap(expected_);
  }
  const std::vector<RecordedRequest> seen = requests();
  for (const auto& [path, times] : expected) {
    const auto got = static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const RecordedRequest& r) { return r.path == path; }));
    if (got != times) ADD_FAILURE() << "expected " << times << " request(s) for " << path << ", got " << got;
  }
}

std::string TestServer::url(std::string_view path) const { return url_for_host("127.0.0.1", path); }

std::string TestServer::url_for_host(std::string_view host, std::string_view path) const {
  // The path is appended as it stands, so it has to bring its own leading slash.
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port(), path);
}

const std::string& TestServer::ca_file() {
  // The directory must be a static declared before the path: the file is written into it once and
  // has to outlive this call.
  static TempDir dir;
  static const std::string path = [] {
    const auto file = dir / "test-ca.pem";
    std::ofstream out(file, std::ios::binary);
    out << test_pki().ca_pem;
    if (!out) std::abort();
    return file.string();
  }();
  return path;
}

HttpOptions TestServer::options() {
  HttpOptions options;
  options.extra_ca_file = ca_file();
  options.connect_timeout = std::chrono::seconds(2);
  options.stall_time = std::chrono::seconds(1);
  return options;
}

}  // namespace dm::test
