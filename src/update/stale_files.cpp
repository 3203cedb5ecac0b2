#include "update/stale_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "extract/delta_io.hpp"
#include "install/tree_paths.hpp"
#include "update/dirs_in_the_way.hpp"
#include "update/installed_files.hpp"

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

// Whether the entry at dir/name is still what `entry` installed, without following a link.
Verdict judge(int dir, const std::string& name, const FileListEntry& entry) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Verdict::Gone;
  return holds_as_listed(dir, name, entry) ? Verdict::Remove : Verdict::Changed;
}

Result<Verdict> remove_one(const std::filesystem::path& install_dir, const FileListEntry& entry) {
  Result<delta::Beneath> parent = delta::open_parent_beneath(install_dir, entry.path);
  if (!parent) return Verdict::Gone;  // its directory is gone too, or is not one we may enter
  const Verdict verdict = judge(parent->dir.get(), parent->name, entry);
  if (verdict != Verdict::Remove) return verdict;
  const bool directory = entry.kind == FileListEntry::Kind::Directory;
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), directory ? AT_REMOVEDIR : 0) == 0) return Verdict::Remove;
  if (errno == ENOENT) return Verdict::Gone;
  if (directory && (errno == ENOTEMPTY || errno == EEXIST)) return Verdict::NotEmpty;
  return tl::unexpected(
      fs_error("Cannot remove", parent->path.string(), std::error_code(errno, std::generic_category())));
}

}  // namespace

Result<StaleEntries> remove_stale_entries(const std::filesystem::path& install_dir, const FileList& previous,
                                          const FileList& next, const std::shared_ptr<spdlog::logger>& log) {
  const FoldedListing kept_paths = listing_of(next);
  StaleEntries out;
  // Lists are sorted with parents first: backwards, a directory comes after everything in it.
  for (auto it = previous.entries.rbegin(); it != previous.entries.rend(); ++it) {
    if (find_listed(kept_paths, it->path) != nullptr) continue;
    DM_TRY_ASSIGN(const Verdict verdict, remove_one(install_dir, *it));
    if (verdict == Verdict::Remove) out.removed.push_back(it->path);
    if (verdict == Verdict::Changed) {
      log->warn("Keeping {}: the new release no longer has it, but it changed after it was installed", it->path);
      out.kept.push_back(it->path);
    }
    if (verdict == Verdict::NotEmpty) {
      log->warn("Keeping {}: the new release no longer has it, but it holds files the release did not install",
                it->path);
      out.kept.push_back(it->path);
    }
  }
  if (!out.removed.empty())
    log->info("Removed {} entries of {} that {} no longer has", out.removed.size(), previous.version, next.version);
  return out;
}

Status remove_dropped_entries(const std::filesystem::path& install_dir, const FileList* next,
                              const std::shared_ptr<spdlog::logger>& log) {
  if (next == nullptr) return {};
  const std::optional<FetchedFileList> previous = read_installed_list_copy(install_dir);
  if (!previous) return {};
  return remove_stale_entries(install_dir, previous->list, *next, log).map([](const StaleEntries&) {});
}

}  // namespace dm
