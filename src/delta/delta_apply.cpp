// Applying a delta to an installation (rules in delta.hpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "delta/delta.hpp"
#include "delta/delta_io.hpp"
#include "delta/delta_tree.hpp"
#include "install/beneath.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "install/unpacked_mode.hpp"
#include "platform/atomic_file.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempPrefix = kDeltaTempPrefix;

struct Context {
  const fs::path& root;
  const DeltaIndex& index;
  int delta_fd;               // -1 for a chunk plan
  const fs::path* chunk_dir;  // a chunk plan's staged chunks; null for a delta
  mode_t cleared;
  // What is known of the installed files: the files built here are noted as they land, so the
  // final check reads only what nothing vouches for.
  FileRecord& record;
};

// Notes the entry at `at` as holding `sha256`, as it is on disk now.
void note_placed(const Context& ctx, const Beneath& at, const DeltaEntry& e, std::string sha256) {
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    note_file(ctx.record, e.path, st, std::move(sha256));
}

Status make_directory(const Context& ctx, const DeltaEntry& e) {
  DM_TRY_ASSIGN(const Beneath at, open_parent_beneath(ctx.root, e.path));
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0)
      return tl::unexpected(errno_error("Cannot remove", at.path.string(), errno));
  } else if (errno != ENOENT) {
    return tl::unexpected(errno_error("Cannot read", at.path.string(), errno));
  }
  // Owner-writable while it is filled; its own mode comes last.
  if (::mkdirat(at.dir.get(), at.name.c_str(), 0700) != 0)
    return tl::unexpected(errno_error("Cannot create directory", at.path.string(), errno));
  return {};
}

// A patch base: the installed file, mapped read-only.
struct Base {
  UniqueFd fd;
  delta::Mapping map;
  std::string name;  // its full path
};

tl::unexpected<Error> base_changed(const DeltaEntry& e, Error cause) {
  return fail(fmt::format("Installed file changed during the delta update: {}", e.base), std::move(cause));
}

// Another process changing the base while it is mapped gives an error here, one when it is cut
// while it is decoded from (decode_into), or a digest mismatch after decoding; never a crash.
Result<Base> map_base(const Context& ctx, const DeltaEntry& e) {
  Base base{{}, {}, (ctx.root / e.base).string()};
  Status mapped = [&]() -> Status {
    DM_TRY_ASSIGN(base.fd, open_beneath(ctx.root, e.base, OpenKind::File));
    DM_TRY_ASSIGN(base.map, delta::map_file(base.fd.get(), e.base_size, base.name));
    return {};
  }();
  if (!mapped) return base_changed(e, std::move(mapped.error()));
  return base;
}

Error cut_error(const Base& base) {
  struct stat st {};
  const off_t size = ::fstat(base.fd.get(), &st) == 0 ? st.st_size : 0;
  return Error{fmt::format("{} was cut to {} bytes while it was read", base.name, size), {}};
}

// Decodes the entry's frame into `fd` and checks the result against the index.
Status decode_into(const Context& ctx, const DeltaEntry& e, int fd, const std::string& temp_name) {
  DM_TRY(delta::reserve_file(fd, e.size, temp_name));
  DM_TRY_ASSIGN(const delta::Mapping out, delta::Mapping::map(fd, 0, e.size, true, temp_name));
  Base base;
  if (e.method == DeltaMethod::Patch) {
    DM_TRY_ASSIGN(base, map_base(ctx, e));
  }
  DM_TRY_ASSIGN(const delta::Decoded decoded,
                delta::decode_frame(ctx.delta_fd, ctx.index.payload_offset + e.offset, e.length, base.map.view(),
                                    {out.data(), out.size()}, e.path));
  if (decoded == delta::Decoded::PrefixCut) return base_changed(e, cut_error(base));
  if (sha256_hex(out.view()) != e.sha256)
    return fail(fmt::format("Delta output does not match its digest: {}", e.path));
  return {};
}

// Reads the pieces of a chunk plan's file: the installed file of the last base is kept open, as
// consecutive pieces mostly come from one file.
class PieceReader {
 public:
  PieceReader(const fs::path& root, const DeltaIndex& plan, const fs::path& chunk_dir)
      : root_(root), plan_(plan), chunk_dir_(chunk_dir) {}

  // The file holding `p`, never reached through a link.
  Result<int> open(const ChunkPiece& p) {
    if (p.base != kStagedPiece && p.base == open_base_ && fd_.is_open()) return fd_.get();
    fd_.reset();
    open_base_ = p.base;
    if (p.base == kStagedPiece) {
      DM_TRY_ASSIGN(fd_, open_regular_file(chunk_dir_ / digest_hex(p.sha256)));
    } else {
      const std::string& path = plan_.chunk_bases[p.base].path;
      Result<UniqueFd> fd = open_beneath(root_, path, OpenKind::File);
      if (!fd) return tl::unexpected(changed(p, std::move(fd.error())));
      fd_ = std::move(*fd);
    }
    return fd_.get();
  }

