/*
 * Keeps updaters from working on one install directory at the same time, using flock on a file
 * inside it. Both entry points open the file, poll for the lock and move the descriptor into the
 * InstallLock, because the lock lasts only while that descriptor is open. lock_install_dir creates
 * the directory and reports errors; try_lock_install_dir turns every failure into nullopt.
 */
#include "main/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "main/layout.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPollInterval{50};

// Never opened through a link: something planted at the lock's name is replaced by a fresh file.
Result<UniqueFd> open_lock_file(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, O_NONBLOCK avoids waiting on a FIFO, and
  // O_CLOEXEC stops an executed program from inheriting the descriptor and with it the lock.
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  struct stat st {};
  if (fd.is_open() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
  // After a failed open the fstat above was skipped, so errno is still the open's.
  if (fd.is_open() || errno == ELOOP) {
    fd = UniqueFd();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return tl::unexpected(errno_error("Cannot remove", path.string(), errno));
    // O_EXCL accepts only a file created by this very call; an entry that reappeared after the
    // unlink makes it fail.
    fd = UniqueFd(::open(path.c_str(), kFlags | O_EXCL, 0600));
  }
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open lock file", path.string(), errno));
  return fd;
}

// True once the lock is held; false when `wait` ran out.
bool acquire(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Tries before looking at the deadline, so a zero wait still gets one attempt. With a wait of
  // 120 ms the tries fall at about 0, 50, 100 and 150 ms.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace

Result<InstallLock> lock_install_dir(const fs::path& install_dir, std::chrono::milliseconds wait) {
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", install_dir.string(), ec));
  DM_TRY_ASSIGN(UniqueFd fd, open_lock_file(install_dir / kLockFileName));
  if (!acquire(fd.get(), wait))
    return fail(fmt::format("Another dm-updater is already working on {}", install_dir.string()));
  return InstallLock{std::move(fd)};
}

std::optional<InstallLock> try_lock_install_dir(const fs::path& install_dir, std::chrono::milliseconds wait) {
  std::error_code ec;
  // A missing directory is left missing, with nothing to lock.
  if (!fs::is_directory(install_dir, ec)) return std::nullopt;
  auto fd = open_lock_file(install_dir / kLockFileName);
  if (!fd || !acquire(fd->get(), wait)) return std::nullopt;
  return InstallLock{std::move(*fd)};
}

}  // namespace dm
