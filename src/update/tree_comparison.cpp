#include "update/tree_comparison.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "common/parallel.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "install/beneath.hpp"
#include "install/file_record.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "install/unpacked_mode.hpp"
#include "update/dirs_in_the_way.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Reading is what a check waits for: one thread per core hashes while the other reads ahead.
constexpr unsigned kHashThreads = 2;

enum class Finding { Intact, Missing, Changed, WrongType, WrongMode, Unhashed };

struct Examined {
  Finding finding = Finding::Intact;
  unsigned mode = 0;      // as installed
  unsigned expected = 0;  // as an unpack leaves the listed mode
};

bool kind_matches(FileListEntry::Kind kind, mode_t mode) {
  switch (kind) {
    case FileListEntry::Kind::File:
      return S_ISREG(mode);
    case FileListEntry::Kind::Directory:
      return S_ISDIR(mode);
    case FileListEntry::Kind::Symlink:
      return S_ISLNK(mode);
  }
  return false;
}

// What can be told of an entry without reading a file's content (Unhashed: the file has the
// listed size, so its digest decides). A parent that is missing or not a directory makes it missing.
Result<Examined> examine(const fs::path& root, const FileListEntry& e, mode_t cleared) {
  Result<Beneath> at = open_parent_beneath(root, e.path);
  if (!at) return Examined{Finding::Missing};
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Examined{Finding::Missing};
    return tl::unexpected(errno_error("Cannot read", at->path.string(), errno));
  }
  if (!kind_matches(e.kind, st.st_mode)) return Examined{Finding::WrongType};
  if (e.kind == FileListEntry::Kind::Symlink)
    return Examined{read_link_at(at->dir.get(), at->name) == e.target ? Finding::Intact : Finding::Changed};
  if (e.kind == FileListEntry::Kind::File && static_cast<std::uint64_t>(st.st_size) != e.size)
    return Examined{Finding::Changed};
  Examined found{Finding::Unhashed, static_cast<unsigned>(st.st_mode & 0777), e.mode & ~cleared & 0777};
  if (e.kind == FileListEntry::Kind::Directory)
    found.finding = found.mode == found.expected ? Finding::Intact : Finding::WrongMode;
  return found;
}

// What hashing a file learnt (none when it cannot be read: it is then as good as changed).
using Hashed = std::optional<HashedFile>;

Hashed content_digest(const fs::path& root, const std::string& relative, const FileRecord* trusted = nullptr) {
  Result<UniqueFd> fd = open_beneath(root, relative, OpenKind::File);
  struct stat before {};
  if (!fd || ::fstat(fd->get(), &before) != 0) return std::nullopt;
  if (trusted) {
    if (auto known = known_sha256(*trusted, relative, before)) return HashedFile{std::move(*known), std::nullopt};
  }
  Result<HashedFile> hashed = hash_file(fd->get(), before, (root / relative).string());
  if (!hashed) return std::nullopt;
  return std::move(*hashed);
}

// The updater's own entries at the top of the installation, and the asset bundle it keeps beside them.
bool is_updater_entry(std::string_view name) { return is_updater_entry_name(name) || name == kAssetBundleName; }

// Entries of the tree the list does not name, found without following a link; an unlisted
// directory is reported alone, and a listed path of another type is not entered.
std::vector<std::string> find_unlisted(const FileList& list, const fs::path& root) {
  std::set<std::string, std::less<>> listed_dirs;
  std::set<std::string, std::less<>> listed;
  for (const FileListEntry& e : list.entries) {
    listed.insert(e.path);
    if (e.kind == FileListEntry::Kind::Directory) listed_dirs.insert(e.path);
  }
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string relative = it->path().lexically_relative(root).generic_string();
    const bool own = (it.depth() == 0 && is_updater_entry(name)) || is_updater_temporary(name);
    if (!own && !listed.contains(relative)) found.push_back(relative);
    if (own || !listed_dirs.contains(relative)) it.disable_recursion_pending();
  }
  std::sort(found.begin(), found.end());
  return found;
}

void record(TreeComparison& check, const FileListEntry& e, std::size_t index, const Examined& found) {
  switch (found.finding) {
    case Finding::Intact:
    case Finding::Unhashed:
      return;
    case Finding::Missing:
      check.missing.push_back(e.path);
      break;
    case Finding::Changed:
      check.changed.push_back(e.path);
      break;
    case Finding::WrongType:
      check.wrong_type.push_back({e.path, e.kind});
      break;
    case Finding::WrongMode:
      check.wrong_mode.push_back({e.path, found.mode, found.expected});
      break;
  }
  check.damaged.push_back(index);
}