  // What a piece that does not hold its bytes is: an installed file that changed, or a staged
  // chunk spoilt since it was fetched (each is checked every time it is read).
  Error changed(const ChunkPiece& p, Error cause) const {
    if (p.base == kStagedPiece)
      return std::move(cause).context(fmt::format("Staged chunk {} does not hold its content", digest_hex(p.sha256)));
    return std::move(cause).context(
        fmt::format("Installed file changed during the delta update: {}", plan_.chunk_bases[p.base].path));
  }

 private:
  const fs::path& root_;
  const DeltaIndex& plan_;
  const fs::path& chunk_dir_;
  UniqueFd fd_;
  std::uint32_t open_base_ = kStagedPiece;
};

constexpr std::size_t kCopyBuffer = 1 << 20;

// Copies one piece into `out` at its current offset, adding its bytes to `whole`.
Status copy_piece(PieceReader& reader, const ChunkPiece& p, int out, const std::string& temp_name, char* buffer,
                  Sha256& whole) {
  DM_TRY_ASSIGN(const int in, reader.open(p));
  Sha256 piece;
  for (std::uint64_t done = 0; done < p.size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, p.size - done));
    const ssize_t n = ::pread(in, buffer, want, static_cast<off_t>(p.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return tl::unexpected(reader.changed(
          p, n < 0 ? errno_error("Cannot read", "piece", errno) : Error{"it ends before the piece", {}}));
    piece.update(buffer, static_cast<std::size_t>(n));
    whole.update(buffer, static_cast<std::size_t>(n));
    if (!write_all(out, buffer, static_cast<std::size_t>(n)))
      return tl::unexpected(errno_error("Cannot write", temp_name, errno));
    done += static_cast<std::uint64_t>(n);
  }
  if (const std::string got = piece.final_hex(); got != digest_hex(p.sha256))
    return tl::unexpected(reader.changed(p, Error{fmt::format("a piece has SHA-256 {}", got), {}}));
  return {};
}

}  // namespace

Status write_chunk_file(const DeltaIndex& plan, const DeltaEntry& e, const fs::path& chunk_dir,
                        const fs::path& install_dir, int fd, const std::string& temp_name) {
  DM_TRY(delta::reserve_file(fd, e.size, temp_name));
  PieceReader reader(install_dir, plan, chunk_dir);
  const auto buffer = std::make_unique<char[]>(kCopyBuffer);
  Sha256 whole;
  for (const ChunkPiece& p : e.pieces) DM_TRY(copy_piece(reader, p, fd, temp_name, buffer.get(), whole));
  if (whole.final_hex() != e.sha256) return fail(fmt::format("Delta output does not match its digest: {}", e.path));
  return {};
}

