#pragma once
// The paths a release's tree may hold below the install directory, as a list of them (a delta's
// index, a release's file list) names them: one set of rules for every such list, checked before
// anything reads or writes the installation.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dm {

enum class TreePathProblem {
  None,
  Outside,        // absolute, or a ".." component: it would land outside the install directory
  NotNormalised,  // empty, an empty or "." component, NUL or another control character, not UTF-8
  Reserved,       // its first component is one of the updater's own entries (is_updater_entry_name)
};

// What is wrong with `path` ('/'-separated, relative to the install directory), checked in the
// order of the enumeration.
TreePathProblem tree_path_problem(std::string_view path);

// tree_path_problem as an error of the list `list` ("Delta", "File list"): "{list} entry lands
// outside the install directory: {path}", "{list} contains a reserved name: {path}", or
// "{invalid}: path `{path}` is not normalised" (`invalid` titles the list's other errors).
Status check_tree_path(std::string_view path, std::string_view list, std::string_view invalid);

// The '/'-separated path above `path`; empty at the top.
std::string_view parent_of(std::string_view path);

// A symbolic link's target as a list may carry it: not empty, no NUL, valid UTF-8.
bool is_link_target_text(std::string_view target);

// The paths a symbolic link can name `dir` by: its absolute path and, when different, its real path.
std::vector<std::filesystem::path> destination_forms(const std::filesystem::path& dir);

// The one rule for links a release makes (package, delta, file list): why a symbolic link at
// `link_path` (relative to the install directory, normalised) to `target` may not be made, as
// "leads to the install directory itself" or "leads to {entry}", or nullopt. It may not lead onto
// the install directory itself nor into one of the updater's own entries (is_updater_entry_name):
// whatever is later written through it would reach them. Judged lexically, as the target need not
// exist yet, from each of `roots` (destination_forms of the install directory). With no roots
// (where the tree will be is not known), only targets that neither are absolute nor climb above
// the top on their way are judged; the rest is left to the check that knows the roots.
std::optional<std::string> link_problem(const std::filesystem::path& link_path, std::string_view target,
                                        std::span<const std::filesystem::path> roots);

// The paths of a list seen so far, by their name as macOS compares names (fold_file_name): there
// `Foo` and `foo` are one entry. The views point into the caller's list, which must outlive it.
struct ListedPath {
  std::string_view path;
  bool directory = false;
  std::size_t index = 0;  // the entry's position in the caller's list
};
using FoldedListing = std::map<std::string, ListedPath, std::less<>>;

// The entry listed under `path`'s folded name, or null.
const ListedPath* find_listed(const FoldedListing& listing, std::string_view path);

// Adds the next entry of a list in which parents come before their entries. Returns why it may not
// be added: "entry {path}: its directory is not listed before it" (also when that is a file or a
// link, or spelled otherwise), "entry {path} is listed twice", "entries {a} and {b} are the same
// name on macOS".
std::optional<std::string> add_listed(FoldedListing& listing, std::string_view path, bool directory, std::size_t index);

}  // namespace dm
