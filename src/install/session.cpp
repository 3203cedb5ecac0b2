#include "install/session.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

#include "install/layout.hpp"
#include "install/restore.hpp"
#include "install/state_store.hpp"
#include "platform/atomic_file.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// The files and links a delta apply or an asset-bundle patch that was killed left next to what it
// was building (".dm-delta-XXXXXX"), anywhere in the installation except below the updater's
// reserved names. Links are removed, never followed; errors are ignored (a leftover is only wasted
// space).
void remove_delta_temporaries(const fs::path& install_dir) {
  std::error_code ec;
  std::vector<fs::path> found;
  fs::recursive_directory_iterator it(install_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && is_reserved_name(name)) {
      it.disable_recursion_pending();
      continue;
    }
    // A temporary link is removed itself; a directory of that name is not one of ours.
    if (name.starts_with(kDeltaTempPrefix) && (it->is_symlink(ec) || it->is_regular_file(ec)))
      found.push_back(it->path());
  }
  for (const fs::path& path : found) fs::remove(path, ec);
}

}  // namespace

Result<InstallLock> begin_install_work(const std::filesystem::path& install_dir, InterruptedRestore restore) {
  DM_TRY_ASSIGN(InstallLock lock, lock_install_dir(install_dir, kInstallLockWait));
  // What runs killed while writing left behind; no other run can be writing now.
  for (std::string_view name : {kStateFileName, kManifestFileName}) remove_stale_temporaries(install_dir / name);
  remove_delta_temporaries(install_dir);
  if (restore == InterruptedRestore::Finish) {
    StateStore store = StateStore::load_in(install_dir);
    DM_TRY(finish_interrupted_restore(install_dir, store));
  }
  return lock;
}

}  // namespace dm
