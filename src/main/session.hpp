#pragma once
// Taking the install directory for a run that changes it: the lock, then what earlier runs left
// half done. Both front ends start their work here.

#include <filesystem>

#include "common/error.hpp"
#include "main/install_lock.hpp"

namespace dm {

// Takes the lock (waiting up to kInstallLockWait), removes temporaries a killed run left, and,
// unless `finish_restore` is false, finishes a rollback an earlier run left half done.
Result<InstallLock> begin_install_work(const std::filesystem::path& install_dir, bool finish_restore = true);

}  // namespace dm
