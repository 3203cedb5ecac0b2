// The client inside the install directory: starting it and linking it into ~/Applications.

#include "install/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "install/layout.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Opens bundle/Contents/MacOS/<client> one component at a time, refusing a link at any of them.
UniqueFd open_bundle_executable(const fs::path& bundle) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(::open(bundle.c_str(), kDirFlags));
  for (const char* name : {"Contents", "MacOS"}) {
    if (!dir.is_open()) return dir;
    dir = UniqueFd(::openat(dir.get(), name, kDirFlags));
  }
  if (!dir.is_open()) return dir;
  // O_NONBLOCK: a FIFO at the name must not block the open.
  const std::string name(kClientBinaryName);
  return UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Extraction or copying may have lost the execute bits; the bundle cannot start without them.
// Only a regular file inside the bundle is changed, through its descriptor: a link planted on the
// way must not hand the mode to a file elsewhere.
void make_executable(const fs::path& bundle) {
  const UniqueFd fd = open_bundle_executable(bundle);
  struct stat st {};
  if (!fd.is_open() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // An executable that can run keeps the modes its release gave it (a read-only 0555 one stays so).
  if ((st.st_mode & S_IXUSR) != 0) return;
  ::fchmod(fd.get(), 0755);
}

Status launch_bundle(const fs::path& bundle) {
  make_executable(bundle);
  log::get(log::kPlatform)->info("Launching {}", bundle.string());
  if (auto s = platform::open_app_bundle(bundle, kClientBinaryName); !s)
    return fail("Failed to launch app bundle", s.error());
  return {};
}

}  // namespace

Status launch_client_command(const fs::path& install_dir) {
  log::get(log::kMain)->info("Launching {}...", "client");
  return launch_client(install_dir);
}

bool holds_client(const fs::path& dir) { return exists_at(dir / kAppBundleName) || exists_at(dir / kClientBinaryName); }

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

fs::path applications_link_path(const fs::path& home) { return home / "Applications" / kAppBundleName; }

Status create_applications_symlink(const fs::path& install_dir) {
  const fs::path link = applications_link_path(home_dir());
  const fs::path applications = link.parent_path();
  std::error_code ec;
  fs::create_directories(applications, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", applications.string(), ec));
  const fs::path bundle = install_dir / kAppBundleName;
  if (!exists_at(bundle)) return {};
  // Removed as a file only: a real directory (a copied bundle) stays and the link creation fails.
  if (exists_at(link)) ::unlink(link.c_str());
  fs::create_symlink(bundle, link, ec);
  if (ec) return fail("Failed to create Applications symlink", fs_error("Cannot create link", link.string(), ec));
  log::get(log::kPlatform)->info("Created symlink: {}", link.string());
  return {};
}

}  // namespace dm
