#include "install/session.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

#include "install/layout.hpp"
#include "install/restore.hpp"
#include "install/state_store.hpp"
#include "install/tree.hpp"
#include "platform/atomic_file.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

bool is_delta_temporary(const fs::directory_entry& entry, std::error_code& ec) {
  // A temporary link is removed itself; a directory of that name is not one of ours.
  return entry.path().filename().string().starts_with(kDeltaTempPrefix) &&
         (entry.is_symlink(ec) || entry.is_regular_file(ec));
}

// The files and links a delta apply or an asset-bundle patch that was killed left next to what it
// was building (".dm-delta-XXXXXX"). An asset-bundle patch builds at the top; a delta apply or a
// repair anywhere, but always under the apply or the repair marker, so the whole tree is walked
// only while one of them is there: a launch of a large installation does not pay for a walk. The updater's reserved
// names are never entered; links are removed, never followed; errors are ignored (a leftover is
// only wasted space).
void remove_delta_temporaries(const fs::path& install_dir) {
  std::error_code ec;
  std::vector<fs::path> found;
  const bool whole_tree =
      entry_present(install_dir / kApplyMarkerName) || entry_present(install_dir / kRepairMarkerName);
  fs::recursive_directory_iterator it(install_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() == 0 && is_reserved_name(it->path().filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    if (!whole_tree) it.disable_recursion_pending();
    if (is_delta_temporary(*it, ec)) found.push_back(it->path());
  }
  for (const fs::path& path : found) fs::remove(path, ec);
}

}  // namespace

Result<InstallLock> begin_install_work(const std::filesystem::path& install_dir, InterruptedRestore restore,
                                       const std::shared_ptr<spdlog::logger>& log) {
  DM_TRY_ASSIGN(InstallLock lock, lock_install_dir(install_dir, kInstallLockWait));
  // What runs killed while writing left behind; no other run can be writing now.
  for (std::string_view name : kWholeRecordNames) remove_stale_temporaries(install_dir / name);
  remove_delta_temporaries(install_dir);
  if (restore == InterruptedRestore::Finish) {
    StateStore store = StateStore::load_in(install_dir);
    DM_TRY(finish_interrupted_restore(install_dir, store, log));
  }
  return lock;
}

}  // namespace dm
