#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace dm::test {
namespace {

// "bytes=N-" -> N; anything else is not a range these tests send.
std::optional<std::size_t> range_start(std::string_view range) {
  constexpr std::string_view kPrefix = "bytes=";
  if (range.substr(0, kPrefix.size()) != kPrefix || range.empty() || range.back() != '-') return std::nullopt;
  const std::string_view digits = range.substr(kPrefix.size(), range.size() - kPrefix.size() - 1);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

RecordedRequest describe(const httplib::Request& req) {
  RecordedRequest recorded;
  recorded.path = req.path;
  recorded.host = req.get_header_value("Host");
  recorded.range = req.get_header_value("Range");
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (req.path.rfind(scheme, 0) != 0) continue;
    recorded.proxy_form = true;
    const std::size_t slash = req.path.find('/', scheme.size());
    recorded.path = slash == std::string::npos ? "/" : req.path.substr(slash);
  }
  return recorded;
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

TestServer::TestServer(Tls tls) : tls_(tls == Tls::kOn) {
  if (tls_) {
    const TestPki& pki = test_pki();
    server_ = std::make_unique<httplib::SSLServer>(pki.server_cert, pki.server_key);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  install_handler();
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
  server_->stop();
  thread_.join();
}

void TestServer::install_handler() {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // The scripts decide about ranges; stop the library from slicing bodies on its own.
    const_cast<httplib::Request&>(req).ranges.clear();
    const RecordedRequest recorded = describe(req);
    record(recorded);
    auto reply = take_reply(recorded.path);
    if (!reply) {
      ADD_FAILURE() << "unexpected request for " << recorded.path;
      res.status = 404;
      return;
    }
    if (reply->stall_before_headers) {
      hold();
      res.status = 503;
      return;
    }
    std::string body = reply->body;
    res.status = reply->status;
    const auto start = range_start(recorded.range);
    if (reply->honor_range && reply->status == 200 && start) {
      if (*start >= body.size()) {
        res.status = 416;
        body.clear();
      } else {
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", *start, body.size() - 1, body.size()));
        body.erase(0, *start);
      }
    }
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    if (!reply->cut_after && !reply->stall_after) {
      res.set_content(body, "application/octet-stream");
      return;
    }
    const bool stall = reply->stall_after.has_value();
    const std::size_t send = std::min(stall ? *reply->stall_after : *reply->cut_after, body.size());
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(
        shared->size(), "application/octet-stream",
        [this, shared, send, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset < send) return sink.write(shared->data() + offset, std::min(length, send - offset));
          if (stall) hold();
          return false;  // drops the connection mid-body
        });
  });
}

void TestServer::serve(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path] = Script{std::move(replies), 0};
}

std::optional<Reply> TestServer::take_reply(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.replies.empty()) return std::nullopt;
  Script& script = it->second;
  const Reply reply = script.replies[std::min(script.next, script.replies.size() - 1)];
  ++script.next;
  return reply;
}

void TestServer::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

void TestServer::hold() {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [this] { return released_; });
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string TestServer::url(std::string_view path) const { return url_for_host("127.0.0.1", path); }

std::string TestServer::url_for_host(std::string_view host, std::string_view path) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port_, path);
}

std::string TestServer::proxy_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

const std::string& TestServer::ca_file() {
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

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::save(const std::string& name) {
  const bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& entry) { return entry.first == name; });
  if (known) return;
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::clear_proxies() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unset(name);
}

}  // namespace dm::test
