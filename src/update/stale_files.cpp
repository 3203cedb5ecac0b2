/*
 * Deletes from an installation what the previous release's file list names and the next one's does
 * not, provided the entry still matches what was installed. The entry point reads the previous
 * list from the install directory, then walks it backwards; each path absent from the next list is
 * judged through its parent's descriptor and unlinked by name. Changed entries and directories
 * that still hold something stay and are logged, while entries already gone are passed over
 * silently.
 */
#include "update/stale_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "extract/delta_io.hpp"
#include "install/tree_paths.hpp"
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

// A file that cannot be opened or read counts as different, so doubt keeps it. O_NONBLOCK stops
// the open from hanging if a FIFO took the name after the type check.
bool same_content(int dir, const std::string& name, const FileListEntry& entry) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return false;
  const Result<FileDigest> digest = digest_fd(fd.get(), name);
  return digest && digest->size == entry.size && digest->sha256 == entry.sha256;
}

// Whether the entry at dir/name is still what `entry` installed, without following a link.
Verdict judge(int dir, const std::string& name, const FileListEntry& entry) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Verdict::Gone;
  switch (entry.kind) {
    case FileListEntry::Kind::File:
      return S_ISREG(st.st_mode) && same_content(dir, name, entry) ? Verdict::Remove : Verdict::Changed;
    case FileListEntry::Kind::Symlink:
      return S_ISLNK(st.st_mode) && delta::read_link_at(dir, name) == entry.target ? Verdict::Remove : Verdict::Changed;
    case FileListEntry::Kind::Directory:
      // Only the type is compared; whether the directory is empty is left to unlinkat, which
      // refuses one that is not.
      return S_ISDIR(st.st_mode) ? Verdict::Remove : Verdict::Changed;
  }
  return Verdict::Changed;
}

// Verdict::Remove comes back only once the unlink has succeeded, so the caller can record it as
// done.
Result<Verdict> remove_one(const std::filesystem::path& install_dir, const FileListEntry& entry) {
  Result<delta::Beneath> parent = delta::open_parent_beneath(install_dir, entry.path);
  if (!parent) return Verdict::Gone;  // its directory is gone too, or is not one we may enter
  const Verdict verdict = judge(parent->dir.get(), parent->name, entry);
  if (verdict != Verdict::Remove) return verdict;
  const bool directory = entry.kind == FileListEntry::Kind::Directory;
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), directory ? AT_REMOVEDIR : 0) == 0) return Verdict::Remove;
  if (errno == ENOENT) return Verdict::Gone;
  if (directory && (errno == ENOTEMPTY || errno == EEXIST)) return Verdict::NotEmpty;
  // Any other failure ends the whole pass; what was removed before it stays removed, and a rerun
  // finds those entries gone.
  return tl::unexpected(
      fs_error("Cannot remove", parent->path.string(), std::error_code(errno, std::generic_category())));
}

}  // namespace

// Say data, data/a and data/b are all dropped and data/b was edited: data/b is kept, data/a is
// removed, then data is kept as not empty.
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

// Must run while the local manifest and list copy still describe the previous release: once they
// name the next one, both lists agree and nothing is stale. Without either list it succeeds and
// removes nothing.
Status remove_dropped_entries(const std::filesystem::path& install_dir, const FileList* next,
                              const std::shared_ptr<spdlog::logger>& log) {
  if (next == nullptr) return {};
  // A local copy that cannot be read now was readable when the update decided: nothing to compare.
  Result<std::optional<Manifest>> local = read_local_manifest(install_dir);
  if (!local || !*local) return {};
  const std::optional<FetchedFileList> previous = read_file_list_copy(install_dir, **local);
  if (!previous) return {};
  return remove_stale_entries(install_dir, previous->list, *next, log).map([](const StaleEntries&) {});
}

}  // namespace dm
