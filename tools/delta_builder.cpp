#include "delta_builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client_tree.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "delta/delta_format.hpp"
#include "delta/delta_io.hpp"
#include "install/beneath.hpp"
#include "platform/atomic_file.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

// See DeltaOptions::level.
constexpr int kMaxPatchLevel = 9;

// --- Reading the trees -----------------------------------------------------------------------

// SHA-256 of the files of one tree, each computed once when first asked for.
class Digests {
 public:
  explicit Digests(fs::path root) : root_(std::move(root)) {}
  Result<std::string> of(const std::string& rel) {
    if (auto it = cache_.find(rel); it != cache_.end()) return it->second;
    DM_TRY_ASSIGN(const UniqueFd fd, open_beneath(root_, rel, OpenKind::File));
    DM_TRY_ASSIGN(FileDigest digest, digest_fd(fd.get(), rel));
    cache_.emplace(rel, digest.sha256);
    return std::move(digest.sha256);
  }

 private:
  fs::path root_;
  std::map<std::string, std::string> cache_;
};

Result<delta::Mapping> map_file(const fs::path& root, const std::string& rel, std::uint64_t size) {
  DM_TRY_ASSIGN(const UniqueFd fd, open_beneath(root, rel, OpenKind::File));
  return delta::map_file(fd.get(), size, (root / rel).string());
}

// An earlier tree unpacked in a directory.
class DirectoryTree final : public OldTree {
 public:
  explicit DirectoryTree(fs::path root) : root_(root), digests_(std::move(root)) {}
  Status scan() {
    DM_TRY_ASSIGN(tree_, scan_tree(root_, false));
    return {};
  }
  const Tree& entries() const override { return tree_; }
  Result<std::string> digest(const std::string& rel) override { return digests_.of(rel); }
  Result<delta::Mapping> map(const std::string& rel, std::uint64_t size) override { return map_file(root_, rel, size); }

 private:
  fs::path root_;
  Digests digests_;
  Tree tree_;
};

// --- Choosing bases --------------------------------------------------------------------------

std::string parent_of(const std::string& path) {
  // "a/b/c" gives "a/b"; a top-level "a" gives the empty string, which ends the upward walk in
  // base_stays.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Without a slash, rfind returns npos and npos + 1 wraps to 0, so the whole path is the name.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct Builder {
  Builder(OldTree& old_tree_source, fs::path new_tree_root, int zstd_level)
      : old(old_tree_source), new_root(std::move(new_tree_root)), level(zstd_level) {}

  OldTree& old;
  fs::path new_root;
  Tree old_tree, new_tree;
  Digests new_digests{new_root};
  std::set<std::string> same;  // new files identical to the old file at their path
  // Both lookups hold regular files of the old tree only; several paths may share a size or a
  // name.
  std::multimap<std::uint64_t, std::string> old_by_size;
  std::multimap<std::string, std::string> old_by_name;
  int level;
  // Frames laid end to end; payload_size is the offset where add_payload puts the next one.
  UniqueFd payload;
  std::uint64_t payload_size = 0;
};

// Whether the apply leaves the old file `base` in place until the entry at `path` is built (the
// rule validate_delta_entries enforces).
bool base_stays(const Builder& b, const std::string& base, const std::string& path) {
  // An entry may build on the old file at its own path, which is replaced only once the new
  // content is ready.
  if (base == path) return true;
  // A path that the new tree holds too may already have been replaced when `path` is built, unless
  // its content is unchanged. This is why find_same must have covered the whole tree before the
  // first base is chosen.
  if (b.new_tree.contains(base)) return b.same.contains(base);
  // A base the new tree lacks is left alone unless a directory above it turns into something else:
  // old "lib/a.so" is lost when the new tree has "lib" as a link.
  for (std::string up = parent_of(base); !up.empty(); up = parent_of(up)) {
    const auto it = b.new_tree.find(up);
    if (it != b.new_tree.end() && it->second.type != DeltaEntryType::Directory) return false;
  }
  return true;
}

