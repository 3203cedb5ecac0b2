/*
 * Estimates the disk space an update takes and refuses it when the file system has too little
 * free. measure_update_room prices the full package and, when there is one, the delta, each as an
 * UpdateSpace of download, backup and unpack; ensure_room_for adds up one such estimate through
 * needed() and words the shortfall. The unpack figures come from the new file list, the delta's
 * also from the digests in the installed list copy.
 */
#include "update/update_room.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/path_rules.hpp"
#include "download/download.hpp"
#include "extract/extract.hpp"
#include "install/layout.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

std::uint64_t fetch_size(std::string_view url, std::string_view sha256, std::uint64_t size,
                         const fs::path& install_dir) {
  const std::optional<fs::path> staged = staged_download_path(url, install_dir);
  return staged ? bytes_to_fetch(*staged, sha256, size) : size;
}

std::uint64_t list_unpack_size(const FileList& list, const fs::path& install_dir) {
  std::vector<UnpackedFile> files;
  for (const FileListEntry& entry : list.entries) {
    if (entry.kind == FileListEntry::Kind::File) files.push_back({entry.path, entry.size});
  }
  return space_to_unpack(files, list.entries.size(), install_dir);
}

// The installed release's files by path, from its list copy; empty without a readable copy.
std::map<std::string, std::array<std::uint8_t, 32>> installed_digests(const fs::path& install_dir) {
  std::map<std::string, std::array<std::uint8_t, 32>> digests;
  Result<FileList> copy = read_file_list(install_dir / kFileListCopyName);
  // Without a readable copy nothing matches later, so changed_files_size counts every listed file
  // and the estimate errs high.
  if (!copy) return digests;
  for (FileListEntry& entry : copy->entries) {
    if (entry.kind == FileListEntry::Kind::File) digests.emplace(std::move(entry.path), entry.sha256);
  }
  return digests;
}

// Counts new and changed files at full size and takes nothing off for the ones they replace: with
// a unchanged, b changed at 40 bytes and c new at 7, the result is 47.
std::uint64_t changed_files_size(const FileList& list, const fs::path& install_dir) {
  const std::map<std::string, std::array<std::uint8_t, 32>> installed = installed_digests(install_dir);
  std::uint64_t size = 0;
  for (const FileListEntry& entry : list.entries) {
    if (entry.kind != FileListEntry::Kind::File) continue;
    const auto found = installed.find(entry.path);
    if (found == installed.end() || found->second != entry.sha256) size += entry.size;
  }
  return size;
}

}  // namespace

// Room freed by the old backup offsets the unpacking alone, since it comes only after the download
// and the copy. With download 100, copied 50, freed 30 and unpack 80 the sum is 200; with unpack
// 20 it is 150, the test keeping the unsigned subtraction from wrapping.
std::uint64_t UpdateSpace::needed() const {
  return download + backup.copied + (unpack > backup.freed ? unpack - backup.freed : 0);
}

Status ensure_room_for(const UpdateSpace& space, const fs::path& install_dir, std::string_view version) {
  const std::uint64_t needed = space.needed();
  Status room = ensure_free_space(install_dir, needed);
  if (room) return {};
  // Free space is read again here and may have grown past `needed`; the min below then gives 0
  // missing bytes instead of a wrapped number.
  const std::uint64_t available = available_space(install_dir).value_or(0);
  return fail(
      fmt::format("Not enough room to install {}: {} more bytes are needed ({} to download, {} for the "
                  "backup, {} to unpack)",
                  version, needed - std::min(needed, available), space.download, space.backup.copied, space.unpack),
      std::move(room.error()));
}

UpdateRoom measure_update_room(const PackageChoice& package, const std::optional<DeltaInfo>& delta,
                               const FileList* list, bool backup_kept, const fs::path& install_dir) {
  UpdateRoom room;
  room.package_size = package.size_bytes;
  const BackupSpace backup = backup_kept ? BackupSpace{} : measure_backup(install_dir);
  room.package = UpdateSpace{fetch_size(package.url, package.sha256, package.size_bytes, install_dir), backup,
                             list ? list_unpack_size(*list, install_dir) : 0};
  if (delta) {
    room.delta = UpdateSpace{fetch_size(delta->url, delta->sha256, delta->size_bytes, install_dir), backup,
                             list ? changed_files_size(*list, install_dir) : 0};
  }
  return room;
}

std::optional<fs::path> staged_download_path(std::string_view url, const fs::path& install_dir) {
  std::optional<fs::path> path = path_inside(install_dir / kStagingDirName, url);
  // The empty test must come before back(), which is undefined on an empty view.
  if (!path || url.empty() || url.back() == '/') return std::nullopt;
  return path;
}

}  // namespace dm
