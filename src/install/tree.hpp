#pragma once
// Whole-tree operations on the installation: copying with exclusions, and what a backup, a
// restore or a removal needs to work on trees whose directories the release made read-only.
// Symbolic links inside a tree are never followed: they are copied or removed as links.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dm {

// Copies the directory `from` (followed if it is a link: the caller names it) into `to`, skipping
// excluded names (compared ignoring ASCII case) at every depth. Inside the tree, symbolic links are
// copied as links with the same target text (dangling ones too), regular files keep their mode and
// extended attributes, and FIFOs, sockets and devices are skipped with a warning, never opened.
// Directories keep their mode: each is filled while owner-writable and gets the source's mode
// last, so a read-only directory is copied read-only; read-only directories already at `to` are
// opened for the owner while being filled. An entry of another kind at `to` is replaced.
// `place_file`, when given, puts each regular file at its target in place of the copy (a file
// already there is its to replace); it gets the file's path below `from`, '/'-separated.
using FilePlacer = std::function<Status(const std::filesystem::path& source, const std::filesystem::path& target,
                                        const std::string& relative)>;
Status copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::span<const std::string_view> excluded, const FilePlacer& place_file = nullptr);

// Calls `visit` for every entry below `root` (not `root` itself), parents before their entries,
// with its path below `root` ('/'-separated) and its lstat: the entries copy_dir_recursive would
// copy with the same exclusions (the updater's temporaries left out too; links not followed). An
// entry that cannot be read or listed is passed over: for measures, not for copies.
using EntryVisitor =
    std::function<void(const std::filesystem::path& path, const std::string& relative, const struct stat& st)>;
void visit_tree(const std::filesystem::path& root, std::span<const std::string_view> excluded,
                const EntryVisitor& visit);

struct DirMode {
  std::filesystem::path path;
  std::filesystem::perms mode;  // the mode before it was changed
};

// Gives every directory under `root` (`root` included) that lacks owner read, write or search
// permission those owner bits (nothing for group or others), so its entries can be listed, created
// and removed; links are not followed and excluded names (ignoring ASCII case) are skipped at every
// depth. Returns the directories changed with their previous modes, in walk order (parents first).
// A `root` that is not a directory gives an empty list. When a change fails (the directory belongs
// to another user), what was already changed is put back and the error names the directory, the
// reason and its mode.
Result<std::vector<DirMode>> open_directories_for_writing(const std::filesystem::path& root,
                                                          std::span<const std::string_view> excluded);

// Sets the recorded modes back, deepest first; paths that are gone or no longer directories are
// passed over, and errors are ignored (best effort after the work is done).
void restore_directory_modes(std::span<const DirMode> changed);

// The entries of `dir` that `keep` accepts, in listing order, collected before the caller acts on
// them (removing entries while iterating the same directory may skip some). Errors read
// "Cannot list {dir}: {reason}".
Result<std::vector<std::filesystem::path>> list_directory(
    const std::filesystem::path& dir, const std::function<bool(const std::filesystem::path&)>& keep);

// Whether anything exists at `path`: a link counts, and is never followed.
bool entry_present(const std::filesystem::path& path);

// Removes a file, a link (never its target) or a whole directory tree whose directories may be
// read-only. A tree holding a directory that cannot be opened for writing fails before anything is
// removed. An absent path is success. Errors read "Cannot remove {path}: {reason}".
Status remove_tree(const std::filesystem::path& path);

}  // namespace dm
