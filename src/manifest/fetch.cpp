// Placeholder until this module is written.
#include "manifest/fetch.hpp"

namespace dm {
Result<Manifest> fetch_manifest(std::string_view, const HttpOptions&) { return fail("not implemented: fetch_manifest"); }
}
