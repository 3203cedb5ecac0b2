// Applying a delta to an installation (rules in delta.hpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/disk_space.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "extract/delta.hpp"
#include "extract/delta_io.hpp"
#include "extract/delta_tree.hpp"
#include "main/layout.hpp"
#include "main/tree.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// build_file and make_temp_link both start their temporary names with this prefix, and
// remove_delta_temporaries finds leftovers by it. A temporary made under another name would
// survive an interrupted run.
constexpr std::string_view kTempPrefix = kDeltaTempPrefix;

// Removes a temporary entry unless it was renamed into place.
class TempName {
 public:
  explicit TempName(fs::path path) : path_(std::move(path)) {}
  // A moved-from path has an unspecified value, so it is emptied explicitly. Otherwise the
  // destructor of the old object could unlink the entry that the new object now owns.
  TempName(TempName&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempName& operator=(TempName&&) = delete;
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  // Rename replaces an existing file or link at `dest` in one step, so `dest` is never missing in
  // between. On failure path_ stays set and the destructor still removes the temporary.
  Status rename_to(const fs::path& dest) {
    if (std::rename(path_.c_str(), dest.c_str()) != 0)
      return tl::unexpected(errno_error(fmt::format("Cannot rename {} to", path_.string()), dest.string(), errno));
    path_.clear();
    return {};
  }

 private:
  fs::path path_;
};

// Holds references and a borrowed descriptor, so it must not outlive the arguments and the open
// delta file in apply_delta.
struct Context {
  const fs::path& root;
  const DeltaIndex& index;
  int delta_fd;
  mode_t cleared;
};

// The permissions an entry really gets. For example, mode 0775 with `cleared` 0022 gives 0755.
// build_file and set_mode both go through here, so new and kept files follow one rule.
mode_t wanted_mode(const Context& ctx, const DeltaEntry& e) { return static_cast<mode_t>(e.mode) & ~ctx.cleared; }

// A directory where the new tree has a file or link goes, with everything in it.
Status clear_directory_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return remove_tree(path);
}

// An existing directory is kept with its contents, while a file or a link, even one to a
// directory, is replaced. Since mkdir creates a single level, the entry of a missing parent must
// come before those of its children.
Status make_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (::unlink(path.c_str()) != 0) return tl::unexpected(errno_error("Cannot remove", path.string(), errno));
  } else if (errno != ENOENT) {
    return tl::unexpected(errno_error("Cannot read", path.string(), errno));
  }
  // Owner-writable while it is filled; its own mode comes last.
  if (::mkdir(path.c_str(), 0700) != 0)
    return tl::unexpected(errno_error("Cannot create directory", path.string(), errno));
  return {};
}

// Decodes the entry's frame into `fd` and checks the result against the index.
Status decode_into(const Context& ctx, const DeltaEntry& e, int fd, const std::string& temp_name) {
  // The file must have its full size before it is mapped, because touching mapped pages past the
  // end of a file raises SIGBUS.
  DM_TRY(delta::reserve_file(fd, e.size, temp_name));
  DM_TRY_ASSIGN(const delta::Mapping out, delta::Mapping::map(fd, 0, e.size, true, temp_name));
  // Entry offsets count from the start of the payload. With a payload at 4000, an entry at offset
  // 200 is mapped from byte 4200 of the delta.
  DM_TRY_ASSIGN(const delta::Mapping frame,
                delta::Mapping::map(ctx.delta_fd, ctx.index.payload_offset + e.offset, e.length, false, "delta"));
  UniqueFd base_fd;
  delta::Mapping base;
  // For the other methods `base` stays empty, and decompress_frame then decodes without a prefix.
  if (e.method == DeltaMethod::Patch) {
    DM_TRY_ASSIGN(base_fd, delta::open_beneath(ctx.root, e.base, delta::OpenKind::File));
    DM_TRY_ASSIGN(base, delta::Mapping::map(base_fd.get(), 0, e.base_size, false, e.base));
  }
  DM_TRY(delta::decompress_frame(frame.view(), base.view(), {out.data(), out.size()}, e.path));
  if (sha256_hex(out.view()) != e.sha256)
    return fail(fmt::format("Delta output does not match its digest: {}", e.path));
  return {};
}

