// Reading a delta's index and checking an installation against it; the apply is in delta_apply.cpp.

#include "delta/delta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "delta/delta_tree.hpp"
#include "install/beneath.hpp"
#include "install/file_record.hpp"
#include "install/tree_paths.hpp"
#include "install/unpacked_mode.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

Status read_at(int fd, std::uint64_t offset, std::string& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_error("Cannot read", "delta", errno));
    if (n == 0) return fail("Delta file is truncated");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<DeltaIndex> read_index_from(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(errno_error("Cannot stat", "delta", errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string header(std::min<std::uint64_t>(size, kDeltaHeaderSize), '\0');
  DM_TRY(read_at(fd, 0, header));
  if (header.size() < kDeltaHeaderSize) {
    if (kDeltaMagic.starts_with(header.substr(0, kDeltaMagic.size()))) return fail("Delta file is truncated");
    return fail("Not a delta file");
  }
  DM_TRY_ASSIGN(const auto head, decode_delta_header(header));
  const std::uint64_t payload_offset = kDeltaHeaderSize + head.index_size;
  if (size < payload_offset || size - payload_offset < head.payload_size) return fail("Delta file is truncated");
  if (size - payload_offset > head.payload_size) return fail("Delta file has data past its payload");
  std::string json(head.index_size, '\0');
  DM_TRY(read_at(fd, kDeltaHeaderSize, json));
  DM_TRY_ASSIGN(auto entries, parse_delta_index(json, head.payload_size));
  return DeltaIndex{std::move(entries), payload_offset, head.payload_size};
}

std::vector<DeltaSource> sources_of(const DeltaIndex& index, std::span<const DeltaSource> kept) {
  std::vector<DeltaSource> out;
  std::set<std::string, std::less<>> seen;
  for (const DeltaEntry& e : index.entries) {
    if (e.type != DeltaEntryType::File) continue;
    if (e.method == DeltaMethod::Same && seen.insert(e.path).second) out.push_back({e.path, e.size, e.sha256});
    if (e.method == DeltaMethod::Patch && seen.insert(e.base).second)
      out.push_back({e.base, e.base_size, e.base_sha256});
  }
  for (const DeltaSource& source : index.chunk_bases) {
    if (seen.insert(source.path).second) out.push_back(source);
  }
  for (const DeltaSource& source : kept) {
    if (seen.insert(source.path).second) out.push_back(source);
  }
  return out;
}

// What `fd` holds from its start: this size and digest; the record's digest stands for a file
// unchanged since it was recorded, and what is hashed is noted in it.
Status check_content(FileRecord& record, int fd, const std::string& path, std::uint64_t size,
                     const std::string& sha256) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(errno_error("Cannot read", path, errno));
  if (static_cast<std::uint64_t>(st.st_size) != size)
    return fail(fmt::format("it has {} bytes, expected {}", st.st_size, size));
  DM_TRY_ASSIGN(const std::string digest, record_digest(record, fd, path, path));
  if (digest != sha256) return fail(fmt::format("its SHA-256 is {}, expected {}", digest, sha256));
  return {};
}

// The file at `path` below the walk's root: regular, reached without links, with this size and digest.
Status check_file(FileRecord& record, BeneathWalk& walk, const DeltaSource& source) {
  DM_TRY_ASSIGN(const UniqueFd fd, walk.open(source.path, OpenKind::File));
  return check_content(record, fd.get(), source.path, source.size, source.sha256);
}

Status check_mode(const struct stat& st, const DeltaEntry& e, mode_t cleared) {
  const mode_t want = unpacked_mode(e.mode, e.type == DeltaEntryType::Directory, st.st_mode, cleared);
  if ((st.st_mode & 07777) == want) return {};
  return fail(fmt::format("mode {:04o}, expected {:04o}", st.st_mode & 07777, want));
}

Status check_applied_entry(FileRecord& record, BeneathWalk& walk, const DeltaEntry& e, mode_t cleared) {
  if (e.type == DeltaEntryType::Symlink) {
    DM_TRY_ASSIGN(const Beneath* at, walk.parent(e.path));
    const auto target = read_link_at(at->dir.get(), at->name);
    if (!target) return fail("not a symbolic link");
    if (*target != e.target) return fail(fmt::format("it leads to {}, expected {}", *target, e.target));
    return {};
  }
  const auto kind = e.type == DeltaEntryType::File ? OpenKind::File : OpenKind::Directory;
  DM_TRY_ASSIGN(const UniqueFd fd, walk.open(e.path, kind));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno_error("Cannot read", e.path, errno));
  DM_TRY(check_mode(st, e, cleared));
  if (e.type == DeltaEntryType::Directory) return {};
  return check_content(record, fd.get(), e.path, e.size, e.sha256);
}

}  // namespace

