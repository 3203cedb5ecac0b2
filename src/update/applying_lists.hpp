#pragma once
// The file lists of the releases an apply began to install since the installation last held one
// release whole, kept in .apply-lists. An apply cut short leaves files of its release in the tree
// while the list copy still names the release before it: without these lists, a directory that
// apply filled where a later release has a link or a file would count as a player's for good, and
// what only that release had would stay behind.

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/file_list.hpp"

namespace dm {

// Adds `list` (nothing without one) to the kept lists, written whole and flushed; the apply calls
// it before it saves `applying`. `encoded`: the list's bytes as fetched, written as they are (a
// large list encoded again would take several times its text in memory); empty, it is encoded.
// `whole`: the tree holds one release whole (the apply has just backed it up), so the lists kept
// before it go first.
Status keep_applying_list(const std::filesystem::path& install_dir, const FileList* list, std::string_view encoded,
                          bool whole);

// Removes the kept lists: the tree holds one release whole again, the one its local copy names.
Status clear_applying_lists(const std::filesystem::path& install_dir);

// The lists of what releases may have put in the tree: the installed release's list copy (when it
// is the one the local copy names) and the kept lists. A list that cannot be read is left out:
// what it would account for then counts as a player's, so nothing is removed unnamed. The kept
// list whose bytes are `left_out` (keep_applying_list's `encoded`) is not read.
std::vector<FileList> lists_of_releases_in_tree(const std::filesystem::path& install_dir,
                                                std::string_view left_out = {});

}  // namespace dm
