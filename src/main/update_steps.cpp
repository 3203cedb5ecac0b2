/*
 * Supplies the single steps of an update: deciding from two manifests, recording the start of a
 * download, preparing the package's target path, syncing the asset bundle and saving the manifest.
 * The steps share no memory; they meet through the state object passed in and through files below
 * the install directory. The saved manifest matters most, as its version is what a later decision
 * compares with the remote one.
 */
#include "main/update_steps.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/path_rules.hpp"
#include "main/apply.hpp"
#include "main/layout.hpp"
#include "manifest/channels.hpp"

namespace dm {

namespace fs = std::filesystem;

UpdateDecision decide_update(const Manifest& remote, const std::optional<Manifest>& local) {
  UpdateDecision decision;
  decision.installed = local_version(local);
  decision.wrong_tool_type = local && !has_player_package(*local);
  if (!local || decision.wrong_tool_type) {
    decision.kind = UpdateKind::Redownload;
  } else {
    decision.kind = remote.version == decision.installed ? UpdateKind::UpToDate : UpdateKind::Update;
  }
  return decision;
}

Status record_download_start(UpdateState& state, const fs::path& state_path, const std::string& target,
                             const std::string& installed) {
  // An apply that was cut short keeps its status. Overwriting it with Downloading would erase the
  // only sign in this state that the installation may be half changed.
  if (!apply_unfinished(state, target, installed)) state.status = UpdateStatus::Downloading;
  state.new_version = target;
  state.old_version = installed;
  return save_state(state, state_path);
}

Result<PackageDownload> prepare_package_download(const PackageChoice& package, std::string_view channel,
                                                 const fs::path& install_dir) {
  const fs::path staging_dir = install_dir / kStagingDirName;
  std::error_code ec;
  fs::create_directories(staging_dir, ec);
  if (ec) return tl::unexpected(fs_error("Failed to create directory", staging_dir.string(), ec));
  // A url ending in '/' would name the staging directory's subdirectory, not a file.
  std::optional<fs::path> path = path_inside(staging_dir, package.url);
  // The test for an empty path comes first, so the url's last character is looked at only for a
  // url that path_inside accepted. For example "a/b.tar" maps to a/b.tar below staging, while "a/"
  // is refused.
  if (!path || package.url.back() == '/')
    return fail(fmt::format("Refusing package url with an absolute path or '..' component: {}", package.url));
  return PackageDownload{fmt::format("{}/{}", asset_base_url(channel), package.url), std::move(*path)};
}

Result<AssetOutcome> sync_asset_bundle(const Manifest& remote, std::string_view channel, const fs::path& install_dir,
                                       const AssetHooks& hooks, const HttpOptions& options) {
  const auto logger = log::get(log::kMain);
  // Past this point the asset fields are dereferenced without a test, so has_asset_bundle must
  // stay true only when hash, url and size are all set.
  if (!remote.has_asset_bundle()) {
    logger->info("No standalone asset bundle in manifest (legacy bundled mode)");
    return AssetOutcome::NotInRelease;
  }
  const fs::path bundle = install_dir / kAssetBundleName;
  std::error_code ec;
  if (fs::exists(bundle, ec)) {
    // A matching hash saves the whole download. A file that cannot be verified is treated like a
    // mismatch and fetched again, not reported as an error.
    if (verify_file_sha256(bundle, *remote.asset_sha256)) {
      logger->info("assets.dmpak already up to date (hash matches)");
      return AssetOutcome::AlreadyCurrent;
    }
    logger->info("assets.dmpak hash mismatch, re-downloading");
  } else {
    logger->info("assets.dmpak not found, downloading");
  }

  const std::string url = fmt::format("{}/{}", asset_base_url(channel), *remote.asset_url);
  if (hooks.before_download) hooks.before_download();
  logger->info("Downloading {} ({} bytes)...", *remote.asset_url, *remote.asset_size_bytes);
  // An unset hook is replaced by a function that does nothing, so download_file is given something
  // callable in either case.
  const ProgressFn progress = hooks.progress ? hooks.progress : [](double) {};
  if (Status s = download_file(url, bundle, *remote.asset_sha256, *remote.asset_size_bytes, progress, options); !s)
    return tl::unexpected(std::move(s.error()));
  if (hooks.after_download) hooks.after_download();
  // Hashes the file as it now lies on disk. Downloaded is returned only after this succeeds,
  // though after_download has already run by then.
  if (Status verified = verify_file_sha256(bundle, *remote.asset_sha256); !verified)
    return fail("Asset bundle SHA-256 verification failed", std::move(verified.error()));
  logger->info("Asset bundle downloaded and verified");
  return AssetOutcome::Downloaded;
}

Status save_local_manifest(const Manifest& remote, const fs::path& install_dir) {
  // The file is replaced as a whole, so a run killed while writing does not leave a truncated
  // manifest for the next decision to read.
  return write_file_atomically(install_dir / kManifestFileName, write_manifest(remote));
}

}  // namespace dm
