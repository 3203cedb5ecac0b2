#include "update/chunk_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "delta/delta.hpp"
#include "install/beneath.hpp"
#include "install/layout.hpp"
#include "install/unpacked_mode.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

using Digest = std::array<std::uint8_t, 32>;

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);  // a digest's bytes are as good as any hash of them
    return h;
  }
};

// A list's entries are sorted by path: looked up where they are, with no map of 100,000 paths.
const FileListEntry* listed_file(const FileList& list, std::string_view path) {
  const auto it = std::lower_bound(list.entries.begin(), list.entries.end(), path,
                                   [](const FileListEntry& e, std::string_view p) { return e.path < p; });
  if (it == list.entries.end() || it->path != path || it->kind != FileListEntry::Kind::File) return nullptr;
  return &*it;
}

bool same_content(const FileList& list, const FileListEntry& e) {
  const FileListEntry* listed = listed_file(list, e.path);
  return listed != nullptr && listed->sha256 == e.sha256;
}

// Files of a list picked in list order, so sorted by path too.
using Picked = std::vector<const FileListEntry*>;

bool picked(const Picked& files, std::string_view path) {
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const FileListEntry* e, std::string_view p) { return e->path < p; });
  return it != files.end() && (*it)->path == path;
}

// Calls `each(batch, sources)` for `files` a batch at a time, `sources` the batch's files as delta
// sources: only a batch of copied paths and digests is held at once.
template <typename Each>
void in_batches(const Picked& files, Each&& each) {
  constexpr std::size_t kBatch = 4096;
  for (std::size_t at = 0; at < files.size(); at += kBatch) {
    const std::span<const FileListEntry* const> batch(files.data() + at, std::min(kBatch, files.size() - at));
    std::vector<DeltaSource> sources;
    sources.reserve(batch.size());
    for (const FileListEntry* e : batch) sources.push_back({e->path, e->size, digest_hex(e->sha256)});
    each(batch, sources);
  }
}

// The paths of `sources`, for a batch's lookups.
std::unordered_set<std::string_view> paths_of(const std::vector<DeltaSource>& sources) {
  std::unordered_set<std::string_view> paths;
  for (const DeltaSource& s : sources) paths.insert(s.path);
  return paths;
}

// The chunks of the target's files whose content the installed release has elsewhere or not at all.
std::unordered_set<Digest, DigestHash> needed_chunks(const FileList& target, const FileList& installed) {
  std::unordered_set<Digest, DigestHash> needed;
  for (const FileListEntry& e : target.entries) {
    if (e.kind != FileListEntry::Kind::File || same_content(installed, e)) continue;
    for (const FileChunk& c : stored_pieces(e)) needed.insert(c.sha256);
  }
  return needed;
}

// Whether one of the file's pieces is a needed chunk.
bool holds_needed(const FileListEntry& e, const std::unordered_set<Digest, DigestHash>& needed) {
  if (e.chunks.empty()) return needed.contains(e.sha256);
  return std::any_of(e.chunks.begin(), e.chunks.end(), [&](const FileChunk& c) { return needed.contains(c.sha256); });
}

// The installed files worth checking: those the target keeps as they are, and those holding a
// needed chunk. Only these are hashed when the record does not vouch for them.
Picked candidates(const FileList& installed, const FileList& target,
                  const std::unordered_set<Digest, DigestHash>& needed) {
  Picked out;
  for (const FileListEntry& e : installed.entries) {
    if (e.kind == FileListEntry::Kind::File && (same_content(target, e) || holds_needed(e, needed))) out.push_back(&e);
  }
  return out;
}

Picked held_as_listed(const Picked& files, const fs::path& install_dir, FileRecord& record) {
  Picked held;
  in_batches(files, [&](std::span<const FileListEntry* const> batch, const std::vector<DeltaSource>& sources) {
    const std::vector<DeltaSource> differ = differing_delta_sources(DeltaIndex{}, install_dir, sources, record);
    const std::unordered_set<std::string_view> differing = paths_of(differ);
    for (const FileListEntry* e : batch) {
      if (!differing.contains(e->path)) held.push_back(e);
    }
  });
  return held;
}

DeltaEntry entry_for(const FileListEntry& e, DeltaMethod method) {
  DeltaEntry out;
  out.path = e.path;
  out.mode = e.mode;
  switch (e.kind) {
    case FileListEntry::Kind::Directory:
      out.type = DeltaEntryType::Directory;
      break;
    case FileListEntry::Kind::Symlink:
      out.type = DeltaEntryType::Symlink;
      out.mode = 0;
      out.target = e.target;
      break;
    case FileListEntry::Kind::File:
      out.size = e.size;
      out.sha256 = digest_hex(e.sha256);
      out.method = method;
      break;
  }
  return out;
}

