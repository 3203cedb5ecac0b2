#pragma once
// Deltas from earlier releases to the one being published: one per earlier version for the
// package, and one per earlier asset bundle that differs from the new one. They are written below
// the output directory under "deltas/" and listed in the manifest before it is signed.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"
#include "publish.hpp"

namespace dm::tools {

// An earlier release's output directory, read and checked.
struct EarlierRelease {
  std::filesystem::path dir;
  Manifest manifest;
  std::filesystem::path package;               // its package; SHA-256 as the manifest says
  std::optional<std::filesystem::path> asset;  // its asset bundle, when it has one; checked too
  // Its file list, when it names one that is there (checked too) and a content store below dir:
  // the delta from it is then built from its store rather than its package.
  std::optional<std::filesystem::path> list;
};

// The manifest in the file `path`. Errors: "Cannot read {path}" over the read or parse error.
Result<Manifest> read_manifest_file(const std::filesystem::path& path);

// Reads dir/manifest.json and checks the SHA-256 of the package (and asset bundle, and file list
// when it is there) it names, so a delta never builds on files other than those the earlier
// release's players installed. Errors:
// "Cannot use the earlier release in {dir}" over "Cannot read {manifest}" (with the read or parse
// error), "{manifest} names no package for macos-universal", "{what} url leaves {dir}: {url}", or
// "Package {path} does not match its manifest" / "Asset bundle {path} does not match its manifest"
// / "File list {path} does not match its manifest" (over the file or digest error).
Result<EarlierRelease> load_earlier_release(const std::filesystem::path& dir);

// The release `version` published into the channel directory `out_dir`, read from its record
// releases/{version}.json and checked as load_earlier_release checks a directory (the file list
// it names included), with `dir` being out_dir. Errors: "Cannot use the earlier release {version}
// in {out_dir}" over those of load_earlier_release, "{record} is the record of {other version}",
// "File list {path} does not match its manifest".
Result<EarlierRelease> load_published_release(const std::filesystem::path& out_dir, std::string_view version);

// "deltas/duskmere-{from}-to-{to}.dmdelta"
std::string package_delta_url(std::string_view from_version, std::string_view to_version);
// "deltas/assets-{first 16 hex digits of from}-to-{first 16 of to}.dmdelta"
std::string asset_delta_url(std::string_view from_sha256, std::string_view to_sha256);

// Writes the deltas from each earlier release to the release `manifest` describes, whose package
// (and asset bundle) are already in spec.out_dir, and lists them in manifest.deltas and
// manifest.asset_deltas. Package deltas are built against spec.client_dir from the earlier tree as
// its file list and content store give it (tools/stored_tree.hpp: temporary space for one file,
// whatever the release's size), or, for a release without them, from its package unpacked
// (extract_package, in a private temporary directory): the package holds client_dir's entries
// under one top directory that unpacking strips, so both trees are what an installation holds. Asset deltas turn a
// directory holding only the earlier "assets.dmpak" into one holding only the new one. Left out (reported, not in the
// manifest): an earlier release of this same version, a source already covered, an unchanged asset bundle, and a delta
// not smaller than what it stands in for (its file is removed). Errors: "Cannot make the delta from {version} in {dir}"
// over the cause.
Result<std::vector<PublishedDelta>> add_deltas(const ReleaseSpec& spec, std::span<const EarlierRelease> earlier,
                                               Manifest& manifest);

}  // namespace dm::tools
