#pragma once
// Release manifest records, their JSON form, and the manifest logic the flows share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/rfc3339.hpp"

namespace dm {

inline constexpr std::string_view kPlatformKey = "macos-universal";

struct FileInfo {
  std::string platform;
  bool available = true;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;

  bool operator==(const FileInfo&) const = default;
};

// A delta archive that turns one earlier release into this one. `from` is the earlier release's
// version (package deltas, key "from_version") or the earlier asset bundle's SHA-256 (asset-bundle
// deltas, key "from_sha256").
struct DeltaInfo {
  std::string from;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;

  bool operator==(const DeltaInfo&) const = default;
};

// The release's file list (manifest/file_list.hpp) as hosted: a path below the channel root (take
// it through path_inside, like a package url), and the digest and size of the compressed list.
struct FileListInfo {
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;

  bool operator==(const FileListInfo&) const = default;
};

// One step of a phased rollout: from `after_hours` past the release's published_at on, `percent`
// of the installations take it.
struct RolloutPhase {
  std::uint32_t after_hours = 0;
  std::uint32_t percent = 0;

  bool operator==(const RolloutPhase&) const = default;
};

// A phased rollout. Phases: at least one, hours strictly increasing, percent from 0 to 100 and never
// decreasing. `paused_percent`, when present, holds the release at that share whatever the clock.
struct Rollout {
  std::vector<RolloutPhase> phases;
  std::optional<std::uint32_t> paused_percent;

  bool operator==(const Rollout&) const = default;
};

// What `rollout` reaches at `now`: the paused percent when paused; else the percent of the last
// phase begun `after_hours` past `published_at` (the first phase's before it begins, for a clock
// before `published_at` and for a publication time that does not parse).
std::uint32_t rollout_percent(const Rollout& rollout, std::string_view published_at, Timestamp now);

// Why a rollout is malformed (the order above); nothing when it is well formed.
Status check_rollout(const Rollout& rollout);

struct Manifest {
  std::string version;
  std::string channel;
  std::uint64_t build_number = 0;
  std::string published_at;
  std::vector<FileInfo> files;
  std::optional<std::string> asset_url;
  std::optional<std::string> asset_sha256;
  std::optional<std::uint64_t> asset_size_bytes;
  // Optional ("deltas", "asset_deltas"): written only when not empty, so a manifest without them
  // reads and writes (and signs) exactly as before; older updaters skip the keys.
  std::vector<DeltaInfo> deltas;
  std::vector<DeltaInfo> asset_deltas;
  // Optional ("file_list", "content_store"), written only when present: the list of every installed
  // path of the release, and the directory below the channel root whose files hold each file
  // content compressed (stored_file_url).
  std::optional<FileListInfo> file_list;
  std::optional<std::string> content_store;
  // Optional ("rollout"), written only when present: the release reaches installations in phases.
  std::optional<Rollout> rollout;
  std::optional<std::string> signature;

  bool operator==(const Manifest&) const = default;
  // All three asset keys present: the release has a standalone asset bundle.
  bool has_asset_bundle() const { return asset_url && asset_sha256 && asset_size_bytes; }
};

struct PackageChoice {
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// Strict: "missing field `{}`", "duplicate field `{}`", type and syntax errors with line and column.
// Unknown keys are skipped at any level; the top level must be an object (the array form is refused).
// A malformed rollout is "Invalid rollout" over check_rollout's reason.
Result<Manifest> parse_manifest(std::string_view json_text);
// Pretty-printed, declaration order, absent optionals left out, no final line break. Reads back
// unchanged through parse_manifest (text that is not valid UTF-8 is written with U+FFFD instead).
std::string write_manifest(const Manifest& manifest);

// nullopt when manifest.json does not exist in the install directory; an error when it cannot be
// read as UTF-8 or does not parse (no context added).
Result<std::optional<Manifest>> read_local_manifest(const std::filesystem::path& install_dir);
// The local manifest's version, or "0.0.0" without one.
std::string local_version(const std::optional<Manifest>& local);

// First available "macos-universal" entry with a url; nullopt when there is none. "Missing sha256
// in manifest", "Missing size_bytes in manifest" when that entry lacks them.
Result<std::optional<PackageChoice>> find_platform_package(const Manifest& manifest);
// The same, with "No package available for platform: {}" when there is none.
Result<PackageChoice> select_platform_package(const Manifest& manifest);
bool is_player_package(const FileInfo& entry);
bool has_player_package(const Manifest& manifest);

}  // namespace dm
