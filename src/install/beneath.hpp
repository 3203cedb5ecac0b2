#pragma once
// Opening entries below a root (the installation, a copy of it) without following links: each is
// reached through a chain of directory descriptors, each opened without following a link, so a
// component swapped for a link makes the walk fail instead of leading elsewhere. Entries are then
// created, renamed, read and removed relative to the directory held open (the *at calls).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace dm {

enum class OpenKind { File, Directory };
// Opens `relative` (normalised, '/'-separated) below `root` without following a link at any of its
// components (root itself is followed: the caller names it). A file opens read-only, never blocks
// on a FIFO and must be regular ("{path} is not a regular file"); a directory opens read-only.
Result<UniqueFd> open_beneath(const std::filesystem::path& root, std::string_view relative, OpenKind kind);

// The directory holding `relative`, reached as open_beneath reaches it, and the name of the entry
// in it: what entries are created, renamed, removed and read relative to (the *at calls).
struct Beneath {
  UniqueFd dir;
  std::string name;            // the last component of `relative`
  std::filesystem::path path;  // root / relative, for messages
};
Result<Beneath> open_parent_beneath(const std::filesystem::path& root, std::string_view relative);

// Opens entries below one root as open_beneath and open_parent_beneath do, keeping the directory
// of the last one open: a walk in path order opens each directory once.
class BeneathWalk {
 public:
  explicit BeneathWalk(const std::filesystem::path& root) : root_(root) {}
  // Valid until the next call.
  Result<const Beneath*> parent(std::string_view relative);
  Result<UniqueFd> open(std::string_view relative, OpenKind kind);

 private:
  std::filesystem::path root_;
  std::string dir_;
  Result<Beneath> at_ = tl::unexpected(Error{"nothing opened yet", {}});
};

// A temporary entry (file or link) beside `at`'s entry in the directory held open, removed unless
// it was renamed into place over that entry.
class TempEntry {
 public:
  TempEntry(const Beneath& at, std::filesystem::path path) : at_(at), path_(std::move(path)) {}
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;
  ~TempEntry();
  // Errors: "Cannot rename {temp} to {path}: ...".
  Status rename_into_place();

 private:
  const Beneath& at_;
  std::filesystem::path path_;
};

// The target of the link `name` in `dir`; nullopt when it is not a link (or cannot be read).
std::optional<std::string> read_link_at(int dir, const std::string& name);

// The names in the directory `dir` (a descriptor; "." and ".." left out), collected before the
// caller acts on them. Errors: "{failure} {shown}: {reason}".
Result<std::vector<std::string>> list_names_at(int dir, const std::filesystem::path& shown,
                                               std::string_view failure = "Cannot list");

// Removes the entry `name` of `dir`: a file or link (never its target) or a directory with
// everything in it, also where its directories are read-only; every step is relative to a
// descriptor opened without following links. Absent is success. Errors: "Cannot remove {path}: ...".
Status remove_at(int dir, const std::string& name, const std::filesystem::path& shown);

// Removes the directory at `at`'s entry, with everything in it (remove_at), where a file or a link
// is to go: a rename can replace anything but a directory. Anything else there is left.
Status clear_directory_at(const Beneath& at);

}  // namespace dm
