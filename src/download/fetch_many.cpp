// Fetching store objects one after the other over http_get: the simple form of fetch_objects, with
// its contract (bounded bodies, retries of cut transfers, bodies handed over in order).

#include "download/fetch_many.hpp"

#include <fmt/format.h>

namespace dm {
namespace {

// The body of one request, bounded by what it may hold.
tl::expected<std::string, HttpFailure> fetch_one(const ObjectRequest& request, const HttpOptions& http,
                                                 std::uint64_t& received, const FetchProgressFn& on_progress) {
  std::string body;
  auto got = http_get(
      {request.url, std::nullopt}, http, [](const HttpResponse&) -> Status { return {}; },
      [&](std::span<const char> data) -> Status {
        if (data.size() > request.max_bytes - body.size())
          return fail(fmt::format("the object is larger than {} bytes", request.max_bytes));
        body.append(data.data(), data.size());
        received += data.size();
        if (on_progress) on_progress(received);
        return {};
      });
  if (!got) return tl::unexpected(std::move(got.error()));
  return body;
}

}  // namespace

Status fetch_objects(std::span<const ObjectRequest> requests, const HttpOptions& http, const FetchManyOptions& many,
                     const ObjectBodyFn& on_body, const FetchProgressFn& on_progress) {
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    for (int attempt = 1;; ++attempt) {
      auto body = fetch_one(requests[i], http, received, on_progress);
      if (body) {
        DM_TRY(on_body(i, std::move(*body)));
        break;
      }
      // Only a body cut short is worth another try here; a refused request fails at once.
      if (body.error().stage != HttpStage::kBody || attempt >= many.attempts)
        return fail(fmt::format("Cannot download {}", requests[i].url), std::move(body.error().error));
    }
  }
  return {};
}

}  // namespace dm
