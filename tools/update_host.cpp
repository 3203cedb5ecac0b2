#include "update_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "common/path_rules.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kPacedChunk = 16 * 1024;
constexpr std::uint64_t kNoCut = std::numeric_limits<std::uint64_t>::max();

// One response body read straight from the file with pread, so a 1 GiB package never sits in
// memory; closing the connection after `cut` bytes simulates a dropped transfer.
struct Body {
  int fd = -1;
  std::uint64_t cut = kNoCut;
  std::uint64_t sent = 0;
  std::uint64_t bytes_per_second = 0;
  std::vector<char> buf;
  ~Body() {
    if (fd >= 0) close(fd);
  }
};

bool write_chunk(Body& body, std::size_t offset, std::size_t length, httplib::DataSink& sink) {
  const std::size_t chunk = body.bytes_per_second ? kPacedChunk : kChunk;
  std::size_t want = std::min(length, chunk);
  const bool cutting = body.cut != kNoCut && body.sent + want >= body.cut;
  if (cutting) want = static_cast<std::size_t>(body.cut - body.sent);
  if (body.buf.size() < chunk) body.buf.resize(chunk);
  const ssize_t n = pread(body.fd, body.buf.data(), want, static_cast<off_t>(offset));
  if (n < 0 || (n == 0 && want != 0)) return false;
  if (n > 0 && !sink.write(body.buf.data(), static_cast<std::size_t>(n))) return false;
  body.sent += static_cast<std::uint64_t>(n);
  if (body.bytes_per_second != 0)
    std::this_thread::sleep_for(
        std::chrono::microseconds(static_cast<std::uint64_t>(n) * 1'000'000 / body.bytes_per_second));
  return !cutting;
}

// Splits a request target into host and path: proxy form carries the host in the URI, origin
// form in the Host header. The port is dropped.
std::pair<std::string, std::string> split_target(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  std::string path = req.path;
  constexpr std::string_view kScheme = "http://";
  if (path.rfind(kScheme, 0) == 0) {
    const std::size_t slash = path.find('/', kScheme.size());
    host = path.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  if (const std::size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  return {host, path};
}

}  // namespace

std::string channel_of_host(std::string_view host, std::string_view domain) {
  const std::string suffix = fmt::format(".{}", domain);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return {};
  const std::string_view label = host.substr(0, host.size() - suffix.size());
  if (label.rfind("asset", 0) != 0 || label.find('.') != std::string_view::npos) return {};
  return label == "asset" ? "prod" : std::string(label.substr(5));
}

struct UpdateHost::Impl {
  HostOptions options;
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<HostRequest> log;
  std::map<std::string, std::pair<std::uint64_t, int>> cuts;  // path -> (bytes, remaining times)
  std::atomic<std::uint64_t> bytes_per_second{0};

  // The file a request names, or nothing when it is missing or tries to leave the root.
  std::optional<fs::path> resolve(const std::string& host, const std::string& path) const {
    fs::path base = options.root;
    std::error_code ec;
    if (const std::string channel = channel_of_host(host, options.domain);
        !channel.empty() && fs::is_directory(base / channel, ec))
      base /= channel;
    // The request path begins with '/': it is taken relative to the channel's root.
    const std::optional<fs::path> inside = path_inside(base, fs::path(path).relative_path().string());
    if (!inside) return std::nullopt;
    const fs::path& file = *inside;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
  }

  std::uint64_t take_cut(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = cuts.find(path);
    if (it == cuts.end() || it->second.second <= 0) return kNoCut;
    --it->second.second;
    return it->second.first;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    auto [host, path] = split_target(req);
    HostRequest record{host, path, req.get_header_value("Range"), 404};
    const std::optional<fs::path> file = resolve(host, path);
    auto body = std::make_shared<Body>();
    std::error_code ec;
    const std::uint64_t size = file ? fs::file_size(*file, ec) : 0;
    if (file && !ec) body->fd = open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (body->fd < 0) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
    } else {
      body->cut = take_cut(path);
      body->bytes_per_second = bytes_per_second.load();
      res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return write_chunk(*body, offset, length, sink);
                               });
      record.status = req.ranges.empty() ? 200 : 206;
    }
    std::lock_guard lock(mutex);
    log.push_back(std::move(record));
  }
};

UpdateHost::UpdateHost(HostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->bytes_per_second = impl_->options.bytes_per_second;
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); });
}

UpdateHost::~UpdateHost() { stop(); }

Result<int> UpdateHost::start(int port) {
  httplib::Server& server = impl_->server;
  if (port == 0) {
    port_ = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) return fail(fmt::format("Failed to listen on 127.0.0.1:{}", port));
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() only ends a listen loop that is already running; a host stopped right after it started
  // would otherwise leave its thread waiting in accept forever.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void UpdateHost::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

std::string UpdateHost::proxy_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void UpdateHost::cut_after(const std::string& path, std::uint64_t bytes, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->cuts[path] = {bytes, times};
}

std::vector<HostRequest> UpdateHost::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void UpdateHost::set_bytes_per_second(std::uint64_t rate) { impl_->bytes_per_second = rate; }

}  // namespace dm::tools
