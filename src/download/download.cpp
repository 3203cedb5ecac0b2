// Placeholder until this module is written.
#include "download/download.hpp"

namespace dm {
HttpOptions& default_http_options() { static HttpOptions options; return options; }
std::filesystem::path download_meta_path(const std::filesystem::path& dest) { return dest; }
std::optional<DownloadMeta> read_download_meta(const std::filesystem::path&) { return std::nullopt; }
Status write_download_meta(const std::filesystem::path&, const DownloadMeta&) { return fail("not implemented: write_download_meta"); }
void remove_download_meta(const std::filesystem::path&) {}
Status download_file(std::string_view, const std::filesystem::path&, std::string_view, std::uint64_t, const ProgressFn&, const HttpOptions&) { return fail("not implemented: download_file"); }
Status verify_file_sha256(const std::filesystem::path&, std::string_view) { return fail("not implemented: verify_file_sha256"); }
}
