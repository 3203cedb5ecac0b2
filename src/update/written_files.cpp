#include "update/written_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <string_view>

#include "extract/delta_io.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Without a marker nothing counts as written by this run.
std::int64_t began_at(const fs::path& marker) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) return std::numeric_limits<std::int64_t>::max();
  return platform::file_identity(st).changed_ns;
}

// Stats the list's entries; the list is sorted, so the entries of one directory come together and
// each directory is opened once.
class EntryStats {
 public:
  explicit EntryStats(const fs::path& root) : root_(root) {}

  bool stat(const std::string& path, struct stat& st) {
    const std::size_t slash = path.rfind('/');
    const std::string_view dir =
        slash == std::string::npos ? std::string_view{} : std::string_view(path).substr(0, slash);
    if (!at_ || dir != parent_) {
      at_ = delta::open_parent_beneath(root_, path);
      parent_ = std::string(dir);
    }
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return at_ && ::fstatat(at_->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  const fs::path& root_;
  std::string parent_;
  Result<delta::Beneath> at_ = fail("");
};

}  // namespace

WrittenEntries find_written_entries(const fs::path& install_dir, const FileList& list, const fs::path& marker) {
  const std::int64_t since = began_at(marker);
  const FileRecord previous = load_file_record(install_dir);
  WrittenEntries out;
  EntryStats stats(install_dir);
  for (const FileListEntry& e : list.entries) {
    struct stat st {};
    if (e.kind == FileListEntry::Kind::Symlink || !stats.stat(e.path, st)) continue;
    const bool written = platform::file_identity(st).changed_ns >= since;
    if (written) out.written.push_back(install_dir / e.path);
    if (e.kind != FileListEntry::Kind::File || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size)
      continue;
    if (written || known_sha256(previous, e.path, st) == e.sha256) note_file(out.record, e.path, st, e.sha256);
  }
  out.written.push_back(install_dir);
  return out;
}

}  // namespace dm
