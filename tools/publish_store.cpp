#include "publish_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "chunker.hpp"
#include "client_tree.hpp"
#include "common/parallel.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "common/zstd_context.hpp"
#include "compressor.hpp"
#include "install/beneath.hpp"
#include "platform/atomic_file.hpp"
#include "platform/durable.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

// The publisher shares the machine with builds: a few threads keep the disk and the cores busy.
constexpr unsigned kMaxThreads = 4;

FileListEntry::Kind kind_of(DeltaEntryType type) {
  switch (type) {
    case DeltaEntryType::Directory:
      return FileListEntry::Kind::Directory;
    case DeltaEntryType::Symlink:
      return FileListEntry::Kind::Symlink;
    case DeltaEntryType::File:
      break;
  }
  return FileListEntry::Kind::File;
}

FileList list_of(const Tree& tree, std::string_view version) {
  FileList list{std::string(version), {}};
  list.entries.reserve(tree.size());
  for (const auto& [path, t] : tree) {
    FileListEntry e{path, kind_of(t.type)};
    if (e.kind != FileListEntry::Kind::Symlink) e.mode = t.mode & 0777;
    if (e.kind == FileListEntry::Kind::File) e.size = t.size;
    if (e.kind == FileListEntry::Kind::Symlink) e.target = t.target;
    list.entries.push_back(std::move(e));
  }
  return list;
}

// Every store object the list names: a chunk of a file, or a whole file of one piece, and where
// the tree holds its bytes.
struct Piece {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t stored_size = 0;
  bool written = false;
  fs::path temporary = {};  // written and not yet renamed to its name
};
using Pieces = std::map<std::string, Piece>;
// Pieces one file holds one after another, stored by one job that opens the file once.
using Run = std::vector<Pieces::value_type*>;
constexpr std::size_t kPiecesPerRun = 16;

