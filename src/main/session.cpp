#include "main/session.hpp"

#include <string_view>

#include "common/atomic_file.hpp"
#include "extract/delta.hpp"
#include "main/layout.hpp"
#include "main/maintenance.hpp"
#include "main/state_store.hpp"

namespace dm {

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