namespace delta {

Status check_links(const DeltaIndex& index, const fs::path& install_dir) {
  const auto forms = destination_forms(install_dir);
  for (const DeltaEntry& e : index.entries) {
    if (e.type != DeltaEntryType::Symlink) continue;
    if (auto why = link_problem(e.path, e.target, forms))
      return fail(fmt::format("Delta contains a reserved name: {}", e.path),
                  Error{fmt::format("symbolic link {} -> {} {}", e.path, e.target, *why), {}});
  }
  return {};
}

Status check_applied_tree(const DeltaIndex& index, const fs::path& install_dir, mode_t cleared, FileRecord& record) {
  BeneathWalk walk(install_dir);
  for (const DeltaEntry& e : index.entries) {
    if (auto s = check_applied_entry(record, walk, e, cleared); !s)
      return fail(fmt::format("Installed tree differs from the delta after applying: {}", e.path),
                  std::move(s.error()));
  }
  return {};
}

}  // namespace delta

Result<DeltaIndex> read_delta_index(const fs::path& delta_file) {
  const auto failed = [&](Error cause) {
    return fail(fmt::format("Cannot read delta {}", delta_file.string()), cause);
  };
  auto fd = open_regular_file(delta_file);
  if (!fd) return failed(std::move(fd.error()));
  auto index = read_index_from(fd->get());
  if (!index) return failed(std::move(index.error()));
  return index;
}

Status check_delta_sources(const DeltaIndex& index, const fs::path& install_dir, std::span<const DeltaSource> kept) {
  DM_TRY(delta::check_links(index, install_dir));
  FileRecord record = load_file_record(install_dir);
  BeneathWalk walk(install_dir);
  for (const DeltaSource& source : sources_of(index, kept)) {
    if (auto s = check_file(record, walk, source); !s) {
      keep_learnt(install_dir, record);
      return fail(fmt::format("Installed file differs from the delta's base: {}", source.path), std::move(s.error()));
    }
  }
  keep_learnt(install_dir, record);
  return {};
}

std::vector<DeltaSource> differing_delta_sources(const DeltaIndex& index, const fs::path& install_dir,
                                                 std::span<const DeltaSource> kept, FileRecord& record) {
  std::vector<DeltaSource> out;
  BeneathWalk walk(install_dir);
  for (DeltaSource& source : sources_of(index, kept)) {
    if (!check_file(record, walk, source)) out.push_back(std::move(source));
  }
  return out;
}

std::vector<DeltaSource> differing_delta_sources(const DeltaIndex& index, const fs::path& install_dir,
                                                 std::span<const DeltaSource> kept) {
  FileRecord record = load_file_record(install_dir);
  std::vector<DeltaSource> out = differing_delta_sources(index, install_dir, kept, record);
  keep_learnt(install_dir, record);
  return out;
}

std::vector<DeltaSource> files_left_in_place(const DeltaIndex& index, std::span<const DeltaSource> installed) {
  std::map<std::string_view, DeltaEntryType> named;
  for (const DeltaEntry& e : index.entries) named.emplace(e.path, e.type);
  const auto replaced = [&](std::string_view path) {
    if (named.contains(path)) return true;
    for (std::string_view up = parent_of(path); !up.empty(); up = parent_of(up)) {
      const auto it = named.find(up);
      if (it != named.end() && it->second != DeltaEntryType::Directory) return true;
    }
    return false;
  };
  std::vector<DeltaSource> out;
  for (const DeltaSource& file : installed) {
    if (!replaced(file.path)) out.push_back(file);
  }
  return out;
}

}  // namespace dm
