#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/build_info.hpp"
#include "download/easy_transfer.hpp"
#include "download/http.hpp"

namespace dm {
namespace {

// Larger receive buffers mean fewer system calls on fast links; libcurl still hands the body
// over in pieces of its own size.
constexpr long kReceiveBufferSize = 512 * 1024;
constexpr long kMaxRedirects = 10;

Error curl_error(CURLcode code, std::string_view details) {
  std::string text = curl_easy_strerror(code);
  if (!details.empty()) text += fmt::format(": {}", details);
  return Error{std::move(text), {}};
}

// What a proxy answering 407 (to CONNECT or to a request) means to the player.
constexpr std::string_view kProxyAuthentication =
    "The proxy asks for authentication: give a user name and password it accepts in the proxy variable "
    "(http://user:password@proxy:port)";

// libcurl names the proxy setting as given in some errors ("Unsupported proxy scheme for '...'"):
// its "user:password@" is shown as "user:***@".
std::string hide_proxy_password(std::string_view text, std::string_view proxy) {
  const std::size_t scheme_end = proxy.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::string_view authority = proxy.substr(start, proxy.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::string_view userinfo = authority.substr(0, at + 1);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  const std::string hidden = fmt::format("{}:***@", userinfo.substr(0, colon));
  std::string out(text);
  for (std::size_t pos = out.find(userinfo); pos != std::string::npos; pos = out.find(userinfo, pos + hidden.size()))
    out.replace(pos, userinfo.size(), hidden);
  return out;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

Error status_error(long status, std::string_view url) {
  const std::string_view kind = status < 500 ? "client error" : "server error";
  const std::string_view reason = reason_phrase(status);
  const std::string code = reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
  return Error{fmt::format("HTTP status {} ({}) for url ({})", kind, code, url), {}};
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// An https request follows only https redirects: one plain-text leg would let anyone on the path
// choose the answer (a manifest chooses the package). Plain http is for local test hosts anyway.
const char* redirect_protocols(std::string_view url) {
  return starts_with_ignore_case(url, "https://") ? "https" : "http,https";
}

std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

// What one transfer has reached. libcurl pushes headers and body into the callbacks below; the
// point where the final response begins separates "the request failed" from "the body failed".
struct EasyState {
  CURL* handle = nullptr;
  const HttpResponseFn* on_response = nullptr;
  const HttpBodyFn* on_body = nullptr;
  bool began = false;
  bool has_location = false;     // the response being received carries a Location header
  std::string location;          // its value, to name a redirect that is refused
  std::string content_encoding;  // its Content-Encoding header
  std::optional<HttpFailure> failure;
  StallCheck stall;
  bool stall_from_request = false;  // the stall clock waits for the request to go out
  bool request_sent = false;
  bool timed_out = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;

  bool begin() {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      char* url = nullptr;
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
      Error error = status_error(status, url != nullptr ? url : "");
      if (status == 407) error = std::move(error).context(std::string(kProxyAuthentication));
      failure = HttpFailure{HttpStage::kRequest, std::move(error)};
      return false;
    }
    began = true;
    if (auto ok = (*on_response)(HttpResponse{status, content_encoding}); !ok) {
      failure = HttpFailure{HttpStage::kCallback, std::move(ok.error())};
      return false;
    }
    return true;
  }

  // Called at the blank line ending each response's headers. Informational answers and redirects
  // that libcurl is about to follow are not the final response.
  bool end_of_headers() {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || status / 100 == 1 || (status / 100 == 3 && has_location)) return true;
    return begin();
  }
};

namespace {

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<EasyState*>(user);
  const std::string_view line(data, size * count);
  if (transfer.began) return line.size();
  if (starts_with_ignore_case(line, "HTTP/")) {
    transfer.has_location = false;
    transfer.content_encoding.clear();
  }
  if (starts_with_ignore_case(line, "location:")) {
    transfer.has_location = true;
    transfer.location = trimmed(line.substr(std::string_view("location:").size()));
  }
  if (starts_with_ignore_case(line, "content-encoding:"))
    transfer.content_encoding = trimmed(line.substr(std::string_view("content-encoding:").size()));
  if ((line == "\r\n" || line == "\n") && !transfer.end_of_headers()) return 0;
  return line.size();
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<EasyState*>(user);
  const std::size_t length = size * count;
  if (!transfer.began && !transfer.begin()) return 0;
  if (auto ok = (*transfer.on_body)(std::span<const char>(data, length)); !ok) {
    transfer.failure = HttpFailure{HttpStage::kCallback, std::move(ok.error())};
    return 0;
  }
  return length;
}

// libcurl's own low-speed check averages over several seconds, so a transfer that stalls after a
// burst is caught late; StallCheck reacts one stall_time after the count last grew enough.
int progress_callback(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<EasyState*>(user);
  if (transfer.cancel != nullptr && transfer.cancel->load()) {
    transfer.cancelled = true;
    return 1;
  }
  if (transfer.stall_from_request && !transfer.request_sent) return 0;
  if (transfer.stall.stalled(std::chrono::steady_clock::now(),
                             static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)))) {
    transfer.timed_out = true;
    return 1;
  }
  return 0;
}

int request_sent_callback(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<EasyState*>(user);
  transfer.request_sent = true;
  transfer.stall.mark_time = std::chrono::steady_clock::now();
  transfer.stall.mark_bytes = 0;
  return CURL_PREREQFUNC_OK;
}

Error timeout_error(const HttpOptions& options) {
  return Error{fmt::format("Timeout was reached: fewer than {} bytes per second arrived for {} ms",
                           options.stall_min_bytes_per_second, options.stall_time.count()),
               {}};
}

StallCheck stall_check_from_now(const HttpOptions& options) {
  const std::int64_t min_bytes = std::int64_t{options.stall_min_bytes_per_second} * options.stall_time.count() / 1000;
  return StallCheck{options.stall_time, static_cast<std::uint64_t>(std::max<std::int64_t>(min_bytes, 0)),
                    std::chrono::steady_clock::now(), 0};
}

// Failures of the path rather than of the answer: the same request may get through next time.
bool transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Collects the first failing curl_easy_setopt so configuration reads as a flat list.
class Configurer {
 public:
  explicit Configurer(CURL* handle) : handle_(handle) {}

