#pragma once
// Directories standing where a release lists a link or a file: a release that turned a directory
// into a link or a file (the tree still holds the earlier release's directory), a player who made
// a listed link a real folder, a copying tool that turned a link into a copy of what it led to.
// Neither tar nor a rename can put the entry in place while the directory holds anything, and
// removing it must not take what a player keeps there: such a directory may go only when
// everything in it is accounted for by a release's list.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/file_list.hpp"

namespace dm {

struct DirInTheWay {
  std::string path;  // the entry the release lists there
  FileListEntry::Kind listed = FileListEntry::Kind::File;
  std::vector<std::string> foreign;  // what it holds that no list accounts for, sorted; empty: it may go
};

// Whether the entry `name` of the directory `dir` (not followed when it is a link) is what `entry`
// lists: the same type, a file with the same size and content, a link with the same target.
bool holds_as_listed(int dir, const std::string& name, const FileListEntry& entry);

// The entry `list` names at `path`, following the links it lists on the way (below a link, a
// copy of what the link leads to holds the same entries); null when it names none there or the
// way leaves the tree.
const FileListEntry* listed_at(const FileList& list, std::string_view path);

// What the directory at `path` below `root` (reached without following a link) holds that none
// of `lists` accounts for: files, links and other entries at a path a list names (listed_at) with
// holds_as_listed. Directories are entered, never named themselves unless they cannot be read
// (then what they hold is unknown). Empty when `path` is not a directory.
Result<std::vector<std::string>> foreign_entries(const std::filesystem::path& root, std::string_view path,
                                                 std::span<const FileList* const> lists);

// Every directory in `root` standing where `target` lists a link or a file, in list order, with
// what it holds that neither `target` nor any of `earlier` (the lists of the releases that may
// have put files in the tree) accounts for.
Result<std::vector<DirInTheWay>> find_dirs_in_the_way(const std::filesystem::path& root, const FileList& target,
                                                      std::span<const FileList> earlier);

// "{path} holds {n} entries the release did not install: {a}, {b}, ... (and {k} more)".
std::string foreign_text(const DirInTheWay& dir);

// Refuses what find_dirs_in_the_way found when any of them holds a foreign entry. Error:
// "Cannot install {version} over directories holding files the release did not install (move them
// elsewhere and try again)" with a cause per directory: "{path} is a directory where {version} has
// a {link|file}: {foreign_text}".
Status refuse_foreign_dirs(std::span<const DirInTheWay> dirs, std::string_view version);

// Removes the directories find_dirs_in_the_way found, with everything in them (refused first by
// refuse_foreign_dirs when one holds anything foreign), opening read-only ones and read-only
// parents for the owner while it works. Nothing is reached through a link; one already gone is
// passed over. Errors: those of refuse_foreign_dirs, "Cannot remove {path}: ...".
Status remove_dirs_in_the_way(const std::filesystem::path& root, std::span<const DirInTheWay> dirs,
                              std::string_view version);

}  // namespace dm
