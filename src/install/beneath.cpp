/*
 * Reaches entries under a root through directory descriptors held open, so that a path component
 * turned into a link stops the walk. A path is first resolved to its parent directory and last
 * name, and the opening, renaming and removing then work from that pair. The walker keeps the last
 * parent it opened and reuses it while the directory part of the path stays the same. Removal
 * recurses with the same kind of descriptor, one held open per level of depth.
 */
#include "install/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace dm {

namespace fs = std::filesystem;

Result<Beneath> open_parent_beneath(const fs::path& root, std::string_view relative) {
  Beneath at{UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}, root / relative};
  if (!at.dir.is_open()) return tl::unexpected(errno_error("Cannot open", root.string(), errno));
  std::size_t start = 0;
  // For "a/b/c" the loop opens a, then b inside it, and leaves start at 4, so the name becomes
  // "c". A path without a slash skips the loop and stays in the root.
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string part(relative.substr(start, slash - start));
    UniqueFd next(::openat(at.dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) return tl::unexpected(errno_error("Cannot open", at.path.string(), errno));
    at.dir = std::move(next);
  }
  at.name = std::string(relative.substr(start));
  return at;
}

namespace {

Result<UniqueFd> open_at(const Beneath& at, OpenKind kind) {
  const std::string full = at.path.string();
  const int flags = kind == OpenKind::File ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(at.dir.get(), at.name.c_str(), flags));
  // O_NOFOLLOW makes a link at the last component fail with ELOOP, reported in the same words as
  // any other non-regular entry.
  if (!fd.is_open() && errno == ELOOP && kind == OpenKind::File) return fail(full + " is not a regular file");
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open", full, errno));
  if (kind == OpenKind::Directory) return fd;
  // The type is read from the open descriptor, so the answer holds for the very entry the caller
  // will read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno_error("Cannot read", full, errno));
  if (!S_ISREG(st.st_mode)) return fail(full + " is not a regular file");
  // O_NONBLOCK was only there for the open; the caller gets a descriptor with ordinary blocking
  // reads.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return tl::unexpected(errno_error("Cannot open", full, errno));
  return fd;
}

}  // namespace

Result<UniqueFd> open_beneath(const fs::path& root, std::string_view relative, OpenKind kind) {
  DM_TRY_ASSIGN(const Beneath at, open_parent_beneath(root, relative));
  return open_at(at, kind);
}

Result<const Beneath*> BeneathWalk::parent(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
  // at_ starts out as an error and a failed open leaves one, so both cases open again even when
  // the directory text matches.
  if (!at_ || dir != dir_) {
    at_ = open_parent_beneath(root_, relative);
    dir_ = std::string(dir);
  }
  if (!at_) return tl::unexpected(at_.error());
  // The kept directory may have served another entry, so name and path are set anew on each call.
  at_->name = std::string(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
  at_->path = root_ / relative;
  return &*at_;
}

Result<UniqueFd> BeneathWalk::open(std::string_view relative, OpenKind kind) {
  DM_TRY_ASSIGN(const Beneath* at, parent(relative));
  return open_at(*at, kind);
}

TempEntry::~TempEntry() {
  // Only the file name is used, so the temporary entry must lie directly in at_.dir, and the
  // Beneath it refers to must outlive it unchanged.
  if (!path_.empty()) ::unlinkat(at_.dir.get(), path_.filename().c_str(), 0);
}

Status TempEntry::rename_into_place() {
  if (::renameat(at_.dir.get(), path_.filename().c_str(), at_.dir.get(), at_.name.c_str()) != 0)
    return tl::unexpected(errno_error(fmt::format("Cannot rename {} to", path_.string()), at_.path.string(), errno));
  // An empty path tells the destructor there is nothing to remove; after a failed rename it stays
  // set and the temporary entry goes.
  path_.clear();
  return {};
}

std::optional<std::string> read_link_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // One byte more than the reported size exposes growth: for size 5 the buffer is 6, and a read
  // that fills all 6 is rejected.
  std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  // A link changed between the two calls to a longer target reads as truncated: not ours.
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

Result<std::vector<std::string>> list_names_at(int dir, const fs::path& shown, std::string_view failure) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // stays open. Both share one read position, so `dir` should not have been listed before.
  const int copy = ::dup(dir);
  DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
  if (stream == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    if (copy >= 0) ::close(copy);
    return tl::unexpected(errno_error(failure, shown.string(), err));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

Status remove_at(int dir, const std::string& name, const fs::path& shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(errno_error("Cannot remove", shown.string(), errno));
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.is_open()) return tl::unexpected(errno_error("Cannot remove", shown.string(), errno));
    // A read-only directory is opened for its owner: it is going anyway.
    if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(sub.get(), (st.st_mode & 07777) | S_IRWXU) != 0)
      return tl::unexpected(errno_error("Cannot remove", shown.string(), errno));
    DM_TRY_ASSIGN(const auto names, list_names_at(sub.get(), shown, "Cannot remove"));
    for (const std::string& child : names) DM_TRY(remove_at(sub.get(), child, shown / child));
  }
  // A directory is empty by now and needs AT_REMOVEDIR; an entry that vanished meanwhile counts as
  // removed.
  if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return tl::unexpected(errno_error("Cannot remove", shown.string(), errno));
  return {};
}

Status clear_directory_at(const Beneath& at) {
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return {};
  return remove_at(at.dir.get(), at.name, at.path);
}

}  // namespace dm
