/*
 * Turns a chosen package into a download source under the channel's base URL and a target path on
 * disk, and later clears that target away. Both the check and the target come from
 * staged_download_path, so they agree on which urls are acceptable.
 */
#include "update/staging.hpp"

#include <system_error>

#include <fmt/format.h>

#include "download/download.hpp"
#include "install/layout.hpp"
#include "manifest/channels.hpp"
#include "update/update_room.hpp"

namespace dm {

namespace fs = std::filesystem;

Result<PackageDownload> prepare_package_download(const PackageChoice& package, std::string_view channel,
                                                 const fs::path& install_dir) {
  const fs::path staging_dir = install_dir / kStagingDirName;
  std::error_code ec;
  fs::create_directories(staging_dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", staging_dir.string(), ec));
  DM_TRY(check_package_url(package, install_dir));
  // Dereferencing is valid because check_package_url has just seen the same call yield a path.
  return PackageDownload{fmt::format("{}/{}", asset_base_url(channel), package.url),
                         *staged_download_path(package.url, install_dir)};
}

Status check_package_url(const PackageChoice& package, const fs::path& install_dir) {
  if (staged_download_path(package.url, install_dir)) return {};
  return fail(fmt::format("Refusing package url with an absolute path or '..' component: {}", package.url));
}

void remove_staged_file(const fs::path& file, const fs::path& install_dir) {
  remove_download(file);
  std::error_code ec;
  // Climbs from the file's directory and stops below install_dir, or at the filesystem root if
  // install_dir is never met.
  for (fs::path dir = file.parent_path(); dir != install_dir && dir.has_relative_path(); dir = dir.parent_path()) {
    // A directory that still holds other downloads is not empty, so remove fails and its parents
    // stay too.
    if (!fs::remove(dir, ec)) break;
  }
}

}  // namespace dm