// The asset bundle is not in the list: the local manifest copy names its digest.
Finding asset_finding(const fs::path& root, std::string_view digest, const std::optional<std::string>& expected) {
  if (!entry_present(root / kAssetBundleName)) return Finding::Missing;
  return digest.empty() || !equals_ignore_ascii_case(digest, *expected) ? Finding::Changed : Finding::Intact;
}

// What a directory standing where a link or a file is listed holds, as unlisted entries too:
// find_unlisted does not enter a listed path.
Status note_held_entries(const FileList& list, const fs::path& root, TreeComparison& check) {
  const FileList* lists[] = {&list};
  for (WrongType& w : check.wrong_type) {
    if (w.expected == FileListEntry::Kind::Directory) continue;
    DM_TRY_ASSIGN(w.holds, foreign_entries(root, w.path, lists));
    check.unlisted.insert(check.unlisted.end(), w.holds.begin(), w.holds.end());
  }
  std::sort(check.unlisted.begin(), check.unlisted.end());
  return {};
}

}  // namespace

Result<TreeComparison> compare_with_list(const FileList& list, const fs::path& install_dir,
                                         const std::optional<std::string>& asset_sha256, RecordUse* known) {
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec))
    return fail(fmt::format("Cannot read {}: not a directory", install_dir.string()));
  const mode_t cleared = cleared_mode_bits();
  std::vector<Examined> examined(list.entries.size());
  std::vector<std::size_t> to_hash;
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    DM_TRY_ASSIGN(examined[i], examine(install_dir, list.entries[i], cleared));
    if (examined[i].finding == Finding::Unhashed) to_hash.push_back(i);
  }
  // The asset bundle, when there is one, is hashed as the last job.
  std::string asset_digest;
  std::vector<Hashed> learnt(to_hash.size());
  const std::size_t jobs = to_hash.size() + (asset_sha256 ? 1 : 0);
  DM_TRY(for_each_parallel(jobs, kHashThreads, [&](std::size_t job) -> Status {
    if (job == to_hash.size()) {
      const Hashed asset = content_digest(install_dir, std::string(kAssetBundleName));
      asset_digest = asset ? asset->sha256 : "";
      return {};
    }
    const FileListEntry& e = list.entries[to_hash[job]];
    Examined& found = examined[to_hash[job]];
    Hashed& hashed = learnt[job];
    hashed = content_digest(install_dir, e.path, known && known->trust ? &known->files : nullptr);
    if (!hashed || hashed->sha256 != digest_hex(e.sha256)) {
      found.finding = Finding::Changed;
    } else {
      found.finding = found.mode == found.expected ? Finding::Intact : Finding::WrongMode;
    }
    return {};
  }));
  if (known) {
    for (std::size_t job = 0; job < to_hash.size(); ++job) {
      const Hashed& hashed = learnt[job];
      if (hashed && hashed->seen)
        note_file(known->files, list.entries[to_hash[job]].path, *hashed->seen, hashed->sha256);
    }
  }
  TreeComparison check;
  check.checked = list.entries.size();
  for (std::size_t i = 0; i < list.entries.size(); ++i) record(check, list.entries[i], i, examined[i]);
  if (asset_sha256) {
    ++check.checked;
    const Finding asset = asset_finding(install_dir, asset_digest, asset_sha256);
    if (asset == Finding::Missing) check.missing.emplace_back(kAssetBundleName);
    if (asset == Finding::Changed) check.changed.emplace_back(kAssetBundleName);
    check.asset_damaged = asset != Finding::Intact;
  }
  check.unlisted = find_unlisted(list, install_dir);
  DM_TRY(note_held_entries(list, install_dir, check));
  return check;
}

Result<InstalledRelease> load_installed_release(const fs::path& install_dir, std::string_view channel,
                                                const StepReporter& reporter, const HttpOptions& options) {
  DM_TRY_ASSIGN(std::optional<Manifest> local, read_local_manifest(install_dir));
  if (!local) return fail(fmt::format("No installed release in {}", install_dir.string()));
  if (!local->file_list) return fail("This release has no file list to verify against");
  InstalledRelease installed{std::move(*local), {}, false};
  if (std::optional<FetchedFileList> copy = read_file_list_copy(install_dir, installed.manifest)) {
    installed.list = std::move(*copy);
    return installed;
  }
  reporter.log->info("The list copy is missing or not the list of {}; fetching it", installed.manifest.version);
  DM_TRY_ASSIGN(std::optional<FetchedFileList> fetched,
                fetch_file_list(installed.manifest, channel, install_dir, reporter, options));
  installed.list = std::move(*fetched);
  installed.fetched = true;
  return installed;
}

}  // namespace dm
