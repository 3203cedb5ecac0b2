#include "publish_delta.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/path_rules.hpp"
#include "common/utf8.hpp"
#include "delta_builder.hpp"
#include "download/download.hpp"
#include "extract/extract.hpp"
#include "extract/temp_dirs.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "platform/process.hpp"
#include "stored_tree.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

// Used both to form delta urls and to check them in package_delta.
constexpr std::string_view kDeltaDir = "deltas";

Result<fs::path> file_named(const fs::path& dir, const std::optional<std::string>& url, std::string_view what) {
  const std::string text = url.value_or("");
  // The url comes from a manifest, so it is resolved through path_inside instead of being joined
  // directly. `what` opens the error text, as in "Package url leaves ...".
  std::optional<fs::path> path = path_inside(dir, text);
  if (!path) return fail(fmt::format("{} url leaves {}: {}", what, dir.string(), text));
  return *path;
}

Status check_digest(const fs::path& file, std::string_view sha256, std::string_view what) {
  if (Status s = verify_file_sha256(file, sha256); !s)
    return fail(fmt::format("{} {} does not match its manifest", what, file.string()), std::move(s.error()));
  return {};
}

// The release `manifest_path` describes, its files below `dir`.
Result<EarlierRelease> read_earlier_release(const fs::path& dir, const fs::path& manifest_path) {
  DM_TRY_ASSIGN(Manifest manifest, read_manifest_file(manifest_path));
  DM_TRY_ASSIGN(const std::optional<PackageChoice> choice, find_platform_package(manifest));
  if (!choice) return fail(fmt::format("{} names no package for {}", manifest_path.string(), kPlatformKey));
  DM_TRY_ASSIGN(fs::path package, file_named(dir, choice->url, "Package"));
  DM_TRY(check_digest(package, choice->sha256, "Package"));
  EarlierRelease earlier{dir, std::move(manifest), std::move(package), std::nullopt, std::nullopt};
  const Manifest& m = earlier.manifest;
  if (m.file_list && m.content_store && stays_inside(*m.content_store)) {
    DM_TRY_ASSIGN(fs::path list, file_named(dir, m.file_list->url, "File list"));
    if (entry_present(list)) {
      DM_TRY(check_digest(list, m.file_list->sha256, "File list"));
      earlier.list = std::move(list);
    }
  }
  if (!earlier.manifest.has_asset_bundle()) return earlier;
  DM_TRY_ASSIGN(fs::path asset, file_named(dir, earlier.manifest.asset_url, "Asset bundle"));
  DM_TRY(check_digest(asset, *earlier.manifest.asset_sha256, "Asset bundle"));
  earlier.asset = std::move(asset);
  return earlier;
}

// A private directory under the temporary directory (locked like an extraction's, so a later
// run can clear it away if this one is killed), removed with everything in it: an unpacked
// release can hold read-only directories, which a plain recursive removal fails on.
class Scratch {
 public:
  static Result<Scratch> create() {
    DM_TRY_ASSIGN(std::unique_ptr<ExtractTempDir> dir, ExtractTempDir::create(platform::temp_dir()));
    return Scratch(std::move(dir));
  }
  // Moving leaves dir_ null in the source, so only the final owner removes the tree.
  Scratch(Scratch&&) = default;
  ~Scratch() {
    // A destructor has no way to report a failure, so the result is dropped. The body runs before
    // dir_ is destroyed, so the contents are removed while the ExtractTempDir still exists.
    if (dir_) (void)remove_tree(dir_->path());
  }
  fs::path operator/(std::string_view name) const { return dir_->path() / name; }

 private:
  explicit Scratch(std::unique_ptr<ExtractTempDir> dir) : dir_(std::move(dir)) {}
  std::unique_ptr<ExtractTempDir> dir_;
};

// While it lives, files and directories get the permission bits they are created with: an
// ordinary user's tar otherwise takes the umask's bits from what it unpacks, and the delta builder
// would take an earlier release's mode for the new one's when only those bits changed. The scratch
// directory is the owner's alone (0700), so nothing unpacked there is open to others.
class FullPermissions {
 public:
  FullPermissions() : saved_(::umask(0)) {}
  ~FullPermissions() { ::umask(saved_); }
  FullPermissions(const FullPermissions&) = delete;
  FullPermissions& operator=(const FullPermissions&) = delete;

 private:
  mode_t saved_;
};

// `to` names the same file as `from` (a hard link where possible, else a copy).
Status place_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", to.parent_path().string(), ec));
  // A link cannot cross file systems, for instance, so any failure falls back to a copy, whose
  // result replaces `ec`. A linked file shares its data with the original: it may be deleted in
  // the scratch tree but must not be written to. If `to` already exists, both attempts fail.
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, ec);
  if (ec) return tl::unexpected(fs_error("Cannot copy", from.string(), ec));
  return {};
}