  template <typename T>
  void set(CURLoption option, std::string_view name, T value) {
    if (!status_) return;
    if (const CURLcode code = curl_easy_setopt(handle_, option, value); code != CURLE_OK)
      status_ = fail(fmt::format("Failed to set {}: {}", name, curl_easy_strerror(code)));
  }
  Status status() const { return status_; }

 private:
  CURL* handle_;
  Status status_;
};

// The system store plus the extra file, as one in-memory bundle. A CA blob replaces libcurl's
// default bundle file, so the default bundle's contents go into the blob too.
Result<std::string> ca_bundle_with(CURL* handle, const std::string& extra_ca_file) {
  auto extra = read_whole_file(extra_ca_file);
  if (!extra) return fail(fmt::format("Failed to read CA file {}", extra_ca_file));
  std::string bundle;
  char* default_bundle = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &default_bundle) == CURLE_OK && default_bundle != nullptr) {
    if (auto system = read_whole_file(default_bundle)) bundle = std::move(*system) + "\n";
  }
  return bundle + *extra;
}

Status configure_tls(Configurer& config, CURL* handle, const HttpOptions& options) {
  config.set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
  config.set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  if (options.extra_ca_file.empty()) return config.status();
  DM_TRY_ASSIGN(std::string bundle, ca_bundle_with(handle, options.extra_ca_file));
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
  config.set(CURLOPT_CAINFO_BLOB, "CURLOPT_CAINFO_BLOB", &blob);
  return config.status();
}