// `size` is that of the new file. Empty old files are refused, as they offer nothing to patch
// from.
bool usable_base(const Builder& b, const std::string& base, const std::string& path, std::uint64_t size) {
  const auto it = b.old_tree.find(base);
  return it != b.old_tree.end() && it->second.type == DeltaEntryType::File && it->second.size > 0 &&
         delta::patchable(it->second.size, size) && base_stays(b, base, path);
}

// The old file to patch from: one with the same content, else the one at the same path, else one
// with the same name elsewhere (a moved file).
Result<std::optional<std::string>> choose_base(Builder& b, const std::string& path, const std::string& sha256,
                                               std::uint64_t size) {
  const auto [first, last] = b.old_by_size.equal_range(size);
  for (auto it = first; it != last && size > 0; ++it) {
    if (!usable_base(b, it->second, path, size)) continue;
    DM_TRY_ASSIGN(const std::string digest, b.old.digest(it->second));
    if (digest == sha256) return std::optional<std::string>(it->second);
  }
  if (usable_base(b, path, path, size)) return std::optional<std::string>(path);
  const auto [n_first, n_last] = b.old_by_name.equal_range(name_of(path));
  for (auto it = n_first; it != n_last; ++it) {
    if (usable_base(b, it->second, path, size)) return std::optional<std::string>(it->second);
  }
  return std::optional<std::string>();
}

// --- Payload ---------------------------------------------------------------------------------

// Moves `length` bytes of the payload from `from` down to `to`.
Status move_down(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t length) {
  // Each block is read fully before it is written, and blocks go in ascending order, so nothing
  // unread is overwritten when moving down.
  std::vector<char> buf(1 << 20);
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    if (::pread(fd, buf.data(), n, static_cast<off_t>(from + done)) != static_cast<ssize_t>(n) ||
        ::pwrite(fd, buf.data(), n, static_cast<off_t>(to + done)) != static_cast<ssize_t>(n))
      return tl::unexpected(errno_error("Cannot write", "delta payload", errno));
    done += n;
  }
  // Cuts off the old copy, so that the payload ends right after the moved frame.
  if (::ftruncate(fd, static_cast<off_t>(to + length)) != 0)
    return tl::unexpected(errno_error("Cannot write", "delta payload", errno));
  return {};
}

// Appends the smaller of a whole frame and a patch frame of the file and fills in the entry.
Status add_payload(Builder& b, DeltaEntry& e, const std::optional<std::string>& base) {
  DM_TRY_ASSIGN(const delta::Mapping src, map_file(b.new_root, e.path, e.size));
  const std::uint64_t at = b.payload_size;
  DM_TRY_ASSIGN(const std::uint64_t whole, delta::compress_frame(b.payload.get(), at, src.view(), {}, b.level, e.path));
  e.method = DeltaMethod::Whole;
  e.offset = at;
  e.length = whole;
  if (base) {
    const TreeEntry& old = b.old_tree.at(*base);
    DM_TRY_ASSIGN(const delta::Mapping prefix, b.old.map(*base, old.size));
    DM_TRY_ASSIGN(const std::uint64_t patch,
                  delta::compress_frame(b.payload.get(), at + whole, src.view(), prefix.view(),
                                        std::min(b.level, kMaxPatchLevel), e.path));
    DM_TRY_ASSIGN(std::string base_sha, b.old.digest(*base));
    if (patch < whole) {
      DM_TRY(move_down(b.payload.get(), at + whole, at, patch));
      e.method = DeltaMethod::Patch;
      e.length = patch;
      e.base = *base;
      e.base_size = old.size;
      e.base_sha256 = std::move(base_sha);
    } else if (::ftruncate(b.payload.get(), static_cast<off_t>(at + whole)) != 0) {
      return tl::unexpected(errno_error("Cannot write", "delta payload", errno));
    }
  }
  b.payload_size = e.offset + e.length;
  return {};
}

// --- Entries ---------------------------------------------------------------------------------

