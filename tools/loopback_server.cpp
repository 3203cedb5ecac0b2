#include "loopback_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "common/path_rules.hpp"
#include "common/regular_file.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 256 * 1024;
// Small pieces when paced, so the rate is smooth enough for tests that interrupt a transfer.
constexpr std::size_t kPacedChunk = 16 * 1024;
// Stands for an absent limit, so that it never wins in std::min.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> parse_number(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first non-digit, so the end check is what rejects "12x". Overflow
  // arrives as an error code, and signs are refused.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

struct ByteRange {
  // Both ends are inclusive; without `last` the range runs to the end of the body.
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// "bytes=N-" or "bytes=N-M"; other forms (suffix, several ranges) are not what an updater sends.
std::optional<ByteRange> parse_range(std::string_view header) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view bounds = header.substr(kPrefix.size());
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // "bytes=-5" fails here, with no digits before the dash, and "bytes=0-1,4-5" fails below on
  // "1,4-5". A refused header makes apply_range send the whole body.
  const auto first = parse_number(bounds.substr(0, dash));
  if (!first) return std::nullopt;
  if (dash + 1 == bounds.size()) return ByteRange{*first, std::nullopt};
  const auto last = parse_number(bounds.substr(dash + 1));
  if (!last || *last < *first) return std::nullopt;
  return ByteRange{*first, *last};
}

// The bytes of the body to send. A range is applied to 200 answers only: an error page is whole.
struct Slice {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Changes the status and headers of `answer`, so it must run before handle copies them to the
// response.
Slice apply_range(Answer& answer, std::string_view range_header) {
  const std::uint64_t size = answer.body.size;
  const auto range = answer.delivery.honor_range && answer.status == 200 ? parse_range(range_header) : std::nullopt;
  if (!range) return {0, size};
  // This also catches an empty body, so size - 1 below cannot wrap around.
  if (range->first >= size) {
    answer.status = 416;
    return {0, 0};
  }
  // With size 10, "bytes=4-20" is clamped to last = 9: the answer is "bytes 4-9/10" with a length
  // of 6.
  const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
  answer.status = 206;
  answer.headers.insert(answer.headers.begin(),
                        {"Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, size)});
  return {range->first, last - range->first + 1};
}

// Copies up to `want` body bytes from `offset` into `buf`; 0 at the end or on a read error.
std::size_t read_body(const Body& body, std::uint64_t offset, std::vector<char>& buf, std::size_t want) {
  if (buf.size() < want) buf.resize(want);
  if (body.bytes) {
    // Clamping the offset keeps the unsigned subtraction from wrapping; at the end of the body it
    // yields 0.
    const std::size_t n = std::min<std::uint64_t>(want, body.bytes->size() - std::min(offset, body.size));
    std::memcpy(buf.data(), body.bytes->data() + offset, n);
    return n;
  }
  if (!body.fd) return 0;
  // pread takes its own offset, so responses sharing a descriptor do not disturb each other's
  // position.
  const ssize_t n = ::pread(body.fd->get(), buf.data(), want, static_cast<off_t>(offset));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

RequestTarget split_target(std::string_view target, std::string_view host_header) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) != scheme) continue;
    const std::size_t slash = target.find('/', scheme.size());
    const std::string_view authority =
        target.substr(scheme.size(), slash == std::string_view::npos ? std::string_view::npos : slash - scheme.size());
    return {std::string(authority), slash == std::string_view::npos ? "/" : std::string(target.substr(slash)), true};
  }
  return {std::string(host_header), std::string(target), false};
}

std::string_view without_port(std::string_view authority) { return authority.substr(0, authority.find(':')); }

Body Body::text(std::string data) {
  Body body;
  // The size must be read before the string is moved away. Copies of the Body then share that one
  // string.
  body.size = data.size();
  body.bytes = std::make_shared<const std::string>(std::move(data));
  return body;
}

Result<Body> Body::file(const fs::path& path) {
  DM_TRY_ASSIGN(UniqueFd opened, open_regular_file(path));
  struct stat st {};
  // Asking the open descriptor, not the path, ties the size to the file that will be read, even if
  // the path is replaced meanwhile.
  if (::fstat(opened.get(), &st) != 0) return tl::unexpected(errno_error("Cannot stat", path.string(), errno));
  Body body;
  body.size = static_cast<std::uint64_t>(st.st_size);
  body.fd = std::make_shared<const UniqueFd>(std::move(opened));
  return body;
}

Answer not_found_answer() { return Answer{404, {}, Body::text("not found\n"), "text/plain", {}}; }

Answer file_answer(const fs::path& root, std::string_view path) {
  // The request path begins with '/': it is taken relative to the root.
  const std::optional<fs::path> inside = path_inside(root, fs::path(path).relative_path().string());
  // A path outside the root and a file that cannot be opened end in the same 404.
  Result<Body> body = inside ? Body::file(*inside) : fail("outside the root");
  if (!body) return not_found_answer();
  Answer answer;
  answer.body = std::move(*body);
  return answer;
}

