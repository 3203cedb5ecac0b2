/*
 * Gets a release's file list from the host or from the copy in the install directory, and hands it
 * out only once its digest, its version and its fit with the installation are checked. Both ways
 * of fetching end in checked_list and both ways of reading the copy end in fitting_copy, which
 * apply the same version and fit rules. A failed fetch returns an error with its reason; a copy
 * that cannot be used is just nullopt.
 */
#include "update/list_copy.hpp"

#include <fmt/format.h>

#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "download/download.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "manifest/channels.hpp"
#include "platform/atomic_file.hpp"
#include "update/staging.hpp"

namespace dm {

namespace fs = std::filesystem;

namespace {

// What a fetched list must be besides its digest: the manifest's release, fit for the installation.
Result<FileList> checked_list(std::string_view encoded, const Manifest& manifest, const fs::path& install_dir) {
  DM_TRY_ASSIGN(FileList list, decode_file_list(encoded));
  // The digest ties the bytes to the manifest's entry but says nothing of which release they
  // describe, so the version inside the list is compared as well.
  if (list.version != manifest.version)
    return fail(fmt::format("it is the list of {}, not of {}", list.version, manifest.version));
  DM_TRY(check_list_against_install(list, install_dir, manifest.has_asset_bundle()));
  return list;
}

}  // namespace

Result<std::optional<FetchedFileList>> fetch_file_list(const Manifest& manifest, std::string_view channel,
                                                       const fs::path& install_dir, const StepReporter& reporter,
                                                       const HttpOptions& options) {
  if (!manifest.file_list) return std::nullopt;
  const FileListInfo& info = *manifest.file_list;
  // Run on the spot, so that every failure inside, from preparing the download to checking the
  // list, leaves through one place that puts the release's version over it.
  auto fetched = [&]() -> Result<FetchedFileList> {
    DM_TRY_ASSIGN(
        const PackageDownload target,
        prepare_package_download(PackageChoice{info.url, info.sha256, info.size_bytes}, channel, install_dir));
    reporter.log->info("Downloading the file list {} ({} bytes)...", info.url, info.size_bytes);
    std::string encoded;
    // The digest of the bytes read is checked too, not only of those written: the two could differ.
    const DownloadCheck check{.content = [&](const fs::path& path) -> Status {
      // Fills `encoded` as a side effect of the check: after a download that passed, the bytes
      // decoded below are the very ones whose digest was compared.
      DM_TRY_ASSIGN(encoded, read_regular_file(path, kMaxFileListSize));
      return check_sha256(info.sha256, sha256_hex(encoded));
    }};
    Result<std::string> downloaded =
        download_verified({target.url, target.path, info.sha256, info.size_bytes}, check, {}, options);
    // Comes before the DM_TRY on the result, so a failed download leaves no staged file either.
    // The bytes are in memory by then, and the file is not needed again.
    remove_staged_file(target.path, install_dir);
    DM_TRY(downloaded);
    DM_TRY_ASSIGN(FileList list, checked_list(encoded, manifest, install_dir));
    return FetchedFileList{std::move(encoded), std::move(list)};
  }();
  if (!fetched)
    return fail(fmt::format("Cannot fetch the file list of {}", manifest.version), std::move(fetched.error()));
  return std::optional<FetchedFileList>(std::move(*fetched));
}

Result<std::optional<FileList>> read_published_file_list(const Manifest& manifest, std::string_view channel,
                                                         const fs::path& install_dir, const HttpOptions& options) {
  if (!manifest.file_list) return std::nullopt;
  const FileListInfo& info = *manifest.file_list;
  auto read = [&]() -> Result<FileList> {
    std::string encoded;
    auto got = http_get(
        {fmt::format("{}/{}", asset_base_url(channel), info.url), std::nullopt}, options,
        [](const HttpResponse&) -> Status { return {}; },
        [&](std::span<const char> data) -> Status {
          // `encoded` never grows past size_bytes, so this unsigned subtraction cannot wrap. With
          // a size of 100 and 90 bytes held, a piece of 10 is taken and one of 20 ends the
          // transfer before it is stored.
          if (data.size() > info.size_bytes - encoded.size())
            return fail(fmt::format("it is larger than {} bytes", info.size_bytes));
          encoded.append(data.data(), data.size());
          return {};
        });
    if (!got) return tl::unexpected(std::move(got.error().error));
    // Also catches an answer that ended early, as only an upper limit is kept while receiving.
    DM_TRY(check_sha256(info.sha256, sha256_hex(encoded)));
    return checked_list(encoded, manifest, install_dir);
  }();
  if (!read) return fail(fmt::format("Cannot fetch the file list of {}", manifest.version), std::move(read.error()));
  return std::optional<FileList>(std::move(*read));
}

Status save_file_list_copy(const std::optional<FetchedFileList>& list, const fs::path& install_dir) {
  const fs::path copy = install_dir / kFileListCopyName;
  if (!list) return remove_tree(copy);
  // The bytes are stored as received, not encoded anew, because reading the copy compares their
  // SHA-256 with the one the manifest names.
  return write_file_atomically(copy, list->encoded);
}

namespace {

// The copy's bytes when they are those of the list `local` names.
std::optional<std::string> named_copy_bytes(const fs::path& install_dir, const Manifest& local) {
  if (!local.file_list) return std::nullopt;
  Result<std::string> copy = read_regular_file(install_dir / kFileListCopyName, kMaxFileListSize);
  // Hex digits may be written in either case: `AB12` and `ab12` are the same digest.
  if (!copy || !equals_ignore_ascii_case(sha256_hex(*copy), local.file_list->sha256)) return std::nullopt;
  return std::move(*copy);
}

// The decoded copy when it is the list of `local`'s release and fits the installation.
std::optional<FileList> fitting_copy(Result<FileList> list, const fs::path& install_dir, const Manifest& local) {
  // Takes the Result itself, so a copy that did not decode becomes nullopt here, the same as one
  // of another version.
  if (!list || list->version != local.version) return std::nullopt;
  // A copy an earlier updater kept is held to today's rules: refused, the list is fetched again.
  if (!check_list_against_install(*list, install_dir, local.has_asset_bundle())) return std::nullopt;
  return std::move(*list);
}

}  // namespace

std::optional<FetchedFileList> read_file_list_copy(const fs::path& install_dir, const Manifest& local) {
  std::optional<std::string> copy = named_copy_bytes(install_dir, local);
  if (!copy) return std::nullopt;
  std::optional<FileList> list = fitting_copy(decode_file_list(*copy), install_dir, local);
  if (!list) return std::nullopt;
  // The bytes are moved out only now, after decoding has read them.
  return FetchedFileList{std::move(*copy), std::move(*list)};
}

std::optional<FileList> read_installed_list_copy(const fs::path& install_dir) {
  Result<std::optional<Manifest>> local = read_local_manifest(install_dir);
  // Two layers are tested: the outer one is a manifest that could not be read, the inner one a
  // read that gave no manifest.
  if (!local || !*local) return std::nullopt;
  if (!(*local)->file_list) return std::nullopt;
  // Its bytes are not kept: they go once decompressed.
  return fitting_copy(read_file_list(install_dir / kFileListCopyName, (*local)->file_list->sha256), install_dir,
                      **local);
}

}  // namespace dm