// A connection outlives its request (the share keeps it for the next one), so it must not be
// inherited by the client or any other program started later; libcurl opens sockets inheritable.
int keep_socket_private(void*, curl_socket_t socket, curlsocktype) {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

// What holds for every request made on the handle.
Status configure_handle(CURL* handle, const HttpOptions& options, CURLSH* share, char* error_buffer, EasyState* state) {
  Configurer config(handle);
  if (share != nullptr) config.set(CURLOPT_SHARE, "CURLOPT_SHARE", share);
  config.set(CURLOPT_SOCKOPTFUNCTION, "CURLOPT_SOCKOPTFUNCTION", &keep_socket_private);
  config.set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", error_buffer);
  config.set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  config.set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
  config.set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
  config.set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", kMaxRedirects);
  config.set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT",
             fmt::format("{}/{}", build::kProgramName, build::kPackageVersion).c_str());
  config.set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kReceiveBufferSize);
  config.set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS",
             static_cast<long>(options.connect_timeout.count()));
  config.set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
  config.set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &progress_callback);
  config.set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", static_cast<void*>(state));
  config.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);
  config.set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &header_callback);
  config.set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", static_cast<void*>(state));
  config.set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &write_callback);
  config.set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(state));
  if (!config.status()) return config.status();
  return configure_tls(config, handle, options);
}

// What depends on the URL: the redirects it may follow and the proxy that reaches it.
Status configure_request(CURL* handle, const std::string& url, const ProxySettings& proxy, curl_slist* headers) {
  Configurer config(handle);
  config.set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
  config.set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", redirect_protocols(url));
  // Setting the proxy explicitly (even to "") stops libcurl from reading the variables itself,
  // so the rules of proxy_settings_for are the only ones in force.
  config.set(CURLOPT_PROXY, "CURLOPT_PROXY", proxy.proxy.c_str());
  config.set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", proxy.no_proxy.c_str());
  config.set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers);
  return config.status();
}

}  // namespace

// The requests of one run go to the same hosts one after another (the manifest, the file list,
// the objects): sharing connections, TLS sessions and name look-ups between the handles of the
// process spares each later request a TCP and TLS handshake. libcurl only reuses a connection
// whose proxy and TLS settings match the new request's. Requests are made by one thread at a
// time (the window's worker or the main thread), but the locks keep any overlap safe.
class CurlShare {
 public:
  CurlShare() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(this));
    for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
      curl_share_setopt(share_, CURLSHOPT_SHARE, data);
  }
  // Closes the connections kept; the last handle using the share is gone by then.
  ~CurlShare() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

namespace {

// The share new handles join. After a transfer failed in a way a retry may mend (a stall, a cut
// connection) the next handles get a new one: an HTTP/2 connection outlives a stream that was
// given up on, and the retry must not wait on the same dead connection; the old share closes its
// connections once its last handle is gone. The holder itself is never freed, since a handle may
// still be in use while static objects go away at exit.
struct CurrentShare {
  std::mutex mutex;
  std::shared_ptr<CurlShare> share;
};

CurrentShare& current() {
  static CurrentShare* const holder = new CurrentShare();
  return *holder;
}

std::shared_ptr<CurlShare> current_share() {
  CurrentShare& holder = current();
  std::lock_guard lock(holder.mutex);
  if (holder.share == nullptr) holder.share = std::make_shared<CurlShare>();
  return holder.share;
}

void retire_share(const std::shared_ptr<CurlShare>& share) {
  CurrentShare& holder = current();
  std::lock_guard lock(holder.mutex);
  if (holder.share == share) holder.share.reset();
}

}  // namespace

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ProxySettings proxy_settings_for(std::string_view url, const EnvLookup& env) {
  ProxySettings settings;
  std::optional<std::string> proxy;
  if (starts_with_ignore_case(url, "https://")) proxy = first_set(env, {"https_proxy", "HTTPS_PROXY"});
  if (starts_with_ignore_case(url, "http://")) proxy = first_set(env, {"http_proxy", "HTTP_PROXY"});
  if (!proxy) proxy = first_set(env, {"all_proxy", "ALL_PROXY"});
  if (proxy) settings.proxy = std::move(*proxy);
  settings.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"}).value_or("");
  return settings;
}

