#include "install/backup.hpp"

#include "common/log.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "platform/durable.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& p) { (void)remove_tree(p); }

Status rename_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return tl::unexpected(fs_error("Cannot rename", from.string() + " to " + to.string(), ec));
  return platform::flush_directory(to.parent_path());
}

// .backup.new becomes .backup; the one it replaces is deleted once it no longer carries the name.
Status swap_in(const fs::path& install_dir) {
  const fs::path backup = install_dir / kBackupDirName;
  const fs::path old = install_dir / kBackupOldDirName;
  if (entry_present(backup)) {
    remove_quietly(old);
    DM_TRY(rename_dir(backup, old));
  }
  DM_TRY(rename_dir(install_dir / kBackupNewDirName, backup));
  remove_quietly(old);
  return {};
}

}  // namespace

Status make_backup(const fs::path& install_dir) {
  const fs::path temp = install_dir / kBackupTempDirName;
  log::get(log::kMain)->info("Creating backup...");
  remove_quietly(temp);
  remove_quietly(install_dir / kBackupNewDirName);
  Status copied = copy_dir_recursive(install_dir, temp, kReservedNames);
  if (copied) copied = platform::flush_file_system(temp);
  if (copied) copied = rename_dir(temp, install_dir / kBackupNewDirName);
  if (!copied) {
    remove_quietly(temp);
    return copied;
  }
  return swap_in(install_dir);
}

Status settle_backup(const fs::path& install_dir) {
  const fs::path backup = install_dir / kBackupDirName;
  if (!entry_present(backup)) {
    for (std::string_view waiting : {kBackupNewDirName, kBackupOldDirName}) {
      if (!entry_present(install_dir / waiting)) continue;
      DM_TRY(rename_dir(install_dir / waiting, backup));
      break;
    }
  }
  for (std::string_view work : {kBackupTempDirName, kBackupNewDirName, kBackupOldDirName})
    remove_quietly(install_dir / work);
  return {};
}

bool apply_cut_short(const fs::path& install_dir, const UpdateState& state) {
  return state.status == UpdateStatus::Applying || entry_present(install_dir / kApplyMarkerName);
}

bool repair_cut_short(const fs::path& install_dir) { return entry_present(install_dir / kRepairMarkerName); }

bool backup_must_stay(const fs::path& install_dir, const UpdateState& state) {
  return apply_cut_short(install_dir, state) || entry_present(install_dir / kRestoreMarkerName) ||
         repair_cut_short(install_dir);
}

}  // namespace dm
