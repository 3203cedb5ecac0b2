#pragma once
// Entries a release gives another type than a release players update from had: a directory that
// becomes a link or a file is worth a word to the publisher, since updaters must remove the
// directory before they unpack, and refuse while it holds what no release installed.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "manifest/file_list.hpp"

namespace dm::tools {

struct EarlierRelease;  // tools/publish_delta.hpp

struct RetypedEntry {
  std::string path;
  FileListEntry::Kind from = FileListEntry::Kind::File;
  FileListEntry::Kind to = FileListEntry::Kind::File;
};

// The paths both lists name with another type, in path order.
std::vector<RetypedEntry> retyped_entries(const FileList& from, const FileList& to);

// One note per entry `next` retypes relative to each release players may update from: the
// release published in `out_dir` now (its manifest.json) and each of `earlier`. For a directory
// that becomes a link or a file: "{path} is a directory in {old} and a {link|file} in {new}:
// updaters from {old} remove that directory before unpacking, and refuse the update while it
// holds files no release installed"; otherwise "{path} is a {kind} in {old} and a {kind} in
// {new}". A release without a readable file list gives no notes.
std::vector<std::string> retype_notes(const FileList& next, const std::filesystem::path& out_dir,
                                      std::span<const EarlierRelease> earlier);

}  // namespace dm::tools
