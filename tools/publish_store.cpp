#include "publish_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "client_tree.hpp"
#include "common/parallel.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "common/zstd_context.hpp"
#include "compressor.hpp"
#include "install/beneath.hpp"
#include "platform/atomic_file.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 1 << 20;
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

// The content of `rel` below `root` as one frame (stating its size) in a new store file at `dest`;
// it must still be `content` (a file changed since it was hashed would land under a wrong name).
Result<std::uint64_t> store_content(const fs::path& root, const std::string& rel, const fs::path& dest,
                                    const FileDigest& content, int level) {
  DM_TRY_ASSIGN(const UniqueFd in, open_beneath(root, rel, OpenKind::File));
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", dest.parent_path().string(), ec));
  DM_TRY_ASSIGN(UniqueFile out, create_temporary_for(dest));
  const auto written = [&]() -> Status {
    Compressor zst(out.fd.get(), dest, level, 0, content.size);
    Sha256 digest;
    const auto buffer = std::make_unique<char[]>(kChunk);
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected(errno_error("Cannot read", (root / rel).string(), errno));
      if (n == 0) break;
      digest.update(buffer.get(), static_cast<std::size_t>(n));
      DM_TRY(zst.add({buffer.get(), static_cast<std::size_t>(n)}));
    }
    if (digest.final_hex() != content.sha256) return fail(fmt::format("{} changed while it was published", rel));
    return zst.finish();
  }();
  if (!written) {
    ::unlink(out.path.c_str());
    return tl::unexpected(std::move(written.error()));
  }
  DM_TRY(publish_unique_file(std::move(out), dest));
  const std::uint64_t size = fs::file_size(dest, ec);
  if (ec) return tl::unexpected(fs_error("Cannot read", dest.string(), ec));
  return size;
}

// One content of the tree: a file that holds it, and its store file's size once known.
struct Content {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t stored_size = 0;
  bool written = false;
};

Status store_contents(const fs::path& client_dir, const fs::path& out_dir, const fs::path& staging,
                      std::vector<std::pair<const std::string, Content>*>& todo, int level) {
  return for_each_parallel(todo.size(), kMaxThreads, [&](std::size_t i) -> Status {
    const std::string& sha256 = todo[i]->first;
    Content& c = todo[i]->second;
    const std::string url = stored_file_url(kContentStoreDir, sha256);
    std::error_code ec;
    if (const std::uint64_t existing = fs::file_size(out_dir / url, ec); !ec) {
      DM_TRY(check_stored_file(out_dir / url, sha256, c.size));
      c.stored_size = existing;
      return {};
    }
    DM_TRY_ASSIGN(c.stored_size, store_content(client_dir, c.path, staging / url, {sha256, c.size}, level));
    c.written = true;
    return {};
  });
}

Status hash_files(const fs::path& client_dir, FileList& list) {
  std::vector<FileListEntry*> files;
  for (FileListEntry& e : list.entries) {
    if (e.kind == FileListEntry::Kind::File) files.push_back(&e);
  }
  return for_each_parallel(files.size(), kMaxThreads, [&](std::size_t i) -> Status {
    FileListEntry& e = *files[i];
    DM_TRY_ASSIGN(const UniqueFd fd, open_beneath(client_dir, e.path, OpenKind::File));
    DM_TRY_ASSIGN(const FileDigest digest, digest_fd(fd.get(), (client_dir / e.path).string()));
    e.sha256 = digest.sha256;
    e.size = digest.size;
    return {};
  });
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

Status check_stored_file(const fs::path& path, std::string_view sha256, std::uint64_t size) {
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
    }
  }
  if (left != 0) return refuse(Error{"its zstd frame is truncated", {}});
  const std::string got = digest.final_hex();
  if (got != sha256 || total != size)
    return refuse(Error{fmt::format("it decompresses to {} bytes with digest {}", total, got), {}});
  return {};
}

Result<ReleaseFiles> write_release_files(const fs::path& client_dir, const fs::path& out_dir, const fs::path& staging,
                                         std::string_view version, int level) {
  DM_TRY_ASSIGN(const Tree tree, scan_tree(client_dir, true));
  ReleaseFiles files{list_of(tree, version), {}, {}};
  DM_TRY(hash_files(client_dir, files.list));

  std::map<std::string, Content> contents;
  for (const FileListEntry& e : files.list.entries) {
    if (e.kind != FileListEntry::Kind::File) continue;
    ++files.stats.files;
    files.stats.tree_bytes += e.size;
    contents.try_emplace(e.sha256, Content{e.path, e.size});
  }
  std::vector<std::pair<const std::string, Content>*> todo;
  for (auto& content : contents) todo.push_back(&content);
  DM_TRY(store_contents(client_dir, out_dir, staging, todo, level));

  files.stats.contents = contents.size();
  for (FileListEntry& e : files.list.entries) {
    if (e.kind == FileListEntry::Kind::File) e.stored_size = contents.at(e.sha256).stored_size;
  }
  for (const auto& [sha256, c] : contents) {
    if (!c.written) continue;
    ++files.stats.written;
    files.stats.written_bytes += c.stored_size;
  }
  DM_TRY(write_list(staging, files));
  return files;
}

}  // namespace dm::tools
