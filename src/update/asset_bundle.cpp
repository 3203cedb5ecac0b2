#include "update/asset_bundle.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "delta/delta.hpp"
#include "download/download.hpp"
#include "install/layout.hpp"
#include "manifest/channels.hpp"
#include "update/delta_fetch.hpp"
#include "update/staging.hpp"

namespace dm {

namespace fs = std::filesystem;

namespace {

// The bundle brought from `current` to the published digest by a delta, when the release lists one
// from it; false (after the fallback line) when it fails, and the whole bundle is downloaded.
bool patch_asset_bundle(const Manifest& remote, const std::string& current, std::string_view channel,
                        const fs::path& install_dir, const StepReporter& reporter, const HttpOptions& options) {
  const auto delta = std::find_if(remote.asset_deltas.begin(), remote.asset_deltas.end(),
                                  [&](const DeltaInfo& d) { return equals_ignore_ascii_case(d.from, current); });
  if (delta == remote.asset_deltas.end()) return false;
  reporter.log->info("Delta update of {}: {} instead of {}", kAssetBundleName, mib_text(delta->size_bytes),
                     mib_text(*remote.asset_size_bytes));
  reporter.say("Downloading assets...");
  Result<ReadyDelta> ready = fetch_delta(*delta, false, channel, install_dir, reporter, options);
  // The bundle is replaced by a rename once its digest matches, so a failure leaves it as it was.
  Status applied = ready ? apply_delta(ready->file, ready->index, install_dir) : Status(tl::unexpected(ready.error()));
  // Used or not, a whole delta is of no further use; staging itself may be gone already.
  if (ready) remove_staged_file(ready->file, install_dir);
  if (applied) applied = verify_file_sha256(install_dir / kAssetBundleName, *remote.asset_sha256);
  if (!applied) log_delta_fallback(reporter, applied.error());
  return applied.has_value();
}

}  // namespace

namespace {

Result<AssetOutcome> bring_asset_bundle(const Manifest& remote, std::string_view channel, const fs::path& bundle,
                                        const StepReporter& reporter, const HttpOptions& options) {
  const auto& logger = reporter.log;
  const fs::path install_dir = bundle.parent_path();
  std::error_code ec;
  if (fs::exists(bundle, ec)) {
    Result<std::string> current = file_sha256(bundle);
    if (current && equals_ignore_ascii_case(*current, *remote.asset_sha256)) {
      logger->info("assets.dmpak already up to date (hash matches)");
      return AssetOutcome::AlreadyCurrent;
    }
    logger->info("assets.dmpak hash mismatch, re-downloading");
    if (current && patch_asset_bundle(remote, *current, channel, install_dir, reporter, options))
      return AssetOutcome::Downloaded;
  } else {
    logger->info("assets.dmpak not found, downloading");
  }

  const std::string url = fmt::format("{}/{}", asset_base_url(channel), *remote.asset_url);
  reporter.say("Downloading assets...");
  logger->info("Downloading {} ({} bytes)...", *remote.asset_url, *remote.asset_size_bytes);
  // A bundle with the wrong digest stays in place until the next run fetches it anew.
  const DownloadCheck check{.failure = "Asset bundle SHA-256 verification failed", .remove_failed = false};
  Result<std::string> fetched = download_verified(
      {url, bundle, *remote.asset_sha256, *remote.asset_size_bytes}, check, [&](double f) { reporter.report(f); },
      options);
  reporter.transfer_over();
  DM_TRY(fetched);
  logger->info("Asset bundle downloaded and verified");
  return AssetOutcome::Downloaded;
}

}  // namespace

Result<AssetOutcome> sync_asset_bundle(const Manifest& remote, std::string_view channel, const fs::path& install_dir,
                                       const StepReporter& reporter, const HttpOptions& options) {
  if (!remote.has_asset_bundle()) {
    reporter.log->info("No standalone asset bundle in manifest (legacy bundled mode)");
    return AssetOutcome::NotInRelease;
  }
  const fs::path bundle = install_dir / kAssetBundleName;
  Result<AssetOutcome> outcome = bring_asset_bundle(remote, channel, bundle, reporter, options);
  // The bundle is the release's now, checked by its digest at every run: a download record beside
  // it (a run killed right after the transfer, before it removed the record) is of no further use.
  if (outcome) remove_download_meta(download_meta_path(bundle));
  return outcome;
}

}  // namespace dm