// Reads the file at `rel` once: its digest, its size and its chunks (kept in the entry when there
// are two or more).
Status cut_entry(const fs::path& client_dir, FileListEntry& e, const ChunkSizes& sizes) {
  DM_TRY_ASSIGN(const UniqueFd fd, open_beneath(client_dir, e.path, OpenKind::File));
  Sha256 whole;
  std::vector<FileChunk> chunks;
  e.size = 0;
  const ChunkSizes& cut = sizes == kWholeFiles ? kChunkSizes : sizes;
  DM_TRY(cut_file(fd.get(), (client_dir / e.path).string(), cut, [&](const CutChunk& c) -> Status {
    whole.update(c.bytes.data(), c.bytes.size());
    const std::string_view bytes(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    chunks.push_back(FileChunk{sha256_hex(bytes), bytes.size(), 0});
    e.size += bytes.size();
    return {};
  }));
  e.sha256 = whole.final_hex();
  if (chunks.size() >= 2 && sizes != kWholeFiles) e.chunks = std::move(chunks);
  return {};
}

Status cut_files(const fs::path& client_dir, FileList& list, const ChunkSizes& sizes) {
  std::vector<FileListEntry*> files;
  for (FileListEntry& e : list.entries) {
    if (e.kind == FileListEntry::Kind::File) files.push_back(&e);
  }
  return for_each_parallel(files.size(), kMaxThreads,
                           [&](std::size_t i) { return cut_entry(client_dir, *files[i], sizes); });
}

// The bytes of `piece`, read from `in`; they must still have the digest they were cut with (a
// file changed since would land under a wrong name).
Result<std::string> read_piece(int in, const fs::path& root, const Piece& piece, std::string_view sha256) {
  std::string bytes(piece.size, '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pread(in, bytes.data() + done, bytes.size() - done, static_cast<off_t>(piece.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_error("Cannot read", (root / piece.path).string(), errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (sha256_hex(bytes) != sha256) return fail(fmt::format("{} changed while it was published", piece.path));
  return bytes;
}

// `bytes` as one frame (stating its size) in a temporary file beside `dest`, left for
// publish_pieces to flush and rename. Returns the frame's size.
Result<std::uint64_t> write_piece(std::string_view bytes, const fs::path& dest, int level, Piece& piece) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", dest.parent_path().string(), ec));
  DM_TRY_ASSIGN(UniqueFile out, create_temporary_for(dest));
  piece.temporary = out.path;
  Compressor zst(out.fd.get(), dest, level, 0, bytes.size());
  DM_TRY(zst.add(bytes));
  DM_TRY(zst.finish());
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) return tl::unexpected(errno_error("Cannot read", out.path.string(), errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Each object once, with where its bytes are (the first file that holds them), gathered in runs.
Pieces pieces_of(const FileList& list, std::vector<Run>& runs) {
  Pieces pieces;
  for (const FileListEntry& e : list.entries) {
    if (e.kind != FileListEntry::Kind::File) continue;
    std::uint64_t offset = 0;
    Run run;
    for (const FileChunk& c : stored_pieces(e)) {
      const auto [it, added] = pieces.try_emplace(c.sha256, Piece{e.path, offset, c.size});
      offset += c.size;
      if (added) run.push_back(&*it);
      if (run.size() == kPiecesPerRun) runs.push_back(std::exchange(run, {}));
    }
    if (!run.empty()) runs.push_back(std::move(run));
  }
  return pieces;
}

Status store_run(const fs::path& client_dir, const fs::path& out_dir, const fs::path& staging, const Run& run,
                 int level) {
  UniqueFd in;  // opened once a piece needs writing
  for (Pieces::value_type* item : run) {
    const std::string& sha256 = item->first;
    Piece& p = item->second;
    const std::string url = stored_file_url(kContentStoreDir, sha256);
    std::error_code ec;
    if (const std::uint64_t existing = fs::file_size(out_dir / url, ec); !ec) {
      DM_TRY(check_stored_file(out_dir / url, sha256, p.size));
      p.stored_size = existing;
      continue;
    }
    if (in.get() < 0) {
      DM_TRY_ASSIGN(in, open_beneath(client_dir, p.path, OpenKind::File));
    }
    DM_TRY_ASSIGN(const std::string bytes, read_piece(in.get(), client_dir, p, sha256));
    DM_TRY_ASSIGN(p.stored_size, write_piece(bytes, staging / url, level, p));
    p.written = true;
  }
  return {};
}

// The written pieces take their names: all flushed at once first (a release adds thousands of
// chunks, and one flush of each, and of its directory, would cost more than compressing it), then
// renamed, then their directories flushed.
Status publish_pieces(const fs::path& staging, Pieces& pieces) {
  std::set<fs::path> dirs;
  for (auto& [sha256, p] : pieces) {
    if (!p.temporary.empty()) dirs.insert(p.temporary.parent_path());
  }
  if (dirs.empty()) return {};
  DM_TRY(platform::make_file_system_durable(staging));
  for (auto& [sha256, p] : pieces) {
    if (p.temporary.empty()) continue;
    const fs::path dest = staging / stored_file_url(kContentStoreDir, sha256);
    if (std::rename(p.temporary.c_str(), dest.c_str()) != 0)
      return tl::unexpected(
          errno_error(fmt::format("Cannot rename {} to", p.temporary.string()), dest.string(), errno));
    p.temporary.clear();
  }
  for (const fs::path& dir : dirs) DM_TRY(platform::make_directory_durable(dir));
  return {};
}

Status store_pieces(const fs::path& client_dir, const fs::path& out_dir, const fs::path& staging, Pieces& pieces,
                    const std::vector<Run>& runs, int level) {
  Status stored = for_each_parallel(
      runs.size(), kMaxThreads, [&](std::size_t i) { return store_run(client_dir, out_dir, staging, runs[i], level); });
  if (stored) stored = publish_pieces(staging, pieces);
  // Nothing half written or unused stays behind a failure.
  for (auto& [sha256, p] : pieces) {
    if (!p.temporary.empty()) ::unlink(p.temporary.c_str());
  }
  return stored;
}

// The stored sizes into the list, and what the store gained into the stats.
void account(const Pieces& pieces, ReleaseFiles& files) {
  std::set<std::string_view> contents;
  for (FileListEntry& e : files.list.entries) {
    if (e.kind != FileListEntry::Kind::File) continue;
    ++files.stats.files;
    files.stats.tree_bytes += e.size;
    contents.insert(e.sha256);
    if (!e.chunks.empty()) ++files.stats.chunked;
    e.stored_size = 0;
    for (FileChunk& c : e.chunks) e.stored_size += c.stored_size = pieces.at(c.sha256).stored_size;
    if (e.chunks.empty()) e.stored_size = pieces.at(e.sha256).stored_size;
  }
  files.stats.contents = contents.size();
  files.stats.objects = pieces.size();
  for (const auto& [sha256, p] : pieces) {
    files.stats.stored_bytes += p.stored_size;
    if (!p.written) continue;
    ++files.stats.written;
    files.stats.written_bytes += p.stored_size;
  }
}

Status write_list(const fs::path& staging, ReleaseFiles& files) {
  files.info.url = file_list_url(files.list.version);
  DM_TRY_ASSIGN(const std::string encoded, encode_file_list(files.list));
  // The publisher never hosts a list the updater would refuse.
  if (Result<FileList> read_back = decode_file_list(encoded); !read_back)
    return fail("The client tree cannot be listed for the updater", std::move(read_back.error()));
  files.info.sha256 = sha256_hex(encoded);
  files.info.size_bytes = encoded.size();
  std::error_code ec;
  fs::create_directories((staging / files.info.url).parent_path(), ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", staging.string(), ec));
  return write_file_atomically(staging / files.info.url, encoded);
}

}  // namespace

std::string file_list_url(std::string_view version) { return fmt::format("lists/{}.files.json.zst", version); }

Status read_stored_object(const fs::path& path, std::string_view sha256, std::uint64_t size,
                          const std::function<Status(std::string_view)>& sink) {
  const auto refuse = [&](Error why) {
    return fail(fmt::format("{} in the content store does not hold the content its name gives", path.string()),
                std::move(why));
  };
  Result<UniqueFd> fd = open_regular_file(path);
  if (!fd) return refuse(std::move(fd.error()));
  ZstdDCtx dctx(ZSTD_createDCtx());
  if (!dctx) return refuse(Error{"out of memory", {}});
  Sha256 digest;
  std::uint64_t total = 0;
  std::vector<char> in(ZSTD_DStreamInSize()), out(ZSTD_DStreamOutSize());
  std::size_t left = 1;
  for (;;) {
    const ssize_t n = ::read(fd->get(), in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(errno_error("Cannot read", path.string(), errno));
    if (n == 0) break;
    if (left == 0) return refuse(Error{"it holds more than one zstd frame", {}});
    ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(n), 0};
    while (input.pos < input.size) {
      if (left == 0) return refuse(Error{"it holds more than one zstd frame", {}});
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      left = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(left)) return refuse(Error{ZSTD_getErrorName(left), {}});
      digest.update(out.data(), output.pos);
      total += output.pos;
      if (total > size) return refuse(Error{fmt::format("it decompresses to more than {} bytes", size), {}});
      if (sink) DM_TRY(sink({out.data(), output.pos}));
    }
  }
  if (left != 0) return refuse(Error{"its zstd frame is truncated", {}});
  const std::string got = digest.final_hex();
  if (got != sha256 || total != size)
    return refuse(Error{fmt::format("it decompresses to {} bytes with digest {}", total, got), {}});
  return {};
}

Status check_stored_file(const fs::path& path, std::string_view sha256, std::uint64_t size) {
  return read_stored_object(path, sha256, size, nullptr);
}

Result<ReleaseFiles> write_release_files(const fs::path& client_dir, const fs::path& out_dir, const fs::path& staging,
                                         std::string_view version, int level, const ChunkSizes& sizes) {
  if (sizes != kWholeFiles && !valid_chunk_sizes(sizes))
    return fail(
        fmt::format("Cannot cut chunks of {}/{}/{} bytes (minimum/average/maximum)", sizes.min, sizes.avg, sizes.max));
  DM_TRY_ASSIGN(const Tree tree, scan_tree(client_dir, true));
  ReleaseFiles files{list_of(tree, version), {}, {}};
  DM_TRY(cut_files(client_dir, files.list, sizes));
  std::vector<Run> runs;
  Pieces pieces = pieces_of(files.list, runs);
  DM_TRY(store_pieces(client_dir, out_dir, staging, pieces, runs, level));
  account(pieces, files);
  DM_TRY(write_list(staging, files));
  return files;
}

}  // namespace dm::tools