// Builds the delta at out_dir/delta.url from an earlier directory or OldTree and fills in its size and digest; a delta
// not smaller than what it stands in for is removed again and marked as left out.
template <typename Old>
Status write_delta(Old&& old_tree, const fs::path& new_tree, const ReleaseSpec& spec, PublishedDelta& delta) {
  const fs::path out = spec.out_dir / delta.url;
  Result<DeltaStats> stats = build_delta(old_tree, new_tree, out, DeltaOptions{spec.delta_level});
  if (!stats) return fail(fmt::format("Failed to build {}", out.string()), std::move(stats.error()));
  delta.size_bytes = stats->delta_bytes;
  if (delta.size_bytes >= delta.full_bytes) {
    delta.left_out = fmt::format("the delta ({} bytes) is not smaller than the {} ({} bytes)", delta.size_bytes,
                                 delta.asset ? "asset bundle" : "package", delta.full_bytes);
    std::error_code ec;
    fs::remove(out, ec);
    return {};
  }
  DM_TRY_ASSIGN(FileDigest digest, digest_file(out));
  delta.sha256 = std::move(digest.sha256);
  delta.size_bytes = digest.size;
  return {};
}

Status package_delta(const ReleaseSpec& spec, const EarlierRelease& from, PublishedDelta& delta) {
  if (!stays_inside(delta.url) || fs::path(delta.url).parent_path() != kDeltaDir)
    return fail(fmt::format("These versions cannot name a delta file: {}", delta.url));
  if (from.list) {
    DM_TRY_ASSIGN(const FileList list, read_file_list(*from.list));
    DM_TRY_ASSIGN(const std::unique_ptr<StoredTree> old_tree,
                  StoredTree::open(list, from.dir, *from.manifest.content_store, platform::temp_dir()));
    return write_delta(*old_tree, spec.client_dir, spec, delta);
  }
  DM_TRY_ASSIGN(const Scratch scratch, Scratch::create());
  const fs::path old_tree = scratch / "old";
  const FullPermissions exact_modes;
  if (Result<PackageContents> unpacked = extract_package(from.package, old_tree); !unpacked)
    return fail(fmt::format("Cannot unpack {}", from.package.string()), std::move(unpacked.error()));
  return write_delta(old_tree, spec.client_dir, spec, delta);
}

Status asset_delta(const ReleaseSpec& spec, const fs::path& old_bundle, const fs::path& new_bundle,
                   PublishedDelta& delta) {
  // build_delta compares trees and a bundle is a single file, so each bundle is placed alone in a
  // tree of its own, under the same name on both sides.
  DM_TRY_ASSIGN(const Scratch scratch, Scratch::create());
  // The name the updater keeps the bundle under, so the delta applies in place there.
  for (const auto& [bundle, tree] : {std::pair{old_bundle, "old"}, std::pair{new_bundle, "new"}}) {
    DM_TRY(place_file(bundle, scratch / tree / kAssetBundleName));
  }
  return write_delta(scratch / "old", scratch / "new", spec, delta);
}

bool has_source(const std::vector<PublishedDelta>& done, bool asset, std::string_view from) {
  // Package and asset entries share the list, so the kind must match too. Case is ignored because
  // a hex digest may be written either way. Entries that were left out count as well, so a delta
  // found too large is not built again.
  return std::any_of(done.begin(), done.end(), [&](const PublishedDelta& d) {
    return d.asset == asset && equals_ignore_ascii_case(d.from, from);
  });
}

std::uint64_t package_size(const Manifest& manifest) {
  Result<std::optional<PackageChoice>> choice = find_platform_package(manifest);
  // Zero when the lookup fails or finds no package; write_delta then leaves out any delta, as no
  // size is below zero.
  return choice && *choice ? (*choice)->size_bytes : 0;
}

// The package delta from `from`, or why there is none.
Result<PublishedDelta> make_package_delta(const ReleaseSpec& spec, const EarlierRelease& from, const Manifest& to,
                                          const std::vector<PublishedDelta>& done) {
  const std::string& version = from.manifest.version;
  // full_bytes is the size of the new package, the download this delta would replace, not that of
  // the old one.
  PublishedDelta delta{.from = version, .url = package_delta_url(version, to.version), .full_bytes = package_size(to)};
  if (version == to.version) {
    delta.left_out = fmt::format("{} holds this same version", from.dir.string());
  } else if (has_source(done, false, version)) {
    // The order of delta_from decides: the first release with a given version is the one used.
    delta.left_out = "another directory already gave a delta from this version";
  } else {
    DM_TRY(package_delta(spec, from, delta));
  }
  return delta;
}

// The asset-bundle delta from `from`'s bundle; nullopt when either release has no bundle.
Result<std::optional<PublishedDelta>> make_asset_delta(const ReleaseSpec& spec, const EarlierRelease& from,
                                                       const Manifest& to, const std::vector<PublishedDelta>& done) {
  if (!from.asset || !to.has_asset_bundle()) return std::nullopt;
  // from.asset is set only for a manifest with a bundle, so its digest is present here.
  const std::string& old_sha = *from.manifest.asset_sha256;
  PublishedDelta delta{.asset = true,
                       .from = old_sha,
                       .url = asset_delta_url(old_sha, *to.asset_sha256),
                       .full_bytes = *to.asset_size_bytes};
  // Tested before has_source, so each earlier release with the unchanged bundle gets its own
  // left-out entry, while a repeated older bundle is skipped without one.
  if (equals_ignore_ascii_case(old_sha, *to.asset_sha256)) {
    delta.left_out = "the asset bundle is unchanged";
  } else if (has_source(done, true, old_sha)) {
    return std::nullopt;  // an earlier release shipped the same bundle: one delta serves both
  } else {
    // The new bundle is read from below spec.out_dir, where publish_release has already staged it.
    DM_TRY(asset_delta(spec, *from.asset, spec.out_dir / *to.asset_url, delta));
  }
  return delta;
}