namespace {

Status build_file(const Context& ctx, const DeltaEntry& e) {
  DM_TRY_ASSIGN(const Beneath at, open_parent_beneath(ctx.root, e.path));
  UniqueFd fd;
  const auto create = [&](const fs::path& candidate) {
    fd.reset(
        ::openat(at.dir.get(), candidate.filename().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.is_open() ? 0 : -1;
  };
  DM_TRY_ASSIGN(const fs::path temp_path, create_unique_entry(at.path.parent_path() / kTempPrefix, create));
  TempEntry temp(at, temp_path);
  if (e.method == DeltaMethod::Chunks) {
    DM_TRY(write_chunk_file(ctx.index, e, *ctx.chunk_dir, ctx.root, fd.get(), temp_path.string()));
  } else {
    DM_TRY(decode_into(ctx, e, fd.get(), temp_path.string()));
  }
  if (::fchmod(fd.get(), unpacked_mode(e.mode, e.type == DeltaEntryType::Directory, 0, ctx.cleared)) != 0)
    return tl::unexpected(errno_error("Cannot set permissions of", temp_path.string(), errno));
  if (fd.close() != 0) return tl::unexpected(errno_error("Cannot write", temp_path.string(), errno));
  DM_TRY(clear_directory_at(at));
  DM_TRY(temp.rename_into_place());
  note_placed(ctx, at, e, e.sha256);
  return {};
}

Status set_mode(const Context& ctx, const DeltaEntry& e, OpenKind kind) {
  DM_TRY_ASSIGN(const UniqueFd fd, open_beneath(ctx.root, e.path, kind));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return tl::unexpected(errno_error("Cannot read", (ctx.root / e.path).string(), errno));
  const mode_t want = unpacked_mode(e.mode, e.type == DeltaEntryType::Directory, st.st_mode, ctx.cleared);
  if ((st.st_mode & 07777) == want) return {};
  // A mode change moves the change time: content the record vouched for stays vouched for.
  const std::optional<std::string> known = known_sha256(ctx.record, e.path, st);
  if (::fchmod(fd.get(), want) != 0)
    return tl::unexpected(errno_error("Cannot set permissions of", (ctx.root / e.path).string(), errno));
  if (known && ::fstat(fd.get(), &st) == 0) note_file(ctx.record, e.path, st, *known);
  return {};
}

Status place_link(const Context& ctx, const DeltaEntry& e) {
  DM_TRY_ASSIGN(const Beneath at, open_parent_beneath(ctx.root, e.path));
  if (read_link_at(at.dir.get(), at.name) == e.target) return {};
  const auto create = [&](const fs::path& candidate) {
    return ::symlinkat(e.target.c_str(), at.dir.get(), candidate.filename().c_str());
  };
  DM_TRY_ASSIGN(const fs::path temp_path, create_unique_entry(at.path.parent_path() / kTempPrefix, create));
  TempEntry temp(at, temp_path);
  DM_TRY(clear_directory_at(at));
  return temp.rename_into_place();
}

Status apply_entry(const Context& ctx, const DeltaEntry& e) {
  switch (e.type) {
    case DeltaEntryType::Directory:
      return make_directory(ctx, e);
    case DeltaEntryType::Symlink:
      return place_link(ctx, e);
    case DeltaEntryType::File:
      break;
  }
  if (e.method == DeltaMethod::Same) return set_mode(ctx, e, OpenKind::File);
  return build_file(ctx, e);
}

// Directories last and deepest first, once nothing more is written into them.
Status set_directory_modes(const Context& ctx) {
  for (auto it = ctx.index.entries.rbegin(); it != ctx.index.entries.rend(); ++it) {
    if (it->type != DeltaEntryType::Directory) continue;
    DM_TRY(set_mode(ctx, *it, OpenKind::Directory));
  }
  return {};
}

Status apply_all(const Context& ctx) {
  for (const DeltaEntry& e : ctx.index.entries) {
    DM_TRY(apply_entry(ctx, e));
  }
  return set_directory_modes(ctx);
}

Status check_before_apply(const DeltaIndex& index, const fs::path& install_dir, int delta_fd) {
  // Again, for an index that did not come from read_delta_index.
  DM_TRY(validate_delta_entries(index.entries, index.payload_size));
  DM_TRY(delta::check_links(index, install_dir));
  struct stat st {};
  if (::fstat(delta_fd, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != index.payload_offset + index.payload_size)
    return fail("The delta file is not the one its index was read from");
  return ensure_free_space(install_dir, delta_space_needed(index));
}

}  // namespace

std::uint64_t delta_space_needed(const DeltaIndex& index) {
  std::uint64_t written = 0;
  for (const DeltaEntry& e : index.entries) {
    if (e.type != DeltaEntryType::File || e.method == DeltaMethod::Same) continue;
    written = e.size > UINT64_MAX - written ? UINT64_MAX : written + e.size;
  }
  return written;
}

namespace {

// What apply_delta and apply_chunk_plan share once their input is checked: every entry, the modes
// of the directories, and the check of the tree.
Status apply_checked(const DeltaIndex& index, int delta_fd, const fs::path* chunk_dir, const fs::path& install_dir) {
  DM_TRY_ASSIGN(const auto opened, open_directories_for_writing(install_dir, kReservedNames));
  FileRecord record = load_file_record(install_dir);
  const Context ctx{install_dir, index, delta_fd, chunk_dir, cleared_mode_bits(), record};
  const Status applied = apply_all(ctx);
  // Directories the index names have their modes now; the others get theirs back.
  std::set<fs::path> listed;
  for (const DeltaEntry& e : index.entries) {
    if (applied && e.type == DeltaEntryType::Directory) listed.insert(install_dir / e.path);
  }
  std::vector<DirMode> untouched;
  for (const DirMode& dir : opened) {
    if (!listed.contains(dir.path)) untouched.push_back(dir);
  }
  restore_directory_modes(untouched);
  if (!applied) return applied;
  return delta::check_applied_tree(index, install_dir, ctx.cleared, record);
}

}  // namespace

Status apply_delta(const fs::path& delta_file, const DeltaIndex& index, const fs::path& install_dir) {
  auto log = log::get(log::kExtract);
  auto delta_fd = open_regular_file(delta_file);
  if (!delta_fd) return fail(fmt::format("Cannot read delta {}", delta_file.string()), std::move(delta_fd.error()));
  DM_TRY(check_before_apply(index, install_dir, delta_fd->get()));
  log->info("Applying delta {} ({} entries) to {}", delta_file.string(), index.entries.size(), install_dir.string());
  DM_TRY(apply_checked(index, delta_fd->get(), nullptr, install_dir));
  log->info("Delta applied");
  return {};
}

Status apply_chunk_plan(const DeltaIndex& index, const fs::path& chunk_dir, const fs::path& install_dir) {
  auto log = log::get(log::kExtract);
  DM_TRY(validate_chunk_plan(index));
  DM_TRY(delta::check_links(index, install_dir));
  DM_TRY(ensure_free_space(install_dir, delta_space_needed(index)));
  log->info("Building {} entries of {} from chunks", index.entries.size(), install_dir.string());
  DM_TRY(apply_checked(index, -1, &chunk_dir, install_dir));
  log->info("Chunk update applied");
  return {};
}

}  // namespace dm
