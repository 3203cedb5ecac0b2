#pragma once
// The HTTP(S) client on libcurl: one easy handle per call, proxies from the environment,
// redirects followed (at most 10; from an https URL only to https URLs), statuses of 400 and above
// reported as a failed request.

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
  // A transfer that brings fewer than stall_min_bytes_per_second on average over any stall_time
  // (waiting for the response included) is aborted as timed out.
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

// Called once when the final response begins (before its first body byte, or at its end when it
// has no body), with its status code, which is below 400.
using HttpResponseFn = std::function<Status(long status)>;
// Called with each piece of the body as it arrives, in order (pieces are of any size).
using HttpBodyFn = std::function<Status(std::span<const char> data)>;

// Performs the request, streaming the body to on_body. An error returned by a callback aborts the
// transfer and comes back with stage kCallback.
tl::expected<void, HttpFailure> http_get(const HttpRequest& request, const HttpOptions& options,
                                         const HttpResponseFn& on_response, const HttpBodyFn& on_body);

}  // namespace dm
