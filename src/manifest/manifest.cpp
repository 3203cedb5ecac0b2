#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "install/layout.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

using json::Presence;

json::RecordFormat<FileInfo> file_info_format() {
  return {"struct FileInfo",
          {
              json::text("platform", &FileInfo::platform),
              json::flag("available", &FileInfo::available, Presence::Optional),
              json::optional_text("url", &FileInfo::url),
              json::optional_text("sha256", &FileInfo::sha256),
              json::optional_number("size_bytes", &FileInfo::size_bytes),
          }};
}

// `from_key` names what a delta starts from: "from_version" or "from_sha256".
json::RecordFormat<DeltaInfo> delta_info_format(std::string_view from_key) {
  return {"struct DeltaInfo",
          {
              json::text(from_key, &DeltaInfo::from),
              json::text("url", &DeltaInfo::url),
              json::text("sha256", &DeltaInfo::sha256),
              json::number("size_bytes", &DeltaInfo::size_bytes),
          }};
}

json::RecordFormat<FileListInfo> file_list_info_format() {
  return {"struct FileListInfo",
          {
              json::text("url", &FileListInfo::url),
              json::text("sha256", &FileListInfo::sha256),
              json::number("size_bytes", &FileListInfo::size_bytes),
          }};
}

const json::RecordFormat<Manifest>& manifest_format() {
  static const json::RecordFormat<Manifest> format{
      "struct Manifest",
      {
          json::text("version", &Manifest::version),
          json::text("channel", &Manifest::channel),
          json::number("build_number", &Manifest::build_number),
          json::text("published_at", &Manifest::published_at),
          json::records("files", &Manifest::files, file_info_format()),
          json::optional_text("asset_url", &Manifest::asset_url),
          json::optional_text("asset_sha256", &Manifest::asset_sha256),
          json::optional_number("asset_size_bytes", &Manifest::asset_size_bytes),
          json::records("deltas", &Manifest::deltas, delta_info_format("from_version"), Presence::Optional),
          json::records("asset_deltas", &Manifest::asset_deltas, delta_info_format("from_sha256"), Presence::Optional),
          json::optional_record("file_list", &Manifest::file_list, file_list_info_format()),
          json::optional_text("content_store", &Manifest::content_store),
          json::optional_text("signature", &Manifest::signature),
      }};
  return format;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view json_text) {
  return json::read_document(json_text, manifest_format());
}

std::string write_manifest(const Manifest& manifest) { return json::write_record(manifest_format(), manifest); }

Result<std::optional<Manifest>> read_local_manifest(const fs::path& install_dir) {
  const fs::path path = install_dir / kManifestFileName;
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) return tl::unexpected(fs_error("Cannot access", path.string(), ec));
  if (!exists) return std::optional<Manifest>{};
  DM_TRY_ASSIGN(const std::string text, json::read_utf8_file(path));
  DM_TRY_ASSIGN(Manifest manifest, parse_manifest(text));
  return std::optional<Manifest>(std::move(manifest));
}

std::string local_version(const std::optional<Manifest>& local) { return local ? local->version : "0.0.0"; }

Result<std::optional<PackageChoice>> find_platform_package(const Manifest& manifest) {
  for (const FileInfo& entry : manifest.files) {
    if (entry.platform != kPlatformKey || !entry.available || !entry.url) continue;
    // The first usable entry is the package; a later complete one is deliberately not tried.
    if (!entry.sha256) return fail("Missing sha256 in manifest");
    if (!entry.size_bytes) return fail("Missing size_bytes in manifest");
    return PackageChoice{*entry.url, *entry.sha256, *entry.size_bytes};
  }
  return std::nullopt;
}

Result<PackageChoice> select_platform_package(const Manifest& manifest) {
  DM_TRY_ASSIGN(const std::optional<PackageChoice> found, find_platform_package(manifest));
  if (!found) return fail(fmt::format("No package available for platform: {}", kPlatformKey));
  return *found;
}

bool is_player_package(const FileInfo& entry) {
  if (entry.platform != kPlatformKey || !entry.available || !entry.url) return false;
  const std::string& url = *entry.url;
  return url.find("duskmere-") != std::string::npos && url.find("dmeditor") == std::string::npos &&
         url.find("gm") == std::string::npos;
}

bool has_player_package(const Manifest& manifest) {
  for (const FileInfo& entry : manifest.files) {
    if (is_player_package(entry)) return true;
  }
  return false;
}

}  // namespace dm
