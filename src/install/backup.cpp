#include "install/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/disk_space.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "install/file_record.hpp"
#include "install/layout.hpp"
#include "install/marker.hpp"
#include "install/tree.hpp"
#include "platform/durable.hpp"
#include "platform/file_copy.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& p) { (void)remove_tree(p); }

Status rename_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return tl::unexpected(fs_error("Cannot rename", from.string() + " to " + to.string(), ec));
  return platform::make_directory_durable(to.parent_path());
}

// Removing the previous backup unlinks the names the new one shares with it, which moves the change
// time of each shared file away from the one the new backup's record holds. So each shared name
// goes on its own, between two looks at the file: one the record still knows just before keeps its
// digest with the identity it has just after (only the link count moved). The rest of the previous
// backup goes whole.
void remove_previous(const fs::path& backup, const fs::path& old, const std::vector<std::string>& shared) {
  (void)open_directories_for_writing(old, {});  // a read-only directory there would refuse the unlinks
  FileRecord record = load_file_record(backup);
  for (const std::string& relative : shared) {
    struct stat before {
    }, gone{}, after{};
    if (::lstat((backup / relative).c_str(), &before) != 0 || ::lstat((old / relative).c_str(), &gone) != 0) continue;
    // Only a name of the very file: a path of the old tree that leads elsewhere is never unlinked.
    if (gone.st_dev != before.st_dev || gone.st_ino != before.st_ino) continue;
    std::optional<std::string> known = known_sha256(record, relative, before);
    if (::unlink((old / relative).c_str()) != 0 || !known || ::lstat((backup / relative).c_str(), &after) != 0)
      continue;
    platform::FileIdentity moved = platform::file_identity(after);
    moved.changed_ns = platform::file_identity(before).changed_ns;
    if (moved == platform::file_identity(before)) note_file(record, relative, after, std::move(*known));
  }
  remove_quietly(old);
  keep_learnt(backup, record);
}

// .backup.new becomes .backup; the one it replaces is deleted once it no longer carries the name.
Status swap_in(const fs::path& install_dir, const std::vector<std::string>& shared) {
  const fs::path backup = install_dir / kBackupDirName;
  const fs::path old = install_dir / kBackupOldDirName;
  if (entry_present(backup)) {
    remove_quietly(old);
    DM_TRY(rename_dir(backup, old));
  }
  DM_TRY(rename_dir(install_dir / kBackupNewDirName, backup));
  remove_previous(backup, old, shared);
  return {};
}

// What the copy must have on disk before it may become .backup: the files copied now and every
// directory. A linked file is the previous backup's, already on disk; the rest of the file system
// (a download about to be removed) need not be written. They are flushed a batch at a time as the
// copy goes, so a tree of any size holds no more than a batch of paths.
class CopyFlusher {
 public:
  explicit CopyFlusher(fs::path temp) : temp_(std::move(temp)) {}

  void add(fs::path entry) {
    if (whole_) return;
    batch_.push_back(std::move(entry));
    if (batch_.size() >= kBatch) flush();
  }
  // An entry that cannot be flushed or listed (no read permission): the whole file system instead.
  void give_up() {
    whole_ = true;
    batch_.clear();
  }
  Status finish() {
    flush();
    if (whole_) return platform::make_file_system_durable(temp_);
    return {};
  }

 private:
  static constexpr std::size_t kBatch = 2048;

  void flush() {
    if (whole_ || batch_.empty()) return;
    if (!platform::make_entries_durable(batch_)) give_up();
    batch_.clear();
  }

  const fs::path temp_;
  std::vector<fs::path> batch_;
  bool whole_ = false;
};

// Puts the installation's files into the new backup: a file whose content and mode the records show
// to be those of the previous backup's file at the same path is hard-linked from there (files in a
// backup are never written in place, so the two names can share it), the rest is copied (cloned
// where the file system can). The new backup's own record says what each file holds, when known.
class BackupFiles {
 public:
  explicit BackupFiles(const fs::path& install_dir)
      : installed_(load_file_record(install_dir)),
        previous_root_(install_dir / kBackupDirName),
        previous_(load_file_record(previous_root_)) {}

  // A file copied goes to `flusher`.
  Status place(const fs::path& source, const fs::path& target, const std::string& relative, CopyFlusher& flusher) {
    // The bundle's download record describes a transfer into the tree, not a file of it.
    if (relative == kAssetBundleMetaName) return {};
    struct stat src {};
    const bool seen = ::lstat(source.c_str(), &src) == 0;
    const std::optional<std::string> known = seen ? known_sha256(installed_, relative, src) : std::nullopt;
    if (known && previous_holds(src, *known, relative) && link_previous(target, relative)) {
      linked_.push_back(relative);
    } else {
      DM_TRY(platform::copy_file_with_metadata(source, target));
      flusher.add(target);
      ++copied_;
      // Changed while it was copied: the copy may hold neither state.
      struct stat after {};
      if (!known || ::lstat(source.c_str(), &after) != 0 ||
          platform::file_identity(after) != platform::file_identity(src))
        return {};
    }
    struct stat placed {};
    if (::lstat(target.c_str(), &placed) == 0) note_file(made_, relative, placed, *known);
    return {};
  }

  // Whether the installed file at `relative` (`src`, its lstat) is one the previous backup holds as
  // it is, so that place() links it rather than copying it.
  bool links(const struct stat& src, const std::string& relative) {
    const std::optional<std::string> known = known_sha256(installed_, relative, src);
    return known && previous_holds(src, *known, relative);
  }

  const FileRecord& made() const { return made_; }
  const std::vector<std::string>& linked() const { return linked_; }
  std::size_t copied() const { return copied_; }

