#include "update_host.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace dm::tools {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters, digits, dots and dashes: what a DNS name holds. A Host header with anything else ("/",
// a backslash) is no host this server stands in for.
bool is_host_name(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; });
}

}  // namespace

std::string channel_of_host(std::string_view host, std::string_view domain) {
  const std::string suffix = fmt::format(".{}", domain);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return {};
  const std::string_view label = host.substr(0, host.size() - suffix.size());
  if (label.rfind("asset", 0) != 0) return {};
  const std::string_view channel = label.substr(5);
  // The channel becomes a directory name below the root: letters and digits only.
  if (!std::all_of(channel.begin(), channel.end(), is_ascii_alnum)) return {};
  return channel.empty() ? "prod" : std::string(channel);
}

struct UpdateHost::Impl {
  HostOptions options;
  std::mutex mutex;
  std::map<std::string, std::pair<std::uint64_t, int>> cuts;  // path -> (bytes, remaining times)
  std::atomic<std::uint64_t> bytes_per_second{0};
  LoopbackServer server{[this](const ServedRequest& request) { return answer(request); }};

  // The directory a host name is served from: its channel's, when there is one; none for a Host
  // that is not a host name at all.
  std::optional<fs::path> root_for(std::string_view host) const {
    const std::string_view name = without_port(host);
    if (!name.empty() && !is_host_name(name)) return std::nullopt;
    const std::string channel = channel_of_host(name, options.domain);
    std::error_code ec;
    if (!channel.empty() && fs::is_directory(options.root / channel, ec)) return options.root / channel;
    return options.root;
  }

  std::optional<std::uint64_t> take_cut(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = cuts.find(path);
    if (it == cuts.end() || it->second.second <= 0) return std::nullopt;
    --it->second.second;
    return it->second.first;
  }

  Answer answer(const ServedRequest& request) {
    const std::optional<fs::path> root = root_for(request.host);
    if (!root) return not_found_answer();
    Answer found = file_answer(*root, request.path);
    if (found.status != 200) return found;
    found.delivery.cut_after = take_cut(request.path);
    found.delivery.bytes_per_second = bytes_per_second.load();
    return found;
  }
};

UpdateHost::UpdateHost(HostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->bytes_per_second = impl_->options.bytes_per_second;
}

UpdateHost::~UpdateHost() { stop(); }

Result<int> UpdateHost::start(int port) {
  DM_TRY_ASSIGN(port_, impl_->server.start(port));
  return port_;
}

void UpdateHost::stop() { impl_->server.stop(); }

std::string UpdateHost::proxy_url() const { return impl_->server.proxy_url(); }

void UpdateHost::cut_after(const std::string& path, std::uint64_t bytes, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->cuts[path] = {bytes, times};
}

std::vector<HostRequest> UpdateHost::requests() const {
  std::vector<HostRequest> seen = impl_->server.requests();
  for (HostRequest& request : seen) request.host = std::string(without_port(request.host));
  return seen;
}

void UpdateHost::set_bytes_per_second(std::uint64_t rate) { impl_->bytes_per_second = rate; }

}  // namespace dm::tools
