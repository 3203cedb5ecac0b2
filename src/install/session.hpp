#pragma once
// Taking the install directory for a run that changes it: the lock, then what earlier runs left
// half done. Both front ends start their work here.

#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "common/log.hpp"
#include "install/install_lock.hpp"

namespace dm {

// What to do with a rollback an earlier run left half done: finish it first, or leave it to the
// work that follows (a rollback restores the backup anyway).
enum class InterruptedRestore { Finish, Leave };

// Takes the lock (waiting up to kInstallLockWait), removes the temporaries killed runs left (state,
// manifest, delta and asset-bundle builds), and deals with an interrupted rollback as `restore` says
// (its lines go to `log`, the caller's).
Result<InstallLock> begin_install_work(const std::filesystem::path& install_dir,
                                       InterruptedRestore restore = InterruptedRestore::Finish,
                                       const std::shared_ptr<spdlog::logger>& log = log::get(log::kMain));

}  // namespace dm