// Builds the new content beside its destination, so that the rename stays within one file system.
// The old file is untouched until then, which lets a patch read its base from the very path it is
// about to replace.
Status build_file(const Context& ctx, const DeltaEntry& e) {
  const fs::path dest = ctx.root / e.path;
  DM_TRY_ASSIGN(UniqueFile file, create_unique_file(dest.parent_path() / kTempPrefix));
  TempName temp(file.path);
  DM_TRY(decode_into(ctx, e, file.fd.get(), file.path.string()));
  if (::fchmod(file.fd.get(), wanted_mode(ctx, e)) != 0)
    return tl::unexpected(errno_error("Cannot set permissions of", file.path.string(), errno));
  // Close can report a write error, so it is checked while the old file is still in place.
  if (file.fd.close() != 0) return tl::unexpected(errno_error("Cannot write", file.path.string(), errno));
  // Comes after decoding and the digest check, so a bad payload does not cost the directory that
  // stands here.
  DM_TRY(clear_directory_at(dest));
  return temp.rename_to(dest);
}

// Changes the mode through a descriptor from open_beneath, so a link in the path is refused rather
// than followed. If fstat fails, fchmod is still tried and reports the error.
Status set_mode(const Context& ctx, const DeltaEntry& e, delta::OpenKind kind) {
  DM_TRY_ASSIGN(const UniqueFd fd, delta::open_beneath(ctx.root, e.path, kind));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) == wanted_mode(ctx, e)) return {};
  if (::fchmod(fd.get(), wanted_mode(ctx, e)) != 0)
    return tl::unexpected(errno_error("Cannot set permissions of", (ctx.root / e.path).string(), errno));
  return {};
}

// symlink fails with EEXIST instead of overwriting, so creating the link is also the test for a
// free name. Only that error leads to another random name, for at most 100 attempts.
Result<TempName> make_temp_link(const fs::path& dir, const std::string& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = dir / fmt::format("{}{:016x}", kTempPrefix, rng());
    if (::symlink(target.c_str(), candidate.c_str()) == 0) return TempName(candidate);
    if (errno != EEXIST) return tl::unexpected(errno_error("Cannot create link", candidate.string(), errno));
  }
  return fail("too many temporary files exist");
}

Status place_link(const Context& ctx, const DeltaEntry& e) {
  const fs::path dest = ctx.root / e.path;
  std::error_code ec;
  // A link that already has the right target is kept. `ec` is tested last because read_symlink
  // sets it too, and a failed read must not pass for a match.
  if (fs::is_symlink(fs::symlink_status(dest, ec)) && fs::read_symlink(dest, ec).string() == e.target && !ec) return {};
  DM_TRY_ASSIGN(TempName temp, make_temp_link(dest.parent_path(), e.target));
  DM_TRY(clear_directory_at(dest));
  return temp.rename_to(dest);
}

// Directories are only created here and get their modes in set_directory_modes. A file whose
// method is Same keeps its content and has only its mode adjusted.
Status apply_entry(const Context& ctx, const DeltaEntry& e) {
  switch (e.type) {
    case DeltaEntryType::Directory:
      return make_directory(ctx.root / e.path);
    case DeltaEntryType::Symlink:
      return place_link(ctx, e);
    case DeltaEntryType::File:
      break;
  }
  if (e.method == DeltaMethod::Same) return set_mode(ctx, e, delta::OpenKind::File);
  return build_file(ctx, e);
}

// Directories last and deepest first, once nothing more is written into them.
Status set_directory_modes(const Context& ctx) {
  // Walking the entries backwards visits app/bin before app when parents are listed first. The
  // other way round, a mode without search permission on app would block the way to app/bin.
  for (auto it = ctx.index.entries.rbegin(); it != ctx.index.entries.rend(); ++it) {
    if (it->type != DeltaEntryType::Directory) continue;
    DM_TRY(set_mode(ctx, *it, delta::OpenKind::Directory));
  }
  return {};
}

