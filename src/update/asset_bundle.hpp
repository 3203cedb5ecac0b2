#pragma once
// Bringing assets.dmpak in step with a release: by its delta when one applies, else whole.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "download/http.hpp"
#include "manifest/manifest.hpp"
#include "update/step_reporter.hpp"

namespace dm {

enum class AssetOutcome { NotInRelease, AlreadyCurrent, Downloaded };

// Brings assets.dmpak in step with the release: nothing when the release has none, nothing when
// the file on disk already has the published digest, else patches it or downloads and verifies it.
// The status "Downloading assets..." comes right before the request. Once the bundle is the
// release's, no download record (kAssetBundleMetaName) stays beside it.
Result<AssetOutcome> sync_asset_bundle(const Manifest& remote, std::string_view channel,
                                       const std::filesystem::path& install_dir, const StepReporter& reporter,
                                       const HttpOptions& options);

}  // namespace dm
