#pragma once
// The HTTP(S) client on libcurl: one easy handle per call, proxies from the environment,
// redirects followed (at most 10), statuses of 400 and above reported as a failed request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dm {

struct HttpOptions {
  // Extra CA bundle trusted besides the system store. Set only by tests; never from the command line.
  std::string extra_ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that stays below stall_min_bytes_per_second for stall_time is aborted as timed out.
  std::chrono::milliseconds stall_time{std::chrono::seconds(60)};
  long stall_min_bytes_per_second = 16;
};

// Options every call starts from unless it is given its own (tests point this at their CA).
HttpOptions& default_http_options();

}  // namespace dm
