/*
 * Converts release manifests between JSON text and records, and answers two questions about them:
 * how far a rollout has got, and which package fits this platform. The field tables gathered in
 * manifest_format drive both reading and writing, so a key is described in one place for both
 * directions. Text is checked by check_rollout after it is read, also when it arrives through
 * read_local_manifest, while write_manifest writes a record as it stands. The table is the only
 * lasting state, built once on first use.
 */
#include "manifest/manifest.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "install/layout.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

using json::Presence;

// Url, digest and size are optional here so that one incomplete entry does not make the whole
// manifest unreadable. Their absence matters only once find_platform_package looks at the entry.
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

json::RecordFormat<RolloutPhase> rollout_phase_format() {
  return {"struct RolloutPhase",
          {
              json::number("after_hours", &RolloutPhase::after_hours),
              json::number("percent", &RolloutPhase::percent),
          }};
}

json::RecordFormat<Rollout> rollout_format() {
  return {"struct Rollout",
          {
              json::records("phases", &Rollout::phases, rollout_phase_format()),
              json::optional_number("paused_percent", &Rollout::paused_percent),
          }};
}

// Built once, on the first call, and shared by reference afterwards; C++ makes that initialization
// thread-safe. The order of the entries is the order of the keys in written text, so moving one
// changes the bytes that write_manifest produces.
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
          json::optional_record("rollout", &Manifest::rollout, rollout_format()),
          json::optional_text("signature", &Manifest::signature),
      }};
  return format;
}

}  // namespace

// Compares each phase with the one before it and stops at the first broken rule. With phases (0 h,
// 10%), (24 h, 50%), (24 h, 100%) the third fails, because 24 <= 24.
Status check_rollout(const Rollout& rollout) {
  if (rollout.phases.empty()) return fail("it has no phases");
  // Null during the first phase, which has no predecessor to be compared with. Later it points
  // into rollout.phases, which does not change during the loop.
  const RolloutPhase* before = nullptr;
  for (const RolloutPhase& phase : rollout.phases) {
    if (phase.percent > 100) return fail(fmt::format("percent {} is more than 100", phase.percent));
    if (before && phase.after_hours <= before->after_hours)
      return fail(fmt::format("phase at hour {} does not come after hour {}", phase.after_hours, before->after_hours));
    // Equal percentages pass: a phase may repeat the share before it but not lower it.
    if (before && phase.percent < before->percent)
      return fail(fmt::format("percent {} at hour {} is less than the {} before it", phase.percent, phase.after_hours,
                              before->percent));
    before = &phase;
  }
  // Checked apart from the phases, so a pause may lie below or above any of them. Zero is
  // accepted, and rollout_percent then returns 0.
  if (rollout.paused_percent && *rollout.paused_percent > 100)
    return fail(fmt::format("paused percent {} is more than 100", *rollout.paused_percent));
  return {};
}

// With phases (0 h, 10%), (24 h, 50%), (72 h, 100%) and a release published 30 hours ago, percent
// starts at 10, is set to 10 again, then to 50, and the 72-hour phase is passed over: the result
// is 50.
std::uint32_t rollout_percent(const Rollout& rollout, std::string_view published_at, Timestamp now) {
  if (rollout.paused_percent) return *rollout.paused_percent;
  // The 100 applies only to a rollout without phases, which parse_manifest refuses, so it takes a
  // record built in code to get here.
  std::uint32_t percent = rollout.phases.empty() ? 100 : rollout.phases.front().percent;
  const Result<Timestamp> published = parse_rfc3339(published_at);
  if (!published || now < *published) return percent;
  // Whole hours, rounded down: 23 hours 59 minutes count as 23, so a phase at hour 24 begins only
  // when the full 24 have passed. The return above keeps this from being negative.
  const auto elapsed = std::chrono::duration_cast<std::chrono::hours>(now - *published).count();
  // The last match wins, which is the latest phase begun only because the hours increase; unsorted
  // phases would give a wrong share.
  for (const RolloutPhase& phase : rollout.phases) {
    if (phase.after_hours <= elapsed) percent = phase.percent;
  }
  return percent;
}

// The rollout rules compare phases with each other, which the per-field table does not express, so
// they are checked once the record is complete.
Result<Manifest> parse_manifest(std::string_view json_text) {
  DM_TRY_ASSIGN(Manifest manifest, json::read_document(json_text, manifest_format()));
  if (manifest.rollout) {
    if (Status ok = check_rollout(*manifest.rollout); !ok) return fail("Invalid rollout", std::move(ok.error()));
  }
  return manifest;
}

std::string write_manifest(const Manifest& manifest) { return json::write_record(manifest_format(), manifest); }

Result<std::optional<Manifest>> read_local_manifest(const fs::path& install_dir) {
  const fs::path path = install_dir / kManifestFileName;
  std::error_code ec;
  // A missing file gives false with ec clear, while a failed lookup, such as a directory that may
  // not be searched, sets ec. Testing ec first keeps an access error from passing for an install
  // without a manifest.
  const bool exists = fs::exists(path, ec);
  if (ec) return tl::unexpected(fs_error("Cannot access", path.string(), ec));
  if (!exists) return std::optional<Manifest>{};
  DM_TRY_ASSIGN(const std::string text, json::read_utf8_file(path));
  DM_TRY_ASSIGN(Manifest manifest, parse_manifest(text));
  return std::optional<Manifest>(std::move(manifest));
}

std::string local_version(const std::optional<Manifest>& local) { return local ? local->version : "0.0.0"; }

// Given three entries for this platform, one without a url, one with a url but no sha256 and one
// complete, the first is skipped and the second ends the search with an error.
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

// Tells packages apart by substrings of the whole url, directories included and case-sensitive, so
// "duskmere-1.zip" matches and "duskmere-dmeditor-1.zip" does not. Digest and size are not looked
// at, so a match does not promise that find_platform_package succeeds.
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
