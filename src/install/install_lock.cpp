#include "install/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "install/layout.hpp"
#include "install/tree.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPollInterval{50};

// flock needs no write access, so the lock file is opened read-only: one another user (root, once)
// created stays usable while it is readable. It is never opened through a link, and what cannot be
// opened as a regular file (a link, a directory, a file this user may not read) is replaced by a
// fresh one, which the directory's owner may always do.
Result<UniqueFd> open_lock_file(const fs::path& path) {
  constexpr int kFlags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), kFlags, 0644));
  struct stat st {};
  if (fd.is_open() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
  if (fd.is_open() || errno == ELOOP || errno == EACCES || errno == EISDIR) {
    fd = UniqueFd();
    DM_TRY(remove_tree(path));
    fd = UniqueFd(::open(path.c_str(), kFlags | O_EXCL, 0644));
  }
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open lock file", path.string(), errno));
  return fd;
}

// Whether `fd` is still the file at `path`: another run may have replaced the lock file between
// our open and our flock, and a lock on the unlinked file excludes nobody.
bool still_at(int fd, const fs::path& path) {
  struct stat held {};
  struct stat current {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
         held.st_ino == current.st_ino;
}

// True once the lock is held; false when `wait` ran out.
bool acquire(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// Opens and locks the lock file, again when it was replaced meanwhile. nullopt when `wait` ran out.
Result<std::optional<UniqueFd>> lock_file(const fs::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    DM_TRY_ASSIGN(UniqueFd fd, open_lock_file(path));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!acquire(fd.get(), std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
    if (still_at(fd.get(), path)) return std::optional<UniqueFd>(std::move(fd));
  }
}

}  // namespace

Result<InstallLock> lock_install_dir(const fs::path& install_dir, std::chrono::milliseconds wait) {
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", install_dir.string(), ec));
  DM_TRY_ASSIGN(std::optional<UniqueFd> fd, lock_file(install_dir / kLockFileName, wait));
  if (!fd) return fail(fmt::format("Another dm-updater is already working on {}", install_dir.string()));
  return InstallLock{std::move(*fd)};
}

std::optional<InstallLock> try_lock_install_dir(const fs::path& install_dir, std::chrono::milliseconds wait) {
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec)) return std::nullopt;
  auto fd = lock_file(install_dir / kLockFileName, wait);
  if (!fd || !*fd) return std::nullopt;
  return InstallLock{std::move(**fd)};
}

}  // namespace dm
