// Applying a staged package over the installation, and first-time installation.
//
// Backup rule: an apply cut short (power loss, SIGKILL) must never let the next run replace the
// last good copy with a half-applied installation, nor leave a partial copy under .backup.
// - .backup only ever comes into being by renaming a finished copy, so when present it is whole.
//   The copy is made in .backup.tmp; a previous .backup is first renamed to .backup.old (before
//   `applying` is saved) and deleted once the new copy has been renamed to .backup.
// - .apply-in-progress is created right before unpacking and removed after `pending` is saved.
//   While it exists the installation may be a mix of two versions and .backup is the copy of the
//   last good one.
// What the next apply finds after a cut:
//   (1) while the old backup is set aside or the new one copied: no marker, no .backup (or a
//       .backup.tmp / .backup.old), installation intact -> leftovers removed, a fresh backup made;
//   (2) while unpacking, or (3) after unpacking but before `pending`: marker and .backup present
//       -> the backup step is skipped, .backup kept as it is, and the package unpacked again.
// The marker, not the status, decides: the update flow saves `downloading` before it calls this.
// A state still `applying` with a .backup also keeps it; that .backup was then made after
// `applying` was saved, so it is never older than the installation.

#include "main/apply.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "extract/extract.hpp"
#include "main/layout.hpp"
#include "main/tree.hpp"
#include "platform/file_copy.hpp"
#include "platform/macos/client.hpp"
#include "self_update/self_update.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Status rename_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return tl::unexpected(fs_error("Cannot rename", from.string() + " to " + to.string(), ec));
  return {};
}

// Before `applying` is saved: a state file saying `applying` next to a .backup then always means
// that .backup was made by this apply.
Status set_old_backup_aside(const fs::path& install_dir) {
  remove_quietly(install_dir / kBackupTempDirName);
  const fs::path backup = install_dir / kBackupDirName;
  if (!present(backup)) return {};
  remove_quietly(install_dir / kBackupOldDirName);
  return rename_dir(backup, install_dir / kBackupOldDirName);
}

Status make_backup(const fs::path& install_dir) {
  const fs::path temp = install_dir / kBackupTempDirName;
  log::get(log::kMain)->info("Creating backup...");
  if (auto s = copy_dir_recursive(install_dir, temp, kReservedNames); !s) {
    remove_quietly(temp);
    return s;
  }
  if (auto s = rename_dir(temp, install_dir / kBackupDirName); !s) return s;
  remove_quietly(install_dir / kBackupOldDirName);
  return {};
}

Result<fs::path> choose_package(const fs::path& staging_dir, const std::optional<fs::path>& package) {
  if (package) return *package;
  auto found = find_staged_packages(staging_dir);
  if (!found) return tl::unexpected(found.error());
  if (found->empty()) return fail("No package found in staging directory");
  return found->front();
}

Status create_marker(const fs::path& install_dir) {
  const fs::path marker = install_dir / kApplyMarkerName;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (!out)
    return tl::unexpected(fs_error("Cannot create", marker.string(), std::make_error_code(std::errc::io_error)));
  return {};
}

Status install_manifest_copy(const fs::path& staging_dir, const fs::path& install_dir) {
  const fs::path staged = staging_dir / kManifestFileName;
  if (!present(staged)) return {};
  return platform::copy_file_with_metadata(staged, install_dir / kManifestFileName);
}

// Unpacking and what depends on it; the installation is mixed until this returns.
Status unpack(const fs::path& package, const fs::path& staging_dir, const fs::path& install_dir) {
  auto log = log::get(log::kMain);
  if (auto s = create_marker(install_dir); !s) return s;
  log->info("Extracting {}...", package.string());
  if (auto s = extract_package(package, install_dir); !s) return s;
  if (auto s = install_manifest_copy(staging_dir, install_dir); !s) return s;
  log->info("Checking for updater self-update...");
  if (auto s = self_update(install_dir); !s) log->warn("Self-update skipped: {}", s.error().message);
  return {};
}

Status mark_pending(UpdateState& state, const fs::path& state_path, const fs::path& install_dir) {
  state.status = UpdateStatus::Pending;
  state.applied_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  state.startup_attempts = 0;
  if (auto s = save_state(state, state_path); !s) return s;
  std::error_code ec;
  fs::remove(install_dir / kApplyMarkerName, ec);
  if (ec) return tl::unexpected(fs_error("Cannot remove", (install_dir / kApplyMarkerName).string(), ec));
  return {};
}

}  // namespace

Result<std::vector<fs::path>> find_staged_packages(const fs::path& staging_dir) {
  std::error_code ec;
  fs::directory_iterator it(staging_dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot list", staging_dir.string(), ec));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".zst") out.push_back(it->path());
  }
  if (ec) return tl::unexpected(fs_error("Cannot list", staging_dir.string(), ec));
  return out;
}

// The staging directory is removed at the end, so it must not be (or hold) the installation.
Status check_staging_outside_install(const fs::path& staging_dir, const fs::path& install_dir) {
  std::error_code ec;
  const fs::path staging = fs::weakly_canonical(fs::absolute(staging_dir, ec), ec);
  const fs::path install = fs::weakly_canonical(fs::absolute(install_dir, ec), ec);
  const auto [mismatch, ignored] = std::mismatch(staging.begin(), staging.end(), install.begin(), install.end());
  if (mismatch != staging.end()) return {};
  return fail(fmt::format("Refusing to apply from {}: the staging directory contains the install directory",
                          staging_dir.string()));
}

Status apply_update(const fs::path& staging_dir, const fs::path& install_dir, UpdateState& state,
                    const fs::path& state_path, const std::optional<fs::path>& package) {
  auto log = log::get(log::kMain);
  log->info("Applying update...");
  if (auto s = check_staging_outside_install(staging_dir, install_dir); !s) return s;
  const bool keep_backup = present(install_dir / kBackupDirName) &&
                           (present(install_dir / kApplyMarkerName) || state.status == UpdateStatus::Applying);
  if (!keep_backup) {
    if (auto s = set_old_backup_aside(install_dir); !s) return s;
  }
  state.status = UpdateStatus::Applying;
  if (auto s = save_state(state, state_path); !s) {
    // Nothing else has changed yet: put the previous backup back where it was.
    if (!keep_backup && present(install_dir / kBackupOldDirName) && !present(install_dir / kBackupDirName))
      (void)rename_dir(install_dir / kBackupOldDirName, install_dir / kBackupDirName);
    return s;
  }
  if (keep_backup) {
    log->warn("Previous apply did not finish; keeping the existing backup");
    remove_quietly(install_dir / kBackupTempDirName);
    remove_quietly(install_dir / kBackupOldDirName);
  } else if (auto s = make_backup(install_dir); !s) {
    return s;
  }
  auto chosen = choose_package(staging_dir, package);
  if (!chosen) return tl::unexpected(chosen.error());
  if (auto s = unpack(*chosen, staging_dir, install_dir); !s) return s;
  if (auto s = mark_pending(state, state_path, install_dir); !s) return s;
  std::error_code ec;
  fs::remove_all(staging_dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot remove", staging_dir.string(), ec));
  log->info("Update applied successfully!");
  return {};
}

Status install_package(const fs::path& package, const fs::path& install_dir) {
  auto log = log::get(log::kMain);
  log->info("Installing from {}...", package.string());
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", install_dir.string(), ec));
  if (auto s = extract_package(package, install_dir); !s) return s;
  if (auto s = create_applications_symlink(install_dir); !s) return s;
  log->info("Installation complete at {}", install_dir.string());
  return {};
}

}  // namespace dm
