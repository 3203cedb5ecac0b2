#pragma once
// Fetching a release manifest over HTTP and parsing it (signatures are checked in channels.hpp).

#include <string_view>

#include "download/http.hpp"
#include "manifest/manifest.hpp"

namespace dm {

// GET the manifest and parse it. Errors: "HTTP request failed", "Failed to read response body"
// (10 MiB limit, transport failure, invalid UTF-8, a Content-Encoding other than identity, which
// is never decoded) or "Failed to parse manifest JSON", each over its cause.
Result<Manifest> fetch_manifest(std::string_view url, const HttpOptions& options);

}  // namespace dm
