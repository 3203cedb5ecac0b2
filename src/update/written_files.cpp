/*
 * One pass over the list takes each entry's status and settles two separate questions from it:
 * whether the entry changed since the marker, and whether its listed digest can be recorded
 * without hashing the file.
 */
#include "update/written_files.hpp"
#include "install/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <string_view>

#include "common/sha256.hpp"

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

WrittenEntries find_written_entries(const fs::path& install_dir, const FileList& list, const fs::path& marker) {
  const std::int64_t since = began_at(marker);
  const FileRecord previous = load_file_record(install_dir);
  WrittenEntries out;
  // The list is sorted, so the entries of one directory come together: each is opened once.
  BeneathWalk walk(install_dir);
  for (const FileListEntry& e : list.entries) {
    if (e.kind == FileListEntry::Kind::Symlink) continue;
    Result<const Beneath*> at = walk.parent(e.path);
    struct stat st {};
    if (!at || ::fstatat((*at)->dir.get(), (*at)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Equality counts, so a write that shares the marker's timestamp is not missed.
    const bool written = platform::file_identity(st).changed_ns >= since;
    if (written) out.written.push_back(install_dir / e.path);
    // A changed file of the wrong size, say 9 bytes where 10 are listed, stays in `written` but
    // gets no record entry.
    if (e.kind != FileListEntry::Kind::File || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size)
      continue;
    const std::string sha256 = digest_hex(e.sha256);
    if (written || known_sha256(previous, e.path, st) == sha256) note_file(out.record, e.path, st, sha256);
  }
  // Added even when the marker is missing or no listed entry changed, so `written` is never empty.
  out.written.push_back(install_dir);
  return out;
}

}  // namespace dm