// Stops at the first failure. Entries already in place are not rolled back, and the final
// directory modes are not set.
Status apply_all(const Context& ctx) {
  for (const DeltaEntry& e : ctx.index.entries) {
    DM_TRY(apply_entry(ctx, e));
  }
  return set_directory_modes(ctx);
}

// Runs before anything in the installation changes, so a refusal here leaves it as it was.
Status check_before_apply(const DeltaIndex& index, const fs::path& install_dir, int delta_fd) {
  // Again, for an index that did not come from read_delta_index.
  DM_TRY(validate_delta_entries(index.entries, index.payload_size));
  DM_TRY(delta::check_links(index, install_dir));
  struct stat st {};
  // The size must match exactly: a payload of 1000 bytes at offset 4096 needs a file of 5096. A
  // shorter file would let the frame mappings reach past its end.
  if (::fstat(delta_fd, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != index.payload_offset + index.payload_size)
    return fail("The delta file is not the one its index was read from");
  std::uint64_t written = 0;
  for (const DeltaEntry& e : index.entries) {
    if (e.type != DeltaEntryType::File || e.method == DeltaMethod::Same) continue;
    // The sum stops at UINT64_MAX instead of wrapping, since a wrapped total would look like a
    // small need for space.
    written = e.size > UINT64_MAX - written ? UINT64_MAX : written + e.size;
  }
  return ensure_free_space(install_dir, written);
}

}  // namespace

Status apply_delta(const fs::path& delta_file, const DeltaIndex& index, const fs::path& install_dir) {
  auto log = log::get(log::kExtract);
  auto delta_fd = open_regular_file(delta_file);
  if (!delta_fd) return fail(fmt::format("Cannot read delta {}", delta_file.string()), std::move(delta_fd.error()));
  DM_TRY(check_before_apply(index, install_dir, delta_fd->get()));
  DM_TRY_ASSIGN(const auto opened, open_directories_for_writing(install_dir, kReservedNames));
  const Context ctx{install_dir, index, delta_fd->get(), delta::cleared_mode_bits()};
  log->info("Applying delta {} ({} entries) to {}", delta_file.string(), index.entries.size(), install_dir.string());
  // The result is kept rather than returned at once, so that the directory modes are restored
  // after a failure too.
  const Status applied = apply_all(ctx);
  // Directories the index names have their modes now; the others get theirs back.
  std::set<fs::path> listed;
  for (const DeltaEntry& e : index.entries) {
    // After a failure `listed` stays empty, so every directory in `opened` is passed on for
    // restoring, including those the index names.
    if (applied && e.type == DeltaEntryType::Directory) listed.insert(install_dir / e.path);
  }
  std::vector<DirMode> untouched;
  for (const DirMode& dir : opened) {
    if (!listed.contains(dir.path)) untouched.push_back(dir);
  }
  restore_directory_modes(untouched);
  if (!applied) return applied;
  DM_TRY(delta::verify_tree(index, install_dir, ctx.cleared));
  log->info("Delta applied");
  return {};
}

// Collects first and deletes afterwards, so the walk is not disturbed by its own removals. Errors
// are not reported: one that ends the walk still leaves the names found so far to be deleted.
void remove_delta_temporaries(const fs::path& install_dir) {
  std::error_code ec;
  std::vector<fs::path> found;
  fs::recursive_directory_iterator it(install_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Reserved names count only directly under install_dir. The same name deeper down is walked
    // like any other.
    if (it.depth() == 0 && is_reserved_name(name)) {
      it.disable_recursion_pending();
      continue;
    }
    // A temporary link is removed itself; a directory of that name is not one of ours.
    if (name.starts_with(kTempPrefix) && (it->is_symlink(ec) || it->is_regular_file(ec))) found.push_back(it->path());
  }
  for (const fs::path& path : found) fs::remove(path, ec);
}

}  // namespace dm
