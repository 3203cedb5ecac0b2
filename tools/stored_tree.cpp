/*
 * Serves an earlier release's files to a delta builder from its file list and store objects.
 * Opening copies what is needed from the list, so the list need not outlive the tree; digests are
 * then answered from memory, while mapping a file first rebuilds it piece by piece. All rebuilds
 * share one scratch descriptor, so a mapping must be finished with before the next file is mapped.
 */
#include "stored_tree.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "platform/atomic_file.hpp"
#include "publish_store.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

TreeEntry tree_entry(const FileListEntry& e) {
  switch (e.kind) {
    case FileListEntry::Kind::Directory:
      return {DeltaEntryType::Directory, e.mode, 0, {}};
    case FileListEntry::Kind::Symlink:
      return {DeltaEntryType::Symlink, 0, 0, e.target};
    case FileListEntry::Kind::File:
      break;
  }
  return {DeltaEntryType::File, e.mode, e.size, {}};
}

}  // namespace

StoredTree::StoredTree(const FileList& list, fs::path channel, std::string store, UniqueFd scratch)
    : channel_(std::move(channel)), store_(std::move(store)), scratch_(std::move(scratch)) {
  for (const FileListEntry& e : list.entries) {
    tree_.emplace(e.path, tree_entry(e));
    // Only regular files go in here, so asking for the digest or mapping of a directory or symlink
    // fails like an unknown path.
    if (e.kind == FileListEntry::Kind::File) files_.emplace(e.path, e);
  }
}

Result<std::unique_ptr<StoredTree>> StoredTree::open(const FileList& list, fs::path channel, std::string store,
                                                     const fs::path& temp_dir) {
  DM_TRY_ASSIGN(UniqueFile file, create_unique_file(temp_dir / "dm-publish-base-"));
  ::unlink(file.path.c_str());  // scratch space only: gone whatever happens
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<StoredTree>(new StoredTree(list, std::move(channel), std::move(store), std::move(file.fd)));
}

Result<std::string> StoredTree::digest(const std::string& rel) {
  const auto it = files_.find(rel);
  if (it == files_.end()) return fail(fmt::format("{} is no file of the earlier release", rel));
  return digest_hex(it->second.sha256);
}

Status StoredTree::rebuild(const FileListEntry& e) {
  // Drops the previous file's bytes, so a shorter file keeps no tail of a longer one.
  if (::ftruncate(scratch_.get(), 0) != 0) return tl::unexpected(errno_error("Cannot write", "base file", errno));
  Sha256 whole;
  std::uint64_t at = 0;
  for (const FileChunk& piece : stored_pieces(e)) {
    const std::string sha256 = digest_hex(piece.sha256);
    const fs::path object = channel_ / stored_file_url(store_, sha256);
    DM_TRY(read_stored_object(object, sha256, piece.size, [&](std::string_view bytes) -> Status {
      whole.update(bytes.data(), bytes.size());
      for (std::size_t done = 0; done < bytes.size();) {
        // pwrite may take fewer bytes than asked, so the loop resumes at the first unwritten one.
        // With pieces of 100 and 50 bytes, the second starts at offset 100.
        const ssize_t n =
            ::pwrite(scratch_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(errno_error("Cannot write", "base file", errno));
        done += static_cast<std::size_t>(n);
      }
      at += bytes.size();
      return {};
    }));
  }
  // Checking pieces singly does not show that the list names the right ones in the right order;
  // the whole digest does.
  if (const std::string got = whole.final_hex(); got != digest_hex(e.sha256) || at != e.size)
    return fail(fmt::format("its pieces give {} bytes with digest {}", at, got));
  return {};
}

Result<delta::Mapping> StoredTree::map(const std::string& rel, std::uint64_t size) {
  const auto it = files_.find(rel);
  Status built = it == files_.end() ? fail("it is no file of the earlier release") : rebuild(it->second);
  if (!built)
    return fail(fmt::format("Cannot rebuild {} of the earlier release from {}", rel, channel_.string()),
                std::move(built.error()));
  return delta::map_file(scratch_.get(), size, rel);
}

}  // namespace dm::tools
