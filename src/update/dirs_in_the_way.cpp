/*
 * Finds directories standing where a release lists a file or a link, gathers what they hold that
 * no release list explains, and removes them only when nothing unexplained is left.
 * find_dirs_in_the_way walks the target list and hands each such directory to foreign_in, which
 * descends through open descriptors and puts every entry that is not a directory to listed_at and
 * holds_as_listed. The result feeds refuse_foreign_dirs, which remove_dirs_in_the_way runs before
 * its first removal. Entries are looked at relative to an open directory without following links,
 * so a link is compared as a link and never entered.
 */
#include "update/dirs_in_the_way.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "install/beneath.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Links followed while finding a listed path: a list's links form no long chains, a loop none.
constexpr int kMaxLinkHops = 16;
// Entries a message names before it only counts the rest.
constexpr std::size_t kNamedInMessage = 5;

const FileListEntry* find_entry(const FileList& list, std::string_view path) {
  // Lists are sorted by path in byte order.
  const auto it = std::lower_bound(list.entries.begin(), list.entries.end(), path,
                                   [](const FileListEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound stops at the first path not less than the one sought: seeking `lib/b` among
  // `lib/a` and `lib/c` lands on `lib/c`, so equality is tested too. The pointer goes into
  // list.entries and lasts only as long as they stay unchanged.
  return it != list.entries.end() && it->path == path ? &*it : nullptr;
}

// Where the link listed at `link` with `target` leads inside the tree; empty when it leaves it.
std::string resolve_link(std::string_view link, const std::string& target) {
  if (target.starts_with('/')) return {};
  // Worked out as text, without touching the disk: a link at `a/b/link` with target `../c` gives
  // `a/b/../c`, then `a/c`.
  const fs::path resolved = (fs::path(link).parent_path() / target).lexically_normal();
  // A target such as `c/` keeps its slash through normalising; listed_at appends a rest that
  // begins with one, so it is stripped.
  std::string text = resolved.generic_string();
  while (text.ends_with('/')) text.pop_back();
  // Climbing above the root leaves `..` in front: `a/link` with target `../../x` becomes `../x`
  // and is refused, as is a target that is the root itself.
  if (text.empty() || text == "." || text == ".." || text.starts_with("../")) return {};
  return text;
}

bool same_content(int dir, const std::string& name, const FileListEntry& entry) {
  // The entry may have changed since it was examined: O_NOFOLLOW refuses a link put there, and
  // O_NONBLOCK keeps the open from waiting on a pipe.
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return false;
  const Result<FileDigest> digest = digest_fd(fd.get(), name);
  // The size is compared again because the digest describes the bytes read now, not those the
  // earlier fstatat saw.
  return digest && digest->size == entry.size && digest->sha256 == digest_hex(entry.sha256);
}

// One list must match on both path and content; a path from one release with the content of
// another does not count. Null lists are skipped.
bool accounted(int dir, const std::string& name, const std::string& relative, std::span<const FileList* const> lists) {
  return std::any_of(lists.begin(), lists.end(), [&](const FileList* list) {
    const FileListEntry* e = list ? listed_at(*list, relative) : nullptr;
    return e != nullptr && holds_as_listed(dir, name, *e);
  });
}

UniqueFd open_subdirectory(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Adds to `foreign` what the open directory `dir` (at `relative`) holds that no list accounts for.
void collect_foreign(int dir, const std::string& relative, const fs::path& shown,
                     std::span<const FileList* const> lists, std::vector<std::string>& foreign) {
  Result<std::vector<std::string>> names = list_names_at(dir, shown);
  if (!names) {
    foreign.push_back(relative);  // what it holds is unknown: it must not go unnamed
    return;
  }
  for (const std::string& name : *names) {
    const std::string child = relative + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISDIR(st.st_mode)) {
      // Sockets, pipes and devices match no listed kind, so they end up here as foreign even at a
      // listed path.
      if (!accounted(dir, name, child, lists)) foreign.push_back(child);
      continue;
    }
    const UniqueFd sub = open_subdirectory(dir, name);
    if (!sub.is_open()) {
      foreign.push_back(child);
      continue;
    }
    // A subdirectory is not looked up in the lists itself: an empty one adds nothing, even when no
    // list names it.
    collect_foreign(sub.get(), child, shown / name, lists, foreign);
  }
}

std::vector<std::string> foreign_in(int parent, const std::string& name, const std::string& relative,
                                    const fs::path& shown, std::span<const FileList* const> lists) {
  std::vector<std::string> foreign;
  const UniqueFd dir = open_subdirectory(parent, name);
  if (!dir.is_open()) return {relative};
  collect_foreign(dir.get(), relative, shown, lists, foreign);
  // Directory reading gives no fixed order; sorting keeps the messages the same from run to run.
  std::sort(foreign.begin(), foreign.end());
  return foreign;
}

// False also when the entry is missing or cannot be examined, and for a link that leads to a
// directory.
bool is_directory_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes the directory `at` names, its parent opened for the owner meanwhile when it is read-only.
Status remove_one(const Beneath& at) {
  struct stat parent {};
  if (::fstat(at.dir.get(), &parent) != 0) return tl::unexpected(errno_error("Cannot remove", at.path.string(), errno));
  // Removing an entry needs write and search permission on its parent. A parent of mode 0555 has
  // owner bits 0500, so it becomes 0755 for the removal and 0555 again afterwards, whether or not
  // the removal worked.
  const bool opened = (parent.st_mode & S_IRWXU) != S_IRWXU;
  if (opened && ::fchmod(at.dir.get(), (parent.st_mode & 07777) | S_IRWXU) != 0)
    return tl::unexpected(errno_error("Cannot remove", at.path.string(), errno));
  Status removed = remove_at(at.dir.get(), at.name, at.path);
  if (opened) (void)::fchmod(at.dir.get(), parent.st_mode & 07777);
  return removed;
}

}  // namespace

bool holds_as_listed(int dir, const std::string& name, const FileListEntry& entry) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  switch (entry.kind) {
    case FileListEntry::Kind::File:
      // The size comes first, so a file of another length is turned down without reading it. Modes
      // are compared for no kind: changed permissions alone do not make an entry foreign.
      return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == entry.size &&
             same_content(dir, name, entry);
    case FileListEntry::Kind::Symlink:
      return S_ISLNK(st.st_mode) && read_link_at(dir, name) == entry.target;
    case FileListEntry::Kind::Directory:
      return S_ISDIR(st.st_mode);
  }
  return false;
}

