#include "update/written_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <string_view>

#include "extract/delta_io.hpp"
#include "install/file_record.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Without a marker nothing counts as written by this run.
std::int64_t began_at(const fs::path& marker) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) return std::numeric_limits<std::int64_t>::max();
  return platform::file_identity(st).changed_ns;
}

}  // namespace

Status record_written_files(const fs::path& install_dir, const FileList& list, const fs::path& marker) {
  const std::int64_t since = began_at(marker);
  const FileRecord previous = load_file_record(install_dir);
  FileRecord record;
  // The list is sorted, so the files of one directory come together: each directory is opened once.
  std::string_view parent;
  Result<delta::Beneath> at = fail("");
  for (const FileListEntry& e : list.entries) {
    if (e.kind != FileListEntry::Kind::File) continue;
    const std::size_t slash = e.path.rfind('/');
    const std::string_view dir =
        slash == std::string::npos ? std::string_view{} : std::string_view(e.path).substr(0, slash);
    if (!at || dir != parent) {
      at = delta::open_parent_beneath(install_dir, e.path);
      parent = dir;
    }
    const std::string name = e.path.substr(slash == std::string::npos ? 0 : slash + 1);
    struct stat st {};
    if (!at || ::fstatat(at->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size) continue;
    const bool written = platform::file_identity(st).changed_ns >= since;
    if (written || known_sha256(previous, e.path, st) == e.sha256) note_file(record, e.path, st, e.sha256);
  }
  return save_file_record(install_dir, record);
}

}  // namespace dm