 private:
  bool previous_holds(const struct stat& src, const std::string& sha256, const std::string& relative) {
    const fs::path previous = previous_root_ / relative;
    struct stat st {};
    if (::lstat(previous.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != (src.st_mode & 07777) ||
        st.st_size != src.st_size)
      return false;
    return holds(previous, st, sha256, relative);
  }

  bool link_previous(const fs::path& target, const std::string& relative) {
    const fs::path previous = previous_root_ / relative;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return false;
    // Another owner's file (a run as root) or a file system without links: it is copied instead.
    return ::link(previous.c_str(), target.c_str()) == 0;
  }

  // Whether the previous backup's file holds that content: as its record says, or else as hashing
  // it shows. A run cut short while it linked moved the change time of the files it linked (and
  // the next one removing its copy again): reading such a file costs less than copying it.
  bool holds(const fs::path& previous, const struct stat& st, const std::string& sha256, const std::string& relative) {
    if (std::optional<std::string> known = known_sha256(previous_, relative, st)) return *known == sha256;
    const UniqueFd fd(::open(previous.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd.is_open() || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
      return false;
    Result<HashedFile> hashed = hash_file(fd.get(), opened, previous.string());
    return hashed && hashed->seen && hashed->sha256 == sha256;
  }

  const FileRecord installed_;
  const fs::path previous_root_;
  const FileRecord previous_;
  FileRecord made_;
  std::vector<std::string> linked_;
  std::size_t copied_ = 0;
};

// Every directory of the copy, parents first, then the copy's top: flushed after the files (each
// name it holds is then on disk), before the copy may become .backup.
Status make_directories_durable(const fs::path& temp, CopyFlusher& flusher) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) flusher.add(it->path());
  }
  if (ec) flusher.give_up();
  flusher.add(temp);
  return flusher.finish();
}

// Returns the files linked from the previous backup.
Result<std::vector<std::string>> copy_installation(const fs::path& install_dir, const fs::path& temp,
                                                   const std::shared_ptr<spdlog::logger>& log) {
  CopyFlusher flusher(temp);
  BackupFiles files(install_dir);
  const FilePlacer place = [&](const fs::path& source, const fs::path& target, const std::string& relative) {
    return files.place(source, target, relative, flusher);
  };
  DM_TRY(copy_dir_recursive(install_dir, temp, kReservedNames, place));
  log->info("Backup holds {} files linked from the previous backup and {} copied", files.linked().size(),
            files.copied());
  if (!files.made().files.empty()) DM_TRY(save_file_record(temp, files.made()));
  DM_TRY(make_directories_durable(temp, flusher));
  return files.linked();
}

}  // namespace

BackupSpace measure_backup(const fs::path& install_dir) {
  BackupSpace space;
  BackupFiles files(install_dir);
  std::set<std::string> shared;
  visit_tree(install_dir, kReservedNames, [&](const fs::path&, const std::string& relative, const struct stat& st) {
    space.copied += kAllocationUnit;
    if (!S_ISREG(st.st_mode)) return;
    if (files.links(st, relative)) {
      shared.insert(relative);
    } else {
      space.copied += allocated_size(static_cast<std::uint64_t>(st.st_size));
    }
  });
  // The previous backup's files the new one does not link, and nothing else links, are freed.
  visit_tree(install_dir / kBackupDirName, {},
             [&](const fs::path&, const std::string& relative, const struct stat& st) {
               if (S_ISREG(st.st_mode) && st.st_nlink == 1 && !shared.contains(relative))
                 space.freed += static_cast<std::uint64_t>(st.st_blocks) * 512;
             });
  return space;
}

Status make_backup(const fs::path& install_dir, const std::shared_ptr<spdlog::logger>& log) {
  const fs::path temp = install_dir / kBackupTempDirName;
  log->info("Creating backup...");
  remove_quietly(temp);
  remove_quietly(install_dir / kBackupNewDirName);
  Result<std::vector<std::string>> shared = copy_installation(install_dir, temp, log);
  Status copied = shared ? rename_dir(temp, install_dir / kBackupNewDirName) : Status(tl::unexpected(shared.error()));
  if (!copied) {
    remove_quietly(temp);
    return copied;
  }
  return swap_in(install_dir, *shared);
}

Status settle_backup(const fs::path& install_dir) {
  const fs::path backup = install_dir / kBackupDirName;
  if (!entry_present(backup)) {
    for (std::string_view waiting : {kBackupNewDirName, kBackupOldDirName}) {
      if (!entry_present(install_dir / waiting)) continue;
      DM_TRY(rename_dir(install_dir / waiting, backup));
      break;
    }
  }
  for (std::string_view work : {kBackupTempDirName, kBackupNewDirName, kBackupOldDirName})
    remove_quietly(install_dir / work);
  return {};
}

bool apply_cut_short(const fs::path& install_dir, const UpdateState& state) {
  return state.status == UpdateStatus::Applying || entry_present(install_dir / kApplyMarkerName);
}

bool repair_cut_short(const fs::path& install_dir) { return entry_present(install_dir / kRepairMarkerName); }

fs::path repair_downloads_dir(const fs::path& install_dir) { return install_dir / kStagingDirName / "store"; }

Status end_repair(const fs::path& install_dir, bool keep_marker) {
  if (!keep_marker) DM_TRY(remove_marker(install_dir / kRepairMarkerName));
  DM_TRY(remove_tree(repair_downloads_dir(install_dir)));
  std::error_code ignored;
  fs::remove(install_dir / kStagingDirName, ignored);  // only when nothing else waits there
  return {};
}

bool backup_must_stay(const fs::path& install_dir, const UpdateState& state) {
  return apply_cut_short(install_dir, state) || entry_present(install_dir / kRestoreMarkerName) ||
         repair_cut_short(install_dir);
}

}  // namespace dm