// Pass one: the digest of every new file, and which of them the old tree already holds.
Status find_same(Builder& b) {
  for (const auto& [path, entry] : b.new_tree) {
    if (entry.type != DeltaEntryType::File) continue;
    DM_TRY_ASSIGN(const std::string digest, b.new_digests.of(path));
    const auto old = b.old_tree.find(path);
    if (old == b.old_tree.end() || old->second.type != DeltaEntryType::File || old->second.size != entry.size) continue;
    DM_TRY_ASSIGN(const std::string old_digest, b.old.digest(path));
    if (old_digest == digest) b.same.insert(path);
  }
  return {};
}

// Whether an installation of the old tree already holds `path` as the new tree has it: the same
// type, and a file's content and mode, a directory's mode, a link's target. The index leaves such
// entries out, and the apply leaves them as they are.
bool unchanged(const Builder& b, const std::string& path, const TreeEntry& t) {
  const auto old = b.old_tree.find(path);
  if (old == b.old_tree.end() || old->second.type != t.type) return false;
  switch (t.type) {
    case DeltaEntryType::File:
      return b.same.contains(path) && old->second.mode == t.mode;
    case DeltaEntryType::Directory:
      return old->second.mode == t.mode;
    case DeltaEntryType::Symlink:
      return old->second.target == t.target;
  }
  return false;
}

// The paths the index names: every entry that changes, and the directories above it (an index
// lists each entry's directory before it).
std::set<std::string> changed_paths(const Builder& b) {
  std::set<std::string> listed;
  for (const auto& [path, entry] : b.new_tree) {
    if (unchanged(b, path, entry)) continue;
    for (std::string up = path; !up.empty() && listed.insert(up).second;) up = parent_of(up);
  }
  return listed;
}

// What an unchanged entry the index leaves out counts for.
void count_unnamed(const TreeEntry& t, DeltaStats& stats) {
  ++stats.unnamed;
  if (t.type == DeltaEntryType::File) {
    ++stats.same;
    stats.new_tree_bytes += t.size;
  }
  if (t.type == DeltaEntryType::Directory) ++stats.directories;
  if (t.type == DeltaEntryType::Symlink) ++stats.symlinks;
}

// Directories and links are described by the index alone. An unchanged file adds its digest but no
// frame, and any other file gets a frame appended, so calls must run one after another on the same
// Builder.
Result<DeltaEntry> make_entry(Builder& b, const std::string& path, const TreeEntry& t, DeltaStats& stats) {
  DeltaEntry e;
  e.path = path;
  e.type = t.type;
  e.mode = t.mode;
  e.size = t.size;
  e.target = t.target;
  if (t.type == DeltaEntryType::Directory) ++stats.directories;
  if (t.type == DeltaEntryType::Symlink) {
    // The permission bits lstat gave for the link itself are dropped.
    e.mode = 0;
    ++stats.symlinks;
  }
  if (t.type != DeltaEntryType::File) return e;
  stats.new_tree_bytes += t.size;
  DM_TRY_ASSIGN(e.sha256, b.new_digests.of(path));
  if (b.same.contains(path)) {
    ++stats.same;
    return e;
  }
  DM_TRY_ASSIGN(const std::optional<std::string> base, choose_base(b, path, e.sha256, e.size));
  DM_TRY(add_payload(b, e, base));
  ++(e.method == DeltaMethod::Patch ? stats.patched : stats.whole);
  return e;
}

// Needs only the two scans; unchanged paths and paths new to the tree add nothing here.
void count_tree_changes(const Builder& b, DeltaStats& stats) {
  for (const auto& [path, old] : b.old_tree) {
    const auto now = b.new_tree.find(path);
    if (now == b.new_tree.end()) {
      // Only the topmost entry of a dropped directory counts.
      const std::string up = parent_of(path);
      // A parent that became a file or link is left out here, since it is counted once as a type
      // change. If "old" and "old/x" are both gone, only "old" counts.
      const auto parent = b.new_tree.find(up);
      if (up.empty() || (parent != b.new_tree.end() && parent->second.type == DeltaEntryType::Directory))
        ++stats.left_in_place;
    } else if (now->second.type != old.type) {
      ++stats.type_changes;
    }
  }
}

// --- Output ----------------------------------------------------------------------------------

