#pragma once
// Checking an installation against its release's file list: which listed entries are missing,
// changed, of another type or mode, and what the tree holds that the release does not list. The
// tree is only read: every entry is reached without following a link, and a FIFO or a device is
// never opened.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "download/http.hpp"
#include "install/file_record.hpp"
#include "manifest/file_list.hpp"
#include "manifest/manifest.hpp"
#include "update/list_copy.hpp"
#include "update/step_reporter.hpp"

namespace dm {

struct WrongType {
  std::string path;
  FileListEntry::Kind expected = FileListEntry::Kind::File;
  // A directory standing where a link or a file is listed: what it holds that the release does
  // not account for (foreign_entries), sorted. `repair` replaces it only when this is empty.
  std::vector<std::string> holds = {};
};

struct WrongMode {
  std::string path;
  unsigned mode = 0;      // the permission bits installed
  unsigned expected = 0;  // the listed ones as an unpack leaves them (less the umask for a player)
};

struct TreeComparison {
  std::size_t checked = 0;  // the list's entries, and the asset bundle when the release has one
  std::vector<std::string> missing;
  std::vector<std::string> changed;
  std::vector<WrongType> wrong_type;
  std::vector<WrongMode> wrong_mode;  // only entries whose type and content are right
  std::vector<std::string> unlisted;  // sorted, WrongType::holds included; never part of the damage
  std::vector<std::size_t> damaged;   // the list's entries to repair, by position, in list order
  bool asset_damaged = false;         // assets.dmpak is missing or has another digest

  bool intact() const { return damaged.empty() && !asset_damaged; }
  std::size_t damage_count() const { return damaged.size() + (asset_damaged ? 1 : 0); }
};

// How a check uses the installation's file record: every digest it computes is noted in `files`,
// and with `trust` a file the record vouches for is not read.
struct RecordUse {
  FileRecord files;
  bool trust = false;
};

// Compares `install_dir` with `list` and, when `asset_sha256` is given, assets.dmpak with that
// digest. A file whose size differs is changed without being read; the others are hashed on two
// threads (see RecordUse). A directory where a link or a file is listed is searched for what it
// holds that the release does not account for (WrongType::holds). Not reported as unlisted: the updater's own names
// (reserved names, its temporaries, manifest.json, the list copy, the logs, assets.dmpak). Errors only when the install
// directory itself cannot be read.
Result<TreeComparison> compare_with_list(const FileList& list, const std::filesystem::path& install_dir,
                                         const std::optional<std::string>& asset_sha256, RecordUse* record = nullptr);

// The installed release and the file list to check it against.
struct InstalledRelease {
  Manifest manifest;  // the local copy
  FetchedFileList list;
  bool fetched = false;  // the list copy was missing or not the one the local copy names
};

// The local manifest copy and its release's list: the list copy when its SHA-256 is the one the
// local copy names, else the list fetched from the host (fetch_file_list). The installed files are
// only read, but a fetch downloads into .staging (created when missing) and removes the file and
// the directories it leaves empty, .staging included: callers hold the install directory's lock.
// Errors: "No installed release in {dir}", "This release has no file list
// to verify against", those of fetch_file_list.
Result<InstalledRelease> load_installed_release(const std::filesystem::path& install_dir, std::string_view channel,
                                                const StepReporter& reporter, const HttpOptions& options);

}  // namespace dm
