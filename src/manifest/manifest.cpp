// Placeholder until this module is written.
#include "manifest/manifest.hpp"

namespace dm {
Result<Manifest> parse_manifest(std::string_view) { return fail("not implemented: parse_manifest"); }
std::string write_manifest(const Manifest&) { return {}; }
Result<std::optional<Manifest>> read_local_manifest(const std::filesystem::path&) { return fail("not implemented: read_local_manifest"); }
std::string local_version(const std::optional<Manifest>& local) { return local ? local->version : "0.0.0"; }
Result<PackageChoice> select_platform_package(const Manifest&) { return fail("not implemented: select_platform_package"); }
bool is_player_package(const FileInfo&) { return false; }
bool has_player_package(const Manifest&) { return false; }
}
