#pragma once
// The backup directory: .backup only ever comes into being by renaming a finished copy that is
// already on disk, and a previous backup stays under .backup until the new one replaces it, so
// .backup is whole whenever it exists and exists from the first backup on.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "common/log.hpp"
#include "install/state.hpp"

namespace dm {

// Copies the installation (reserved names left out) into .backup.tmp, hard-linking from .backup
// each file the file records show to be unchanged since that backup (install/file_record.hpp; a
// file of .backup whose record a run cut short left out of date is hashed instead) and recording
// what the copy holds, flushes it, renames it to .backup.new, then swaps it in for .backup
// (.backup -> .backup.old, .backup.new -> .backup) and deletes the previous one, keeping the new
// record true for the files the two shared. A failure removes the partial copy and leaves .backup
// as it was. Its lines go to `log`, the caller's.
Status make_backup(const std::filesystem::path& install_dir,
                   const std::shared_ptr<spdlog::logger>& log = log::get(log::kMain));

// What make_backup takes on the installation's file system, as the tree and the records stand.
struct BackupSpace {
  // The copy while the previous backup is still there: every file it copies (allocated_size) and a
  // block per entry; a file it links from the previous backup costs no more than its entry.
  std::uint64_t copied = 0;
  // What removing the previous backup gives back once the copy has replaced it: its files that the
  // copy does not link and no other name holds.
  std::uint64_t freed = 0;
};
// Reads the records and stats the files (hashing only what make_backup would hash); nothing is
// written. An entry that cannot be read is left out.
BackupSpace measure_backup(const std::filesystem::path& install_dir);

// Puts in order what a run cut short between the renames left: a finished copy (.backup.new) or
// the previous backup (.backup.old) becomes .backup when .backup is missing; the work copies are
// removed. Errors of the tidying are ignored; a failed rename is returned.
Status settle_backup(const std::filesystem::path& install_dir);

// Whether an apply was cut short: its marker is present, or the state says `applying`.
bool apply_cut_short(const std::filesystem::path& install_dir, const UpdateState& state);

// Whether a repair was cut short (its marker is present): files of the installation may be damaged
// or half replaced, so the tree is not a good installation to back up.
bool repair_cut_short(const std::filesystem::path& install_dir);

// Where a repair downloads the content-store files it needs (.staging/store): the next repair
// resumes them while the repair is not over.
std::filesystem::path repair_downloads_dir(const std::filesystem::path& install_dir);
// A repair is over when it finished, or when a restore put the last good installation back: its
// marker goes, then what it downloaded, then .staging when nothing else waits there. `keep_marker`:
// the repair brought back only some files over the marker of an earlier repair cut short, so the
// rest of the tree may still be damaged and the marker stays until a run repairs (or installs) it
// whole.
Status end_repair(const std::filesystem::path& install_dir, bool keep_marker = false);

// Whether an apply, a restore or a repair is unfinished (its marker is present, or the state says
// `applying`): the installation may then be a mix of two releases or a damaged tree, and .backup
// (with its work copies) the only whole copy of the last good one, so nothing may remove it.
bool backup_must_stay(const std::filesystem::path& install_dir, const UpdateState& state);

}  // namespace dm
