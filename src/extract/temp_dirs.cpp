#include "extract/temp_dirs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "dm-extract-";
constexpr char kLockName[] = "lock";
// Created and locked under this name, then renamed to kLockName: a lock file that is visible is
// always already held, so a cleanup can never take it in the moment between creation and flock.
constexpr char kNewLockName[] = "lock.new";
constexpr std::time_t kUnlockedMaxAge = 60 * 60;

Result<UniqueFd> create_lock(const fs::path& dir) {
  const fs::path fresh = dir / kNewLockName;
  UniqueFd fd(::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open", fresh.string(), errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return tl::unexpected(errno_error("Cannot lock", fresh.string(), errno));
  if (::rename(fresh.c_str(), (dir / kLockName).c_str()) != 0)
    return tl::unexpected(errno_error("Cannot rename", fresh.string(), errno));
  return fd;
}

// Whether the directory `name` in `parent` is a leftover nobody uses. Opened without following
// links; the lock is taken through `lock`, which the caller keeps until the directory is gone.
bool is_stale(int parent, const char* name, UniqueFd& lock) {
  UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir.is_open() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  lock = UniqueFd(::openat(dir.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (lock.is_open()) return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
  return errno == ENOENT && std::time(nullptr) - st.st_mtime > kUnlockedMaxAge;
}

}  // namespace

Result<std::unique_ptr<ExtractTempDir>> ExtractTempDir::create(const fs::path& parent) {
  std::string pattern = (parent / (std::string(kPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("Failed to create temp directory", errno_error("Cannot create directory", pattern, errno));
  auto lock = create_lock(pattern);
  if (!lock) {
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return fail("Failed to create temp directory", lock.error());
  }
  return std::unique_ptr<ExtractTempDir>(new ExtractTempDir(pattern, std::move(*lock)));
}

ExtractTempDir::~ExtractTempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void remove_stale_temp_dirs(const fs::path& parent) {
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.is_open()) return;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    UniqueFd lock;
    if (!is_stale(parent_fd.get(), name.c_str(), lock)) continue;
    // remove_all removes symbolic links inside, never what they point to.
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
    auto log = log::get(log::kExtract);
    if (remove_ec)
      log->warn("Cannot remove {} left by an earlier run: {}", it->path().string(), remove_ec.message());
    else
      log->info("Removed {} left by an earlier run", it->path().string());
  }
}

}  // namespace dm
