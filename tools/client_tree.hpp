#pragma once
// A client tree as the publisher reads it: every entry below the directory it ships, found with
// lstat (links are never followed), the shape both a delta and a release's file list are built from.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "common/error.hpp"
#include "delta/delta_format.hpp"

namespace dm::tools {

struct TreeEntry {
  DeltaEntryType type = DeltaEntryType::File;
  std::uint32_t mode = 0;  // st_mode & 07777
  std::uint64_t size = 0;  // files
  std::string target;      // links, as read
};
// Relative '/'-separated paths in string order, which puts every directory before its entries.
using Tree = std::map<std::string, TreeEntry>;

// Every entry below `root`. `strict` (a tree to ship): "Cannot publish {path}: ..." for a FIFO,
// socket or device, for a name or link target that is not UTF-8, for one of the updater's own
// entries at the top (is_updater_entry_name) and for a link the updater would refuse (link_problem,
// as far as it is known without the install directory); otherwise such entries are left out (a tree
// only read from).
Result<Tree> scan_tree(const std::filesystem::path& root, bool strict);

// scan_tree(root, true), and when the release ships its asset bundle on its own
// (`separate_asset_bundle`) no assets.dmpak at the top of the tree: "Cannot publish {path}: ...".
Status check_client_tree(const std::filesystem::path& root, bool separate_asset_bundle);

}  // namespace dm::tools
