// The client inside the install directory: starting it and linking it into ~/Applications.

#include "platform/macos/client.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "main/layout.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Status launch_bundle(const fs::path& bundle) {
  // Extraction or copying may have lost the execute bits; the bundle cannot start without them.
  const fs::path executable = bundle / "Contents" / "MacOS" / kClientBinaryName;
  std::error_code ec;
  if (exists_at(executable)) fs::permissions(executable, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  log::get(log::kPlatform)->info("Launching {}", bundle.string());
  if (auto s = platform::open_app_bundle(bundle); !s) return fail("Failed to launch app bundle", s.error());
  return {};
}

}  // namespace

Status launch_client_command(const fs::path& install_dir) {
  log::get(log::kMain)->info("Launching {}...", "client");
  return launch_client(install_dir);
}

Status launch_client(const fs::path& install_dir) {
  const fs::path bundle = install_dir / kAppBundleName;
  if (exists_at(bundle)) return launch_bundle(bundle);
  const fs::path binary = install_dir / kClientBinaryName;
  if (!exists_at(binary)) return fail(fmt::format("No {} found in {}", kClientBinaryName, install_dir.string()));
  log::get(log::kPlatform)->info("Launching {}", binary.string());
  if (auto s = platform::spawn_detached({binary.string()}, install_dir); !s)
    return fail("Failed to launch binary", s.error());
  return {};
}

Status create_applications_symlink(const fs::path& install_dir) {
  const fs::path applications = home_dir() / "Applications";
  std::error_code ec;
  fs::create_directories(applications, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", applications.string(), ec));
  const fs::path bundle = install_dir / kAppBundleName;
  if (!exists_at(bundle)) return {};
  const fs::path link = applications / kAppBundleName;
  // Removed as a file only: a real directory (a copied bundle) stays and the link creation fails.
  if (exists_at(link)) ::unlink(link.c_str());
  fs::create_symlink(bundle, link, ec);
  if (ec) return fail("Failed to create Applications symlink", fs_error("symlink", link.string(), ec));
  log::get(log::kPlatform)->info("Created symlink: {}", link.string());
  return {};
}

}  // namespace dm