ProxySettings proxy_settings_for(std::string_view url) {
  return proxy_settings_for(url, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

EasyTransfer::EasyTransfer(const HttpOptions& options) : options_(options), state_(std::make_unique<EasyState>()) {}

EasyTransfer::~EasyTransfer() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  curl_slist_free_all(headers_);
}

tl::expected<std::unique_ptr<EasyTransfer>, Error> EasyTransfer::create(const HttpOptions& options) {
  init_curl_once();
  std::unique_ptr<EasyTransfer> transfer(new EasyTransfer(options));
  transfer->handle_ = curl_easy_init();
  if (transfer->handle_ == nullptr) return tl::unexpected(Error{"Failed to create an HTTP client", {}});
  transfer->state_->handle = transfer->handle_;
  transfer->state_->cancel = transfer->options_.cancel.get();
  transfer->share_ = current_share();
  DM_TRY(configure_handle(transfer->handle_, transfer->options_, transfer->share_->get(),
                          transfer->error_buffer_.data(), transfer->state_.get()));
  return transfer;
}

Status EasyTransfer::prepare(const HttpRequest& request, const HttpResponseFn& on_response, const HttpBodyFn& on_body) {
  EasyState& state = *state_;
  state = EasyState{};
  state.handle = handle_;
  state.cancel = options_.cancel.get();
  state.on_response = &on_response;
  state.on_body = &on_body;
  state.stall = stall_check_from_now(options_);
  state.stall_from_request = stall_from_request_;
  error_buffer_[0] = '\0';
  worth_retrying_ = false;
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  if (request.range_start) {
    headers_ = curl_slist_append(nullptr, fmt::format("Range: bytes={}-", *request.range_start).c_str());
    if (headers_ == nullptr) return fail("Failed to build the request headers");
  }
  url_ = request.url;
  const ProxySettings proxy = proxy_settings_for(url_);
  proxy_ = proxy.proxy;
  return configure_request(handle_, url_, proxy, headers_);
}

Status EasyTransfer::time_stalls_from_request() {
  Configurer config(handle_);
  config.set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", &request_sent_callback);
  config.set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", static_cast<void*>(state_.get()));
  stall_from_request_ = true;
  return config.status();
}

tl::expected<void, HttpFailure> EasyTransfer::finish(CURLcode code) {
  EasyState& state = *state_;
  worth_retrying_ = false;
  if (state.failure) return tl::unexpected(std::move(*state.failure));
  if (code != CURLE_OK) {
    const HttpStage stage = state.began ? HttpStage::kBody : HttpStage::kRequest;
    Error error = state.timed_out   ? timeout_error(options_)
                  : state.cancelled ? Error{"Transfer cancelled", {}}
                                    : curl_error(code, hide_proxy_password(error_buffer_.data(), proxy_));
    long connect_status = 0;
    curl_easy_getinfo(handle_, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (connect_status == 407) error = std::move(error).context(std::string(kProxyAuthentication));
    // libcurl names only the scheme it refused; the user needs to know a redirect was refused.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && !state.began && !state.location.empty())
      error = std::move(error).context(
          fmt::format("Redirect to {} refused: only https is followed from {}", state.location, url_));
    worth_retrying_ = state.timed_out || (!state.cancelled && connect_status == 0 && transient(code));
    if (worth_retrying_) retire_share(share_);
    return tl::unexpected(HttpFailure{stage, std::move(error)});
  }
  // A response without body bytes (and, with some servers, without a header callback) begins here.
  if (!state.began && !state.begin()) return tl::unexpected(std::move(*state.failure));
  return {};
}

tl::expected<void, HttpFailure> http_get(const HttpRequest& request, const HttpOptions& options,
                                         const HttpResponseFn& on_response, const HttpBodyFn& on_body) {
  const auto request_failure = [](Error error) {
    return tl::unexpected(HttpFailure{HttpStage::kRequest, std::move(error)});
  };
  auto transfer = EasyTransfer::create(options);
  if (!transfer) return request_failure(std::move(transfer.error()));
  if (auto ok = (*transfer)->prepare(request, on_response, on_body); !ok) return request_failure(std::move(ok.error()));
  return (*transfer)->finish(curl_easy_perform((*transfer)->handle()));
}

}  // namespace dm