struct LoopbackServer::Impl {
  Handler handler;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::vector<ServedRequest> log;

  // The log only grows, so the returned index stays valid, while a reference could dangle once the
  // vector reallocates.
  std::size_t record(ServedRequest request) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(request));
    return log.size() - 1;
  }

  void set_status(std::size_t index, int status) {
    std::lock_guard lock(mutex);
    log[index].status = status;
  }

  void count_sent(std::size_t index, std::size_t bytes) {
    std::lock_guard lock(mutex);
    log[index].bytes_sent += bytes;
  }

  void uncount_sent(std::size_t index, std::size_t bytes) {
    std::lock_guard lock(mutex);
    log[index].bytes_sent -= bytes;
  }

  // Blocks until the server stops: a stalled peer as the client sees it.
  void hold() {
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [this] { return released; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Ranges are applied here, the same way for every body; the library must not slice again.
    const_cast<httplib::Request&>(req).ranges.clear();
    RequestTarget target = split_target(req.path, req.get_header_value("Host"));
    const ServedRequest request{
        std::move(target.host), std::move(target.path), req.get_header_value("Range"), target.proxy_form, 0, 0};
    // Logged before the handler runs, so a request that stalls is already visible in requests(),
    // with status 0.
    const std::size_t index = record(request);
    Answer answer = handler(request);
    if (answer.delivery.stall_before_headers) {
      // Returns only after stop has begun, so the 503 is not sent while the server is in normal
      // use.
      hold();
      res.status = 503;
      set_status(index, res.status);
      return;
    }
    const Slice slice = apply_range(answer, request.range);
    res.status = answer.status;
    set_status(index, answer.status);
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    send_body(res, std::move(answer), slice, index);
  }

  // What one response needs between pieces. The buffer is kept to avoid a new allocation per
  // piece.
  struct Stream {
    Body body;
    Slice slice;
    Delivery delivery;
    std::size_t index;  // of the request in the log
    std::vector<char> buf;
  };

  void send_body(httplib::Response& res, Answer answer, Slice slice, std::size_t index) {
    // Empty bodies and 416 answers end here without reaching write_piece, so cut_after and
    // stall_after do not act on them.
    if (slice.length == 0) {
      res.set_content("", answer.content_type);
      return;
    }
    // The provider runs after this function has returned and is stored in a copyable
    // std::function, hence shared ownership.
    auto stream = std::make_shared<Stream>(Stream{std::move(answer.body), slice, answer.delivery, index, {}});
    res.set_content_provider(static_cast<std::size_t>(slice.length), answer.content_type,
                             [this, stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return write_piece(*stream, offset, length, sink);
                             });
  }

  // One piece of a body; false ends the response (dropping the connection when it is short).
  bool write_piece(Stream& stream, std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    const Delivery& delivery = stream.delivery;
    const std::uint64_t limit = std::min(
        {stream.slice.length, delivery.cut_after.value_or(kUnlimited), delivery.stall_after.value_or(kUnlimited)});
    if (offset >= limit) {
      if (delivery.stall_after) hold();
      return false;
    }
    const std::size_t chunk = delivery.bytes_per_second != 0 ? kPacedChunk : kChunk;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({length, chunk, limit - offset}));
    const std::size_t n = read_body(stream.body, stream.slice.start + offset, stream.buf, want);
    if (n == 0) return false;
    // Counted before the write: a client that has the bytes may read the log at once.
    count_sent(stream.index, n);
    if (!sink.write(stream.buf.data(), n)) {
      uncount_sent(stream.index, n);
      return false;
    }
    if (delivery.bytes_per_second != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(n * std::uint64_t{1'000'000} / delivery.bytes_per_second));
    return true;
  }
};

namespace {

// Ends the connections this process accepted on `port`: a client keeps its idle connections for
// its next request, and the server would otherwise wait out its keep-alive time on each before
// it can stop. shutdown, not close: the connection's thread still owns the descriptor.
void shut_down_accepted(int port) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
      continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->server = std::make_unique<httplib::SSLServer>(tls->cert, tls->key);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  // One pattern takes all paths, leaving the routing to the handler. The raw pointer holds because
  // the destructor stops the server before Impl goes away.
  impl_->server->Get(
      ".*", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
}

LoopbackServer::~LoopbackServer() { stop(); }

Result<int> LoopbackServer::start(int port) {
  httplib::Server& server = *impl_->server;
  // Port 0 lets the system pick a free port, and the result tells the caller which one it got.
  if (port == 0) {
    port_ = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) return fail(fmt::format("Failed to listen on 127.0.0.1:{}", port));
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() only ends a listen loop that is already running; a server stopped right after it
  // started would otherwise leave its thread waiting in accept forever.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void LoopbackServer::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
  impl_->server->stop();
  shut_down_accepted(port_);
  impl_->thread.join();
}

std::string LoopbackServer::proxy_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<ServedRequest> LoopbackServer::requests() const {
  // Returns a copy taken under the lock, so it can be read while requests are still being served.
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

}  // namespace dm::tools
