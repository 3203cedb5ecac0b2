#include "main/session.hpp"

#include <string_view>

#include "common/atomic_file.hpp"
#include "main/layout.hpp"
#include "main/maintenance.hpp"
#include "main/state.hpp"

namespace dm {

Result<InstallLock> begin_install_work(const std::filesystem::path& install_dir, bool finish_restore) {
  auto lock = lock_install_dir(install_dir, kInstallLockWait);
  if (!lock) return lock;
  for (std::string_view name : {kStateFileName, kManifestFileName}) remove_stale_temporaries(install_dir / name);
  if (finish_restore) {
    const std::filesystem::path state_path = install_dir / kStateFileName;
    UpdateState state = load_state(state_path).value_or(UpdateState{});
    DM_TRY(finish_interrupted_restore(install_dir, state, state_path));
  }
  return lock;
}

}  // namespace dm