// With `cur` listed as a link to `v2`, the path `cur/app` stops at the slash after `cur`, is
// rewritten to `v2/app`, and is looked up again from the start, since the new path may cross
// further links.
const FileListEntry* listed_at(const FileList& list, std::string_view path) {
  std::string way(path);
  // Allows sixteen rewrites and a last lookup; links that form a loop run out of hops and give
  // null.
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    std::size_t slash = way.find('/');
    for (; slash != std::string::npos; slash = way.find('/', slash + 1)) {
      const FileListEntry* parent = find_entry(list, std::string_view(way).substr(0, slash));
      if (parent == nullptr) return nullptr;
      if (parent->kind == FileListEntry::Kind::Symlink) break;
      if (parent->kind != FileListEntry::Kind::Directory) return nullptr;
    }
    // The last component is not followed: a link listed there is returned itself, for
    // holds_as_listed to compare its target.
    if (slash == std::string::npos) return find_entry(list, way);
    const std::string link = way.substr(0, slash);
    // The loop has just found this path as a link, so the lookup cannot give null.
    const std::string resolved = resolve_link(link, find_entry(list, link)->target);
    if (resolved.empty()) return nullptr;
    way = resolved + way.substr(slash);
  }
  return nullptr;
}

Result<std::vector<std::string>> foreign_entries(const fs::path& root, std::string_view path,
                                                 std::span<const FileList* const> lists) {
  Result<Beneath> at = open_parent_beneath(root, path);
  // A parent that cannot be opened is answered like a path that is no directory, with an empty
  // result and not an error.
  if (!at || !is_directory_at(at->dir.get(), at->name)) return std::vector<std::string>{};
  return foreign_in(at->dir.get(), at->name, std::string(path), at->path, lists);
}

Result<std::vector<DirInTheWay>> find_dirs_in_the_way(const fs::path& root, const FileList& target,
                                                      std::span<const FileList> earlier) {
  std::vector<const FileList*> lists = {&target};
  for (const FileList& list : earlier) lists.push_back(&list);
  std::vector<DirInTheWay> found;
  BeneathWalk walk(root);
  for (const FileListEntry& e : target.entries) {
    if (e.kind == FileListEntry::Kind::Directory) continue;
    Result<const Beneath*> at = walk.parent(e.path);
    // A parent that is missing or not a directory: the unpack makes it, and nothing stands below.
    if (!at || !is_directory_at((*at)->dir.get(), (*at)->name)) continue;
    // Recorded even when nothing foreign is inside: an empty `foreign` is what marks the directory
    // as removable.
    found.push_back({e.path, e.kind, foreign_in((*at)->dir.get(), (*at)->name, e.path, (*at)->path, lists)});
  }
  return found;
}

std::string foreign_text(const DirInTheWay& dir) {
  // With seven foreign entries, five are named and the text ends in "(and 2 more)".
  const std::size_t named = std::min(dir.foreign.size(), kNamedInMessage);
  std::string text = fmt::format("{} holds {} {} the release did not install: {}", dir.path, dir.foreign.size(),
                                 dir.foreign.size() == 1 ? "entry" : "entries",
                                 fmt::join(dir.foreign.begin(), dir.foreign.begin() + static_cast<long>(named), ", "));
  if (named < dir.foreign.size()) text += fmt::format(" (and {} more)", dir.foreign.size() - named);
  return text;
}

Status refuse_foreign_dirs(std::span<const DirInTheWay> dirs, std::string_view version) {
  std::vector<std::string> causes;
  for (const DirInTheWay& dir : dirs) {
    if (dir.foreign.empty()) continue;
    causes.push_back(fmt::format("{} is a directory where {} has a {}: {}", dir.path, version, kind_word(dir.listed),
                                 foreign_text(dir)));
  }
  if (causes.empty()) return {};
  return tl::unexpected(Error{fmt::format("Cannot install {} over directories holding files the release did not "
                                          "install (move them elsewhere and try again)",
                                          version),
                              std::move(causes)});
}

Status remove_dirs_in_the_way(const fs::path& root, std::span<const DirInTheWay> dirs, std::string_view version) {
  // Runs over the whole set first, so one foreign entry in any directory keeps all of them in
  // place.
  DM_TRY(refuse_foreign_dirs(dirs, version));
  for (const DirInTheWay& dir : dirs) {
    Result<Beneath> at = open_parent_beneath(root, dir.path);
    if (!at || !is_directory_at(at->dir.get(), at->name)) continue;
    // The first failure ends the run; directories removed before it stay removed.
    DM_TRY(remove_one(*at));
  }
  return {};
}

}  // namespace dm
