#include "manifest/fetch.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace dm {
namespace {

// The largest manifest read is one byte short of this: reaching it fails before the end is seen.
constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;

}  // namespace

Result<Manifest> fetch_manifest(std::string_view url, const HttpOptions& options) {
  std::string body;
  // The manifest is asked for without any content coding; bytes the host encoded anyway are no
  // manifest this updater can read, and saying so beats the error their bytes would cause.
  const auto on_response = [](const HttpResponse& response) -> Status {
    if (response.content_encoding.empty() || equals_ignore_ascii_case(response.content_encoding, "identity")) return {};
    return fail(fmt::format("the host sent the manifest with Content-Encoding: {}, which this updater does not request",
                            response.content_encoding));
  };
  const auto on_body = [&body](std::span<const char> data) -> Status {
    if (body.size() + data.size() >= kBodyLimit)
      return fail(fmt::format("the response body is larger than request limit: {}", kBodyLimit));
    body.append(data.data(), data.size());
    return {};
  };
  auto fetched = http_get(HttpRequest{std::string(url), std::nullopt}, options, on_response, on_body);
  if (!fetched) {
    auto& failure = fetched.error();
    if (failure.stage == HttpStage::kRequest) return fail("HTTP request failed", std::move(failure.error));
    return fail("Failed to read response body", std::move(failure.error));
  }
  if (!is_valid_utf8(body))
    return fail("Failed to read response body", Error{"stream did not contain valid UTF-8", {}});

  auto manifest = parse_manifest(body);
  if (!manifest) return fail("Failed to parse manifest JSON", std::move(manifest.error()));
  return manifest;
}

}  // namespace dm
