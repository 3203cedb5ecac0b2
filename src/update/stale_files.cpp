/*
 * Deletes from an installation the paths that earlier file lists name and the new one lacks.
 * remove_dropped_entries collects the earlier lists from the tree and hands them to
 * remove_stale_entries, which walks the map built by dropped_entries and calls remove_one for each
 * path. The map's keys and pointers refer into the `previous` lists, so these must stay alive and
 * unmodified until the walk ends. The Verdict decides whether a path is reported as removed, as
 * kept or not at all.
 */
#include "update/stale_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "install/beneath.hpp"
#include "install/tree_paths.hpp"
#include "update/applying_lists.hpp"
#include "update/dirs_in_the_way.hpp"

namespace dm {
namespace {

enum class Verdict { Remove, Changed, NotEmpty, Gone };

FoldedListing listing_of(const FileList& list) {
  FoldedListing listing;
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    const FileListEntry& e = list.entries[i];
    (void)add_listed(listing, e.path, e.kind == FileListEntry::Kind::Directory, i);
  }
  return listing;
}

// Whether the entry at dir/name is still what one of `entries` installed, without following a
// link: that one, or null.
const FileListEntry* installed_as(int dir, const std::string& name, std::span<const FileListEntry* const> entries) {
  for (const FileListEntry* e : entries) {
    if (holds_as_listed(dir, name, *e)) return e;
  }
  return nullptr;
}

// Works relative to the opened parent directory, so the check and the removal look in the same
// directory even if a path above it is renamed in between.
Result<Verdict> remove_one(const std::filesystem::path& install_dir, std::string_view path,
                           std::span<const FileListEntry* const> entries) {
  Result<Beneath> parent = open_parent_beneath(install_dir, path);
  if (!parent) return Verdict::Gone;  // its directory is gone too, or is not one we may enter
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Verdict::Gone;
  // A match with one release's entry is enough, and that entry's kind picks the unlinkat flag
  // below.
  const FileListEntry* entry = installed_as(parent->dir.get(), parent->name, entries);
  if (entry == nullptr) return Verdict::Changed;
  const bool directory = entry->kind == FileListEntry::Kind::Directory;
  // AT_REMOVEDIR makes unlinkat act as rmdir, which refuses a directory that still has entries, so
  // nothing inside goes with it.
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), directory ? AT_REMOVEDIR : 0) == 0) return Verdict::Remove;
  if (errno == ENOENT) return Verdict::Gone;
  // POSIX lets a system report a non-empty directory with either code.
  if (directory && (errno == ENOTEMPTY || errno == EEXIST)) return Verdict::NotEmpty;
  return tl::unexpected(
      fs_error("Cannot remove", parent->path.string(), std::error_code(errno, std::generic_category())));
}

// What the previous lists name and `next` does not, each path with every entry listed there. In
// byte order a directory comes before everything in it: backwards, its entries (from any list) go
// first.
using Dropped = std::map<std::string_view, std::vector<const FileListEntry*>, std::greater<>>;
Dropped dropped_entries(std::span<const FileList> previous, const FileList& next) {
  const FoldedListing kept_paths = listing_of(next);
  Dropped dropped;
  for (const FileList& list : previous) {
    for (const FileListEntry& e : list.entries) {
      // A path that differs from a new one only in what the folding ignores counts as kept: on a
      // volume that folds names too, unlinking the old spelling would delete the new file.
      if (find_listed(kept_paths, e.path) == nullptr) dropped[e.path].push_back(&e);
    }
  }
  return dropped;
}

// Names each version once, in order of first appearance: lists of 1.0, 1.1 and 1.0 give "1.0 and
// 1.1".
std::string versions_of(std::span<const FileList> lists) {
  std::vector<std::string_view> versions;
  for (const FileList& list : lists) {
    if (std::find(versions.begin(), versions.end(), list.version) == versions.end()) versions.push_back(list.version);
  }
  return fmt::format("{}", fmt::join(versions, " and "));
}

}  // namespace

Result<StaleEntries> remove_stale_entries(const std::filesystem::path& install_dir, std::span<const FileList> previous,
                                          const FileList& next, const std::shared_ptr<spdlog::logger>& log) {
  StaleEntries out;
  for (const auto& [path, entries] : dropped_entries(previous, next)) {
    // An error ends the walk here with earlier removals already done. Gone matches none of the
    // tests below, so a repeated run passes over those paths silently.
    DM_TRY_ASSIGN(const Verdict verdict, remove_one(install_dir, path, entries));
    if (verdict == Verdict::Remove) out.removed.emplace_back(path);
    if (verdict == Verdict::Changed) {
      log->warn("Keeping {}: the new release no longer has it, but it changed after it was installed", path);
      out.kept.emplace_back(path);
    }
    if (verdict == Verdict::NotEmpty) {
      log->warn("Keeping {}: the new release no longer has it, but it holds files the release did not install", path);
      out.kept.emplace_back(path);
    }
  }
  if (!out.removed.empty())
    log->info("Removed {} entries of {} that {} no longer has", out.removed.size(), versions_of(previous),
              next.version);
  return out;
}

Status remove_dropped_entries(const std::filesystem::path& install_dir, const FileList* next,
                              const std::shared_ptr<spdlog::logger>& log, std::string_view next_encoded) {
  if (next == nullptr) return {};
  std::vector<FileList> previous = lists_of_releases_in_tree(install_dir, next_encoded);
  // The apply's own list is kept among them: it drops nothing.
  std::erase_if(previous, [&](const FileList& list) { return list == *next; });
  return remove_stale_entries(install_dir, previous, *next, log).map([](const StaleEntries&) {});
}

}  // namespace dm
