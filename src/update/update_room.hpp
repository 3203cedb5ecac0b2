#pragma once
// The room an update takes on the install directory's file system: measured before anything is
// fetched or copied, so a disk that cannot take the release is told so once, with what is missing,
// instead of filling up part way through a download, a backup or an unpacking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "install/backup.hpp"
#include "manifest/file_list.hpp"
#include "manifest/manifest.hpp"

namespace dm {

// What one way to the release takes at its fullest, step by step. The download stays in .staging
// until the apply is over; the backup's copy is made while the previous backup is still there,
// which is removed before the release is put in.
struct UpdateSpace {
  std::uint64_t download = 0;  // still to fetch into .staging
  BackupSpace backup;          // nothing when the apply keeps .backup
  std::uint64_t unpack = 0;    // what putting the release in adds to the installation
  // download + backup.copied + what the unpacking takes beyond what the previous backup gave back.
  std::uint64_t needed() const;
};

// Success when the install directory's file system has space.needed() bytes free (or its free
// space cannot be read); else "Not enough room to install {version}: {missing} more bytes are
// needed ({download} to download, {copied} for the backup, {unpack} to unpack)" over
// ensure_free_space's "Not enough disk space: need {} bytes in {}, {} available".
Status ensure_room_for(const UpdateSpace& space, const std::filesystem::path& install_dir, std::string_view version);

// The two ways to a release, as far as they are known before anything is fetched.
struct UpdateRoom {
  // The full package: its bytes still to fetch, and its unpacking measured from the release's
  // file list against the installed files (space_to_unpack); 0 to unpack without a list.
  UpdateSpace package;
  // The delta, when one applies: its bytes still to fetch, and what it writes as far as the file
  // lists tell: every listed file whose digest the installed release's list copy does not give at
  // its path (every listed file without a copy).
  std::optional<UpdateSpace> delta;
  // The chunks, when a chunk plan was made: the chunks to stage and what the plan writes.
  std::optional<UpdateSpace> chunks;
  std::uint64_t package_size = 0;  // the whole package, as the delta's log line compares it
};

// Measures both ways; `backup_kept` when the apply keeps .backup (keeps_backup). Reads the
// installation, its records and .staging; writes nothing.
UpdateRoom measure_update_room(const PackageChoice& package, const std::optional<DeltaInfo>& delta,
                               const FileList* list, bool backup_kept, const std::filesystem::path& install_dir);

// Where a download the manifest names at `url` is kept: below .staging, nullopt for a url that
// would leave it (absolute, '..') or name a directory.
std::optional<std::filesystem::path> staged_download_path(std::string_view url,
                                                          const std::filesystem::path& install_dir);

}  // namespace dm
