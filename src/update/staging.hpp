#pragma once
// Where an update downloads a file the manifest names: below .staging, by the url's path rules.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace dm {

struct PackageDownload {
  std::string url;             // asset_base_url of the channel + "/" + the manifest's url
  std::filesystem::path path;  // below .staging, which exists on success
};
// Creates .staging. The manifest's url names the file below it, so it must stay inside:
// "Refusing package url with an absolute path or '..' component: {}" otherwise.
Result<PackageDownload> prepare_package_download(const PackageChoice& package, std::string_view channel,
                                                 const std::filesystem::path& install_dir);

// Whether the package's url names a file below .staging: "Refusing package url with an absolute
// path or '..' component: {}" otherwise. Both front ends ask before anything is fetched.
Status check_package_url(const PackageChoice& package, const std::filesystem::path& install_dir);

// Removes a download below .staging (with its sidecar), then the directories it leaves empty
// (.staging included); errors are ignored.
void remove_staged_file(const std::filesystem::path& file, const std::filesystem::path& install_dir);

}  // namespace dm