Status add_deltas_from(const ReleaseSpec& spec, const EarlierRelease& from, Manifest& manifest,
                       std::vector<PublishedDelta>& done) {
  DM_TRY_ASSIGN(PublishedDelta package, make_package_delta(spec, from, manifest, done));
  // A release of this same version has nothing to offer, its asset bundle included.
  const bool same_version = from.manifest.version == manifest.version;
  // An empty left_out marks a delta that was built and kept. Its fields are copied into the
  // manifest before the move below empties them.
  if (package.left_out.empty())
    manifest.deltas.push_back({package.from, package.url, package.sha256, package.size_bytes});
  done.push_back(std::move(package));
  if (same_version) return {};
  DM_TRY_ASSIGN(std::optional<PublishedDelta> asset, make_asset_delta(spec, from, manifest, done));
  if (!asset) return {};
  if (asset->left_out.empty())
    manifest.asset_deltas.push_back({asset->from, asset->url, asset->sha256, asset->size_bytes});
  // Recorded even when left out, so the caller can report the reason.
  done.push_back(std::move(*asset));
  return {};
}

}  // namespace

Result<Manifest> read_manifest_file(const fs::path& path) {
  // Reading and parsing fail under the same heading; the attached cause tells them apart.
  Result<std::string> text = json::read_utf8_file(path);
  if (!text) return fail(fmt::format("Cannot read {}", path.string()), std::move(text.error()));
  Result<Manifest> manifest = parse_manifest(*text);
  if (!manifest) return fail(fmt::format("Cannot read {}", path.string()), std::move(manifest.error()));
  return manifest;
}

Result<EarlierRelease> load_earlier_release(const fs::path& dir) {
  Result<EarlierRelease> earlier = read_earlier_release(dir, dir / "manifest.json");
  if (!earlier)
    return fail(fmt::format("Cannot use the earlier release in {}", dir.string()), std::move(earlier.error()));
  return earlier;
}

Result<EarlierRelease> load_published_release(const fs::path& out_dir, std::string_view version) {
  const auto loaded = [&]() -> Result<EarlierRelease> {
    DM_TRY(check_version(version));
    const std::optional<fs::path> record = path_inside(out_dir, release_record_url(version));
    if (!record) return fail(fmt::format("Not a version: {}", version));
    DM_TRY_ASSIGN(EarlierRelease earlier, read_earlier_release(out_dir, *record));
    if (earlier.manifest.version != version)
      return fail(fmt::format("{} is the record of {}", record->string(), earlier.manifest.version));
    if (const std::optional<FileListInfo>& list = earlier.manifest.file_list) {
      DM_TRY_ASSIGN(const fs::path path, file_named(out_dir, list->url, "File list"));
      DM_TRY(check_digest(path, list->sha256, "File list"));
    }
    return earlier;
  }();
  if (!loaded)
    return fail(fmt::format("Cannot use the earlier release {} in {}", version, out_dir.string()),
                std::move(loaded.error()));
  return loaded;
}

std::string package_delta_url(std::string_view from_version, std::string_view to_version) {
  // From 1.0 to 1.1 this gives deltas/duskmere-1.0-to-1.1.dmdelta. The versions are not checked
  // here; package_delta does that before writing.
  return fmt::format("{}/duskmere-{}-to-{}.dmdelta", kDeltaDir, from_version, to_version);
}

std::string asset_delta_url(std::string_view from_sha256, std::string_view to_sha256) {
  // Sixteen hex digits, 64 bits of each digest, keep the name short; the manifest entry still
  // carries the old bundle's full digest. A shorter string is used whole, as substr from 0 does
  // not throw.
  return fmt::format("{}/assets-{}-to-{}.dmdelta", kDeltaDir, from_sha256.substr(0, 16), to_sha256.substr(0, 16));
}

Result<std::vector<PublishedDelta>> add_deltas(const ReleaseSpec& spec, std::span<const EarlierRelease> earlier,
                                               Manifest& manifest) {
  std::vector<PublishedDelta> done;
  // Runs in the given order, with each release seeing what earlier ones put in `done`. The first
  // failure ends the loop, and entries already added to `manifest` stay there, so the caller must
  // not publish it after an error.
  for (const EarlierRelease& from : earlier) {
    if (Status s = add_deltas_from(spec, from, manifest, done); !s)
      return fail(fmt::format("Cannot make the delta from {} in {}", from.manifest.version, from.dir.string()),
                  std::move(s.error()));
  }
  return done;
}

}  // namespace dm::tools
