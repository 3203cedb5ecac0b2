#pragma once
// Publishing a release for a local update host: the .tar.zst package of a client tree, its digest,
// the optional asset bundle, and manifest.json.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/rfc3339.hpp"
#include "common/sha256.hpp"
#include "manifest/manifest.hpp"
#include "publish_store.hpp"

namespace dm::tools {

// The digests in a release are those of common/sha256.hpp.
using dm::digest_file;
using dm::FileDigest;

// Packs the directory `client_dir` with the system tar (its entries under one top directory named
// after client_dir) and compresses the stream with zstd into `out`, whose parents are created.
// Returns the package's digest; "tar failed ..." or a file-system error otherwise.
Result<FileDigest> build_package(const std::filesystem::path& client_dir, const std::filesystem::path& out,
                                 int zstd_level = 3);

// "duskmere-{version}-macos-universal.tar.zst": a name the player tool type accepts.
std::string default_package_url(std::string_view version);

struct ReleaseSpec {
  std::filesystem::path client_dir;  // the tree to ship (e.g. holding Duskmere.app)
  std::filesystem::path out_dir;     // channel root of the update host
  std::string version;
  std::string channel = "dev";
  std::uint64_t build_number = 1;
  std::string published_at;                         // empty: the current UTC time
  std::string package_url;                          // empty: default_package_url(version)
  std::optional<std::filesystem::path> asset_file;  // copied to out_dir/asset_url when given
  std::string asset_url = "assets.dmpak";
  int zstd_level = 3;
  // Where files are cut into chunks for the store (kWholeFiles: not at all).
  ChunkSizes chunk_sizes = kChunkSizes;
  // Private key (tools/signing.hpp) that signs the manifest; unsigned without one.
  std::optional<std::filesystem::path> signing_key;
  // Earlier releases, each an output directory as publish_release wrote it (manifest.json with the
  // package and asset bundle it names) or the version of a release published into out_dir
  // (releases/{version}.json): a delta from each to this release is published too.
  std::vector<std::filesystem::path> delta_from;
  int delta_level = 9;  // DeltaOptions::level
  // The release's phased rollout (tools/publish_rollout.hpp), signed with the rest; none: every
  // installation takes it at once.
  std::optional<Rollout> rollout;
};

// A delta publish_release wrote, or one it left out.
struct PublishedDelta {
  bool asset = false;       // a delta of the asset bundle rather than of the package
  std::string from = {};    // the earlier version, or the earlier asset bundle's SHA-256
  std::string url = {};     // below out_dir
  std::string sha256 = {};  // empty when left out
  std::uint64_t size_bytes = 0;
  std::uint64_t full_bytes = 0;  // the package (or asset bundle) the delta stands in for
  std::string left_out = {};     // why it is not in the manifest; empty when it is
};

struct Release {
  Manifest manifest;
  std::filesystem::path package_path;
  std::filesystem::path manifest_path;
  ReleaseFiles files;                  // the file list and what the content store gained
  std::vector<std::string> published;  // names below out_dir that this publish added
  std::vector<PublishedDelta> deltas;  // in the order they were made
  // What the publisher should know: check_publication_time's notes, then the entries this release
  // retypes (tools/publish_retype.hpp)
  std::vector<std::string> notes;
};

struct EarlierRelease;  // tools/publish_delta.hpp

// How far past this machine's clock a publication time may lie: clocks a few minutes apart, not a
// mistyped date, which would make every updater that installs the release refuse the next ones.
inline constexpr std::chrono::minutes kPublishedAtAheadOfClock{10};

// Checks a release's publication time before anything is written. Refused: text parse_rfc3339
// does not read, a time more than kPublishedAtAheadOfClock past `now`, and a time before an earlier
// release's (updaters that installed that one would refuse this one). An earlier release whose own
// time lies more than kPublishedAtFutureMargin past `now` is not held against it (updaters ignore
// that time as well); that comes back as a note.
Result<std::vector<std::string>> check_publication_time(std::string_view published_at, Timestamp now,
                                                        std::span<const EarlierRelease> earlier);

// Refuses a version that is not a plain name (is_plain_name): it names files in the channel
// directory, so "../../x" would write outside it. "Not a version: `{version}`" over the rule.
Status check_version(std::string_view version);

// "releases/{version}.json": the copy of each release's signed manifest the channel keeps.
std::string release_record_url(std::string_view version);

// Builds the package under out_dir/package_url, copies the asset bundle, writes the file list and
// the content store (tools/publish_store.hpp), signs the manifest when a signing key is given (the
// key and the publication time, check_publication_time against the system clock, are checked
// before anything is built), keeps it as out_dir/releases/{version}.json and writes
// out_dir/manifest.json. Refused before anything is written: a version that is not a plain name
// (check_version, this release's and each earlier one's), a client tree that carries one of the
// updater's own entries at its top, a link the updater would refuse, or, with an asset bundle of
// its own, assets.dmpak (check_client_tree). A package url with an absolute path or ".." is refused. With
// `delta_from`, each earlier release is checked (its manifest, the digests of its package and
// asset bundle) before the package is built, and its deltas (tools/publish_delta.hpp) are added
// before the manifest is signed. Everything is built in a staging directory inside out_dir and
// then moved to its name (tools/publish_output.hpp: a name holding other bytes refuses the
// publish before anything moves); the manifest is written last and atomically: a failure leaves
// the previous one in place.
Result<Release> publish_release(const ReleaseSpec& spec);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_text();

}  // namespace dm::tools