// Whether the file at `e`'s path has another mode than unpacking `e` would leave: the player's
// chmod, or an apply of another release cut short. The package sets every mode; so must the plan.
bool mode_differs(const fs::path& install_dir, const FileListEntry& e, mode_t cleared) {
  struct stat st {};
  if (::lstat((install_dir / e.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  return (st.st_mode & 07777) != unpacked_mode(e.mode, false, st.st_mode, cleared);
}

// The entries of the plan, files without their pieces yet; `built` gets the target entry of each
// file to build, by index.
std::vector<DeltaEntry> plan_entries(const FileList& target, const FileList& installed, const Picked& held,
                                     const fs::path& install_dir,
                                     std::vector<std::pair<std::size_t, const FileListEntry*>>& built) {
  const mode_t cleared = cleared_mode_bits();
  std::vector<DeltaEntry> entries;
  for (const FileListEntry& e : target.entries) {
    if (e.kind != FileListEntry::Kind::File) {
      entries.push_back(entry_for(e, DeltaMethod::Same));
      continue;
    }
    if (same_content(installed, e) && picked(held, e.path)) {
      if (listed_file(installed, e.path)->mode != e.mode || mode_differs(install_dir, e, cleared))
        entries.push_back(entry_for(e, DeltaMethod::Same));
      continue;
    }
    built.emplace_back(entries.size(), &e);
    entries.push_back(entry_for(e, DeltaMethod::Chunks));
  }
  return entries;
}

// Where held installed files keep the needed chunks.
struct Location {
  const FileListEntry* file;
  std::uint64_t offset;
  bool left_in_place;  // by the plan: a base for any entry; else only for the file's own new version
};
using Locations = std::unordered_multimap<Digest, Location, DigestHash>;

Locations locate(const Picked& held, const DeltaIndex& index, const std::unordered_set<Digest, DigestHash>& needed) {
  Locations at;
  in_batches(held, [&](std::span<const FileListEntry* const> batch, const std::vector<DeltaSource>& sources) {
    const std::vector<DeltaSource> kept = files_left_in_place(index, sources);
    const std::unordered_set<std::string_view> left = paths_of(kept);
    for (const FileListEntry* e : batch) {
      std::uint64_t offset = 0;
      for (const FileChunk& c : stored_pieces(*e)) {
        if (const Digest& d = c.sha256; needed.contains(d)) at.emplace(d, Location{e, offset, left.contains(e->path)});
        offset += c.size;
      }
    }
  });
  return at;
}

struct PieceSink {
  DeltaIndex& index;
  std::map<const FileListEntry*, std::uint32_t> bases;
  std::map<Digest, FileChunk> staged;

  std::uint32_t base_of(const FileListEntry* file) {
    const auto [it, added] = bases.emplace(file, static_cast<std::uint32_t>(index.chunk_bases.size()));
    if (added) index.chunk_bases.push_back({file->path, file->size, digest_hex(file->sha256)});
    return it->second;
  }
};

// The entry's pieces, none placed yet (each a staged chunk until a base is found for it).
void list_pieces(DeltaEntry& entry, const FileListEntry& file) {
  for (const FileChunk& c : stored_pieces(file)) entry.pieces.push_back({c.sha256, c.size, 0, kStagedPiece});
}

// Each piece not placed yet from where the installation holds it under the base rule, else staged.
void add_pieces(PieceSink& sink, DeltaEntry& entry, const FileListEntry& file, const Locations& at) {
  std::vector<FileChunk> chunks = stored_pieces(file);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ChunkPiece& piece = entry.pieces[i];
    if (piece.base != kStagedPiece) continue;
    const auto [first, last] = at.equal_range(piece.sha256);
    for (auto it = first; it != last; ++it) {
      if (!it->second.left_in_place && it->second.file->path != entry.path) continue;
      piece.offset = it->second.offset;
      piece.base = sink.base_of(it->second.file);
      break;
    }
    if (piece.base == kStagedPiece) sink.staged.emplace(piece.sha256, std::move(chunks[i]));
  }
}

bool already_staged(const fs::path& dir, const FileChunk& c) {
  const std::string hex = digest_hex(c.sha256);
  Result<FileDigest> staged = digest_file(dir / hex);
  return staged && staged->size == c.size && staged->sha256 == hex;
}

// The chunks that are neither in an installed file nor staged go to the fetch list, once each.
void add_staged(ChunkPlan& plan, std::map<Digest, FileChunk>& staged, const fs::path& install_dir) {
  const fs::path dir = staged_chunks_dir(install_dir);
  for (auto& [digest, chunk] : staged) {
    if (already_staged(dir, chunk)) continue;
    plan.fetch_bytes += chunk.stored_size;
    plan.staged_bytes += chunk.size;
    plan.to_fetch.push_back(std::move(chunk));
  }
}

Status check_piece_sizes(const FileListEntry& file) {
  for (const FileChunk& c : stored_pieces(file)) {
    if (c.size > kMaxChunkSize || c.stored_size > kMaxStoredChunkSize)
      return fail(fmt::format("A piece of {} is too large to fetch as a chunk", file.path));
  }
  return {};
}

// Whether the `size` bytes at `offset` of `fd` hash to `digest`.
bool holds_piece(int fd, std::uint64_t offset, std::uint64_t size, const Digest& digest, std::string& buffer) {
  buffer.resize(size);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, buffer.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return sha256_hex(buffer) == digest_hex(digest);
}

// The pieces of a damaged file that it still holds at their own offsets (a cut file keeps those
// before the cut, an overwritten block loses only its own), read as a regular file only.
void add_own_pieces(PieceSink& sink, DeltaEntry& entry, const FileListEntry& file, const fs::path& install_dir) {
  Result<UniqueFd> fd = open_beneath(install_dir, file.path, OpenKind::File);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string buffer;
  std::uint64_t offset = 0;
  for (ChunkPiece& piece : entry.pieces) {
    if (offset + piece.size <= size && holds_piece(fd->get(), offset, piece.size, piece.sha256, buffer)) {
      piece.offset = offset;
      piece.base = sink.base_of(&file);
    }
    offset += piece.size;
  }
}

// The installed files outside `repaired` that hold a needed chunk: only these are hashed when the
// record does not vouch for them.
std::vector<const FileListEntry*> holders(const FileList& list, const std::unordered_set<std::string_view>& repaired,
                                          const std::unordered_set<Digest, DigestHash>& needed) {
  std::vector<const FileListEntry*> out;
  for (const FileListEntry& e : list.entries) {
    if (e.kind == FileListEntry::Kind::File && !repaired.contains(e.path) && holds_needed(e, needed)) out.push_back(&e);
  }
  return out;
}

}  // namespace

fs::path staged_chunks_dir(const fs::path& install_dir) { return install_dir / kStagingDirName / "chunks"; }

Result<ChunkPlan> plan_chunks(const FileList& target, const FileList& installed, const fs::path& install_dir,
                              FileRecord& record) {
  const std::unordered_set<Digest, DigestHash> needed = needed_chunks(target, installed);
  const Picked held = held_as_listed(candidates(installed, target, needed), install_dir, record);

  ChunkPlan plan;
  std::vector<std::pair<std::size_t, const FileListEntry*>> built;
  plan.index.entries = plan_entries(target, installed, held, install_dir, built);
  const Locations at = locate(held, plan.index, needed);
  PieceSink sink{plan.index, {}, {}};
  for (const auto& [i, file] : built) {
    DM_TRY(check_piece_sizes(*file));
    list_pieces(plan.index.entries[i], *file);
    add_pieces(sink, plan.index.entries[i], *file, at);
  }
  add_staged(plan, sink.staged, install_dir);
  return plan;
}

Result<ChunkPlan> plan_chunk_repair(const FileList& list, std::span<const FileListEntry* const> files,
                                    const fs::path& install_dir, FileRecord& record) {
  std::unordered_set<std::string_view> repaired;
  std::unordered_set<Digest, DigestHash> needed;
  for (const FileListEntry* e : files) {
    DM_TRY(check_piece_sizes(*e));
    repaired.insert(e->path);
    for (const FileChunk& c : stored_pieces(*e)) needed.insert(c.sha256);
  }
  ChunkPlan plan;
  for (const FileListEntry* e : files) plan.index.entries.push_back(entry_for(*e, DeltaMethod::Chunks));
  const Locations at = locate(held_as_listed(holders(list, repaired, needed), install_dir, record), plan.index, needed);
  PieceSink sink{plan.index, {}, {}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    DeltaEntry& entry = plan.index.entries[i];
    list_pieces(entry, *files[i]);
    add_own_pieces(sink, entry, *files[i], install_dir);
    add_pieces(sink, entry, *files[i], at);
  }
  add_staged(plan, sink.staged, install_dir);
  return plan;
}

}  // namespace dm
