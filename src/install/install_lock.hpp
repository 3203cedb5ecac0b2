#pragma once
// One updater at a time per install directory: an exclusive advisory lock on a file inside it.
// The kernel drops the lock when the process ends, however it ends, so a crash never leaves a
// stale lock behind.

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace dm {

// How long a run that changes the installation waits for another one to finish.
inline constexpr std::chrono::milliseconds kInstallLockWait{5000};
// How long read-only work waits before going on without the lock.
inline constexpr std::chrono::milliseconds kReadOnlyLockWait{500};

// Held while alive; released when destroyed (or when the process ends).
struct InstallLock {
  UniqueFd fd;
};

// Creates the install directory if needed and takes the lock, waiting up to `wait`.
// "Another dm-updater is already working on {install_dir}" when it stays taken.
Result<InstallLock> lock_install_dir(const std::filesystem::path& install_dir, std::chrono::milliseconds wait);

// For read-only work: the lock when it can be had within `wait`, nullopt when another updater
// holds it or the install directory does not exist (nothing is created).
std::optional<InstallLock> try_lock_install_dir(const std::filesystem::path& install_dir,
                                                std::chrono::milliseconds wait);

}  // namespace dm
