/*
 * Compares the file list of the next release with those of the releases updaters may come from,
 * and words a note for each path whose kind changed. retype_notes gathers one base list per
 * version, the published release first, and runs each through retyped_entries and note_for. A base
 * whose manifest or list cannot be read is passed over, so the caller sees fewer notes and not an
 * error.
 */
#include "publish_retype.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/path_rules.hpp"
#include "publish_delta.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

// The file list `manifest` names below `dir`, when it can be read.
std::optional<FileList> list_of(const Manifest& manifest, const fs::path& dir) {
  if (!manifest.file_list) return std::nullopt;
  const std::optional<fs::path> path = path_inside(dir, manifest.file_list->url);
  if (!path) return std::nullopt;
  Result<FileList> list = read_file_list(*path);
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::string note_for(const RetypedEntry& e, std::string_view old_version, std::string_view new_version) {
  if (e.from == FileListEntry::Kind::Directory)
    return fmt::format(
        "{} is a directory in {} and a {} in {}: updaters from {} remove that directory before unpacking, and refuse "
        "the update while it holds files no release installed",
        e.path, old_version, kind_word(e.to), new_version, old_version);
  return fmt::format("{} is a {} in {} and a {} in {}", e.path, kind_word(e.from), old_version, kind_word(e.to),
                     new_version);
}

}  // namespace

std::vector<RetypedEntry> retyped_entries(const FileList& from, const FileList& to) {
  // Both lists are sorted by path: one pass over the two.
  std::vector<RetypedEntry> retyped;
  auto a = from.entries.begin();
  auto b = to.entries.begin();
  // Ends with the shorter list: what is left in the other has no counterpart to differ from.
  while (a != from.entries.end() && b != to.entries.end()) {
    // A path in one list only is an addition or a removal, not a retype. With `a` at "bin" and `b`
    // at "lib", only `a` moves on.
    if (a->path < b->path) {
      ++a;
    } else if (b->path < a->path) {
      ++b;
    } else {
      if (a->kind != b->kind) retyped.push_back({a->path, a->kind, b->kind});
      ++a;
      ++b;
    }
  }
  return retyped;
}

std::vector<std::string> retype_notes(const FileList& next, const fs::path& out_dir,
                                      std::span<const EarlierRelease> earlier) {
  std::vector<std::pair<std::string, FileList>> bases;
  // Starts with the next version, so a release that is already published is not compared with
  // itself.
  std::set<std::string> seen{next.version};
  if (Result<Manifest> current = read_manifest_file(out_dir / "manifest.json"); current) {
    // The list is tested before the version is marked as seen, so a version whose list cannot be
    // read here can still get it from `earlier`.
    if (std::optional<FileList> list = list_of(*current, out_dir); list && seen.insert(current->version).second)
      bases.emplace_back(current->version, std::move(*list));
  }
  for (const EarlierRelease& release : earlier) {
    if (std::optional<FileList> list = list_of(release.manifest, release.dir);
        list && seen.insert(release.manifest.version).second)
      bases.emplace_back(release.manifest.version, std::move(*list));
  }
  std::vector<std::string> notes;
  // Notes come out grouped by base release, in path order within each.
  for (const auto& [version, list] : bases) {
    for (const RetypedEntry& e : retyped_entries(list, next)) notes.push_back(note_for(e, version, next.version));
  }
  return notes;
}

}  // namespace dm::tools
