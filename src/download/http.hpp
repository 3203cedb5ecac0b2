#pragma once
// The HTTP(S) client on libcurl: one easy handle per call, proxies from the environment (with
// credentials in the proxy URL; they never appear in an error), redirects followed (at most 10;
// from an https URL only to https URLs), statuses of 400 and above reported as a failed request.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dm {

struct HttpOptions {
  // Extra CA bundle trusted besides the system store. Set only by tests; never from the command line.
  std::string extra_ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer whose byte count has not grown by stall_min_bytes_per_second * stall_time for one
  // whole stall_time (waiting for the response included) is aborted as timed out (StallCheck).
  std::chrono::milliseconds stall_time{std::chrono::seconds(60)};
  long stall_min_bytes_per_second = 16;
  // When set and it becomes true, the transfer is abandoned at once ("Transfer cancelled"); the
  // bytes already written stay for a resume.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// The proxy settings a request to url uses, read from the environment on every call.
// Proxy: the scheme's own variable (https_proxy/HTTPS_PROXY for https, http_proxy/HTTP_PROXY for
// http), else all_proxy/ALL_PROXY. When both spellings of a variable are set, the lower-case one
// wins, as most HTTP tools on these systems do. An empty value counts as unset.
struct ProxySettings {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // no_proxy/NO_PROXY as given (comma-separated hosts, or "*")
};
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
ProxySettings proxy_settings_for(std::string_view url, const EnvLookup& env);
ProxySettings proxy_settings_for(std::string_view url);  // from the process environment

// One GET request. range_start adds "Range: bytes={}-".
struct HttpRequest {
  std::string url;
  std::optional<std::uint64_t> range_start;
};

// Where a request ended, so each caller can name the failure in its own words.
enum class HttpStage {
  kRequest,   // no final response: transport, TLS, redirects exhausted, status >= 400
  kBody,      // the final response began, then its body stream failed (or stalled)
  kCallback,  // a callback below returned an error; it is passed back unchanged
};

struct HttpFailure {
  HttpStage stage;
  Error error;
};

// The final response as it begins.
struct HttpResponse {
  long status = 0;               // below 400
  std::string content_encoding;  // its Content-Encoding header as sent; empty when absent
};

// Called once when the final response begins (before its first body byte, or at its end when it
// has no body). Nothing asks for a content coding, and a body is never decoded.
using HttpResponseFn = std::function<Status(const HttpResponse& response)>;
// Called with each piece of the body as it arrives, in order (pieces are of any size).
using HttpBodyFn = std::function<Status(std::span<const char> data)>;

// The stall rule of a transfer: it has stalled once its byte count has not grown by `min_bytes`
// for one whole `stall_time`, measured from the moment it last did (at first, from the start).
// Fed with samples of the caller's clock and the bytes received so far; a count that drops (a
// redirect starts the body over) counts on from there.
struct StallCheck {
  using Clock = std::chrono::steady_clock;
  Clock::duration stall_time{};
  std::uint64_t min_bytes = 0;
  Clock::time_point mark_time{};  // when the count last grew by min_bytes; the start at first
  std::uint64_t mark_bytes = 0;   // the count then

  bool stalled(Clock::time_point now, std::uint64_t bytes);
};

// Performs the request, streaming the body to on_body. An error returned by a callback aborts the
// transfer and comes back with stage kCallback.
tl::expected<void, HttpFailure> http_get(const HttpRequest& request, const HttpOptions& options,
                                         const HttpResponseFn& on_response, const HttpBodyFn& on_body);

}  // namespace dm
