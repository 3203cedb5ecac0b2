/*
 * Turns a client directory into a release's file list and the compressed objects that list refers
 * to, both below the staging directory. One FileList passes through the steps in a fixed order:
 * store_files fills in digests, chunks and final sizes, account looks up stored sizes by those
 * digests, and write_list encodes the finished list last. read_stored_object goes the other way,
 * decompressing an object and comparing it with its name; store_files comes back to it through
 * check_stored_file for objects the channel already holds.
 */
#include "publish_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "client_tree.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "common/zstd_context.hpp"
#include "platform/atomic_file.hpp"
#include "platform/durable.hpp"
#include "store_writer.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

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
    // The mask drops the set-user-ID, set-group-ID and sticky bits, so 04755 is listed as 0755; a
    // symlink keeps the entry's default mode.
    if (e.kind != FileListEntry::Kind::Symlink) e.mode = t.mode & 0777;
    // Provisional: store_files orders its reading by this size, then the reader counts the bytes
    // afresh.
    if (e.kind == FileListEntry::Kind::File) e.size = t.size;
    if (e.kind == FileListEntry::Kind::Symlink) e.target = t.target;
    list.entries.push_back(std::move(e));
  }
  return list;
}

// Every file of the list read once into the store below the staging directory; what is new there
// is flushed with one flush of the file system (a release adds thousands of chunks, and a flush of
// each would cost more than compressing them), before the publish renames it into place.
Result<StoredObjects> store_tree(const fs::path& client_dir, const fs::path& out_dir, const fs::path& staging,
                                 FileList& list, const ChunkSizes& sizes, int level) {
  // These pointers lead into list.entries, so that vector must not grow or be reordered while
  // store_files fills the entries through them.
  std::vector<FileListEntry*> files;
  for (FileListEntry& e : list.entries) {
    if (e.kind == FileListEntry::Kind::File) files.push_back(&e);
  }
  DM_TRY_ASSIGN(StoredObjects objects,
                store_files(client_dir, out_dir, staging, kContentStoreDir, files, sizes, level));
  // When the channel held every object already, nothing new was staged and the flush is skipped.
  if (std::any_of(objects.begin(), objects.end(), [](const auto& o) { return o.second.written; }))
    DM_TRY(platform::make_file_system_durable(staging));
  return objects;
}

// The stored sizes into the list, and what the store gained into the stats.
void account(const StoredObjects& objects, ReleaseFiles& files) {
  // Two files with the same bytes count twice in files and tree_bytes but once here.
  std::set<std::array<std::uint8_t, 32>> contents;
  for (FileListEntry& e : files.list.entries) {
    if (e.kind != FileListEntry::Kind::File) continue;
    ++files.stats.files;
    files.stats.tree_bytes += e.size;
    contents.insert(e.sha256);
    if (!e.chunks.empty()) ++files.stats.chunked;
    e.stored_size = 0;
    // The inner assignment sets the chunk's own stored size and its value goes into the sum:
    // chunks stored in 300 and 200 bytes give the file 500. A chunk that occurs twice is added
    // twice here, though stored_bytes below counts its object once.
    for (FileChunk& c : e.chunks)
      e.stored_size += c.stored_size = objects.find(digest_hex(c.sha256))->second.stored_size;
    // A file that was not cut into several chunks has no chunk list; its object goes by the digest
    // of the whole file.
    if (e.chunks.empty()) e.stored_size = objects.find(digest_hex(e.sha256))->second.stored_size;
  }
  files.stats.contents = contents.size();
  files.stats.objects = objects.size();
  for (const auto& [sha256, p] : objects) {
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
  // Digest and size describe the compressed bytes that land on disk, not the list inside them.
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
  // Puts each reason beneath one message that names the object's path.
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
  // zstd's return value, where 0 means the frame is complete and fully flushed. Starting at 1
  // makes an empty file count as truncated.
  std::size_t left = 1;
  for (;;) {
    const ssize_t n = ::read(fd->get(), in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(errno_error("Cannot read", path.string(), errno));
    if (n == 0) break;
    // A frame may end exactly where a read ends, so further bytes show up only in the next read;
    // the check in the inner loop catches them within the same read.
    if (left == 0) return refuse(Error{"it holds more than one zstd frame", {}});
    ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(n), 0};
    while (input.pos < input.size) {
      if (left == 0) return refuse(Error{"it holds more than one zstd frame", {}});
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      left = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(left)) return refuse(Error{ZSTD_getErrorName(left), {}});
      digest.update(out.data(), output.pos);
      total += output.pos;
      // Tested before the piece reaches the sink: with size 100, a piece that brings the total to
      // 101 is never handed on, and an object that expands enormously stops early.
      if (total > size) return refuse(Error{fmt::format("it decompresses to more than {} bytes", size), {}});
      // The sink's own error is returned unwrapped, since it says nothing about the object.
      if (sink) DM_TRY(sink({out.data(), output.pos}));
    }
  }
  if (left != 0) return refuse(Error{"its zstd frame is truncated", {}});
  const std::string got = digest.final_hex();
  // The size is compared again because the loop only catches an excess, not a shortfall.
  if (got != sha256 || total != size)
    return refuse(Error{fmt::format("it decompresses to {} bytes with digest {}", total, got), {}});
  return {};
}

Status check_stored_file(const fs::path& path, std::string_view sha256, std::uint64_t size) {
  return read_stored_object(path, sha256, size, nullptr);
}

Result<ReleaseFiles> write_release_files(const fs::path& client_dir, const fs::path& out_dir, const fs::path& staging,
                                         std::string_view version, int level, const ChunkSizes& sizes) {
  // kWholeFiles asks for uncut files, so it is let through without consulting valid_chunk_sizes.
  if (sizes != kWholeFiles && !valid_chunk_sizes(sizes))
    return fail(
        fmt::format("Cannot cut chunks of {}/{}/{} bytes (minimum/average/maximum)", sizes.min, sizes.avg, sizes.max));
  DM_TRY_ASSIGN(const Tree tree, scan_tree(client_dir, true));
  ReleaseFiles files{list_of(tree, version), {}, {}};
  DM_TRY_ASSIGN(const StoredObjects objects, store_tree(client_dir, out_dir, staging, files.list, sizes, level));
  account(objects, files);
  DM_TRY(write_list(staging, files));
  return files;
}

}  // namespace dm::tools