Status copy_payload(int from, int to, std::uint64_t size, const fs::path& out) {
  std::vector<char> buf(1 << 20);
  for (std::uint64_t done = 0; done < size;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), static_cast<off_t>(done));
    // Reading 0 bytes before `size` is reached means the scratch file is too short. pread sets no
    // errno for that, so EIO stands in.
    if (n <= 0) return tl::unexpected(errno_error("Cannot read", "delta payload", n == 0 ? EIO : errno));
    if (!write_all(to, buf.data(), static_cast<std::size_t>(n)))
      return tl::unexpected(errno_error("Cannot write", out.string(), errno));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Written whole under a temporary name and then published, so a host serving the output directory
// never hands out half a delta.
Result<std::uint64_t> write_delta(const Builder& b, const std::vector<DeltaEntry>& entries, const fs::path& out) {
  // The head records the payload size, so it can be encoded only after the last frame is in place.
  const std::string head = encode_delta_head(entries, b.payload_size);
  DM_TRY_ASSIGN(UniqueFile file, create_temporary_for(out));
  Status written = write_all(file.fd.get(), head.data(), head.size())
                       ? copy_payload(b.payload.get(), file.fd.get(), b.payload_size, out)
                       : tl::unexpected(errno_error("Cannot write", out.string(), errno));
  // A failed write removes the temporary file, and whatever was at `out` stays as it was.
  if (!written) {
    ::unlink(file.path.c_str());
    return tl::unexpected(std::move(written.error()));
  }
  DM_TRY(publish_unique_file(std::move(file), out));
  return head.size() + b.payload_size;
}

Result<UniqueFd> open_payload_scratch(const fs::path& out) {
  std::error_code ec;
  fs::create_directories(out.parent_path().empty() ? fs::path(".") : out.parent_path(), ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", out.parent_path().string(), ec));
  // For "out/x.delta" the scratch name starts with "out/x.delta.payload-", so the output's file
  // system needs room for the payload twice while the delta is written.
  fs::path prefix = out;
  prefix += ".payload-";
  DM_TRY_ASSIGN(UniqueFile file, create_unique_file(prefix));
  ::unlink(file.path.c_str());  // scratch space only: gone whatever happens
  // The open descriptor keeps the unlinked file usable; its space is freed when the descriptor
  // closes.
  return std::move(file.fd);
}

}  // namespace

Result<DeltaStats> build_delta(const fs::path& old_tree, const fs::path& new_tree, const fs::path& out_file,
                               const DeltaOptions& options) {
  DirectoryTree old(old_tree);
  DM_TRY(old.scan());
  return build_delta(old, new_tree, out_file, options);
}

Result<DeltaStats> build_delta(OldTree& old_tree, const fs::path& new_tree, const fs::path& out_file,
                               const DeltaOptions& options) {
  Builder b(old_tree, new_tree, options.level);
  b.old_tree = old_tree.entries();
  DM_TRY_ASSIGN(b.new_tree, scan_tree(new_tree, true));
  for (const auto& [path, entry] : b.old_tree) {
    if (entry.type != DeltaEntryType::File) continue;
    b.old_by_size.emplace(entry.size, path);
    b.old_by_name.emplace(name_of(path), path);
  }
  DM_TRY_ASSIGN(b.payload, open_payload_scratch(out_file));
  DM_TRY(find_same(b));
  DeltaStats stats;
  std::vector<DeltaEntry> entries;
  const std::set<std::string> listed = changed_paths(b);
  for (const auto& [path, entry] : b.new_tree) {
    if (!listed.contains(path)) {
      count_unnamed(entry, stats);
      continue;
    }
    DM_TRY_ASSIGN(DeltaEntry e, make_entry(b, path, entry, stats));
    entries.push_back(std::move(e));
  }
  DM_TRY(validate_delta_entries(entries, b.payload_size));
  count_tree_changes(b, stats);
  DM_TRY_ASSIGN(stats.delta_bytes, write_delta(b, entries, out_file));
  stats.payload_bytes = b.payload_size;
  return stats;
}

}  // namespace dm::tools
