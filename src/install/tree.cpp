// Whole-tree operations on the installation.

#include "install/tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "install/layout.hpp"
#include "platform/file_copy.hpp"

namespace dm {

namespace fs = std::filesystem;
using Excluded = std::span<const std::string_view>;

namespace {

constexpr fs::perms kOwnerAll = fs::perms::owner_all;

// The updater's own half-written files are never part of a copy either.
bool is_excluded(const fs::path& entry, Excluded excluded) {
  const std::string name = entry.filename().string();
  if (is_updater_temporary(name)) return true;
  return std::any_of(excluded.begin(), excluded.end(),
                     [&](std::string_view ex) { return equals_ignore_ascii_case(name, ex); });
}

bool lacks_owner_access(fs::perms mode) { return (mode & kOwnerAll) != kOwnerAll; }

tl::unexpected<Error> writable_error(const fs::path& dir, fs::perms mode, std::error_code ec) {
  struct stat st {};
  const bool foreign = ::lstat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid();
  return fail(fmt::format("Cannot make {} writable: {} (mode {:04o}{})", dir.string(), ec.message(),
                          static_cast<unsigned>(mode & fs::perms::mask), foreign ? ", owned by another user" : ""));
}

// Owner read, write and search: what listing, filling and emptying a directory needs.
Status open_for_owner(const fs::path& dir, fs::perms mode) {
  if (!lacks_owner_access(mode)) return {};
  std::error_code ec;
  fs::permissions(dir, kOwnerAll, fs::perm_options::add, ec);
  if (ec) return writable_error(dir, mode, ec);
  return {};
}

// Parents first: a directory must be opened before its entries can be listed.
Status open_walk(const fs::path& dir, fs::perms mode, Excluded excluded, std::vector<DirMode>& changed) {
  if (lacks_owner_access(mode)) {
    DM_TRY(open_for_owner(dir, mode));
    changed.push_back({dir, mode});
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_excluded(it->path(), excluded)) continue;
    std::error_code stat_ec;
    const fs::file_status st = fs::symlink_status(it->path(), stat_ec);
    if (stat_ec) return tl::unexpected(fs_error("Cannot stat", it->path().string(), stat_ec));
    if (st.type() != fs::file_type::directory) continue;
    DM_TRY(open_walk(it->path(), st.permissions(), excluded, changed));
  }
  if (ec) return tl::unexpected(fs_error("Cannot list", dir.string(), ec));
  return {};
}

// What a copy carries down the tree: the names it leaves out, and who places regular files.
struct CopyWalk {
  Excluded excluded;
  const FilePlacer& place_file;
};

// Filled while owner-writable, given the source's mode last: a read-only directory is copied
// read-only and can still be filled.
Status copy_entry(const fs::path& source, const fs::path& target, const std::string& relative, const CopyWalk& walk);

std::string child_path(const std::string& relative, const fs::path& name) {
  return relative.empty() ? name.string() : relative + "/" + name.string();
}

Status copy_directory(const fs::path& from, const fs::path& to, fs::perms mode, const std::string& relative,
                      const CopyWalk& walk) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_excluded(it->path(), walk.excluded)) continue;
    const fs::path name = it->path().filename();
    DM_TRY(copy_entry(it->path(), to / name, child_path(relative, name), walk));
  }
  if (ec) return tl::unexpected(fs_error("Cannot list", from.string(), ec));
  fs::permissions(to, mode, fs::perm_options::replace, ec);
  if (ec) return tl::unexpected(fs_error("Cannot set permissions of", to.string(), ec));
  return {};
}

// Makes way at `target` for a copy of the given kind: an existing directory is kept for a
// directory and a file for a file (the file copy replaces it); anything else is removed first.
Result<fs::file_status> clear_target(const fs::path& target, fs::file_type kind) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  const bool keep = st.type() == kind && kind != fs::file_type::symlink;
  if (st.type() == fs::file_type::not_found || keep) return st;
  DM_TRY(remove_tree(target));
  return fs::file_status(fs::file_type::not_found);
}

// Created owner-only (private until its final mode is set), or an existing one opened for the owner.
Status prepare_directory(const fs::path& dir, const fs::file_status& existing) {
  if (existing.type() == fs::file_type::directory) return open_for_owner(dir, existing.permissions());
  if (::mkdir(dir.c_str(), 0700) != 0)
    return tl::unexpected(errno_error("Cannot create directory", dir.string(), errno));
  return {};
}

// The link itself, with the same target text: a framework's `Versions/Current -> A` must stay
// relative, and a dangling link is kept as it is.
Status copy_link(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(source, ec);
  if (ec) return tl::unexpected(fs_error("Cannot read link", source.string(), ec));
  fs::create_symlink(text, target, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create link", target.string(), ec));
  return {};
}

bool is_copied_kind(fs::file_type type) {
  return type == fs::file_type::directory || type == fs::file_type::symlink || type == fs::file_type::regular;
}

Status copy_entry(const fs::path& source, const fs::path& target, const std::string& relative, const CopyWalk& walk) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(source, ec);
  if (ec) return tl::unexpected(fs_error("Cannot stat", source.string(), ec));
  // A FIFO would block the copy and a device never ends; neither belongs in an installation.
  if (!is_copied_kind(st.type())) {
    log::get(log::kMain)->warn("Skipping special file {}", source.string());
    return {};
  }
  DM_TRY_ASSIGN(const fs::file_status existing, clear_target(target, st.type()));
  if (st.type() == fs::file_type::symlink) return copy_link(source, target);
  if (st.type() == fs::file_type::regular) {
    if (walk.place_file) return walk.place_file(source, target, relative);
    return platform::copy_file_with_metadata(source, target);
  }
  DM_TRY(prepare_directory(target, existing));
  return copy_directory(source, target, st.permissions(), relative, walk);
}

std::ptrdiff_t depth(const fs::path& path) { return std::distance(path.begin(), path.end()); }

}  // namespace

void visit_tree(const fs::path& root, Excluded excluded, const EntryVisitor& visit) {
  const std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir,
                                                                            const std::string& relative) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_excluded(it->path(), excluded)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      const std::string child = child_path(relative, it->path().filename());
      visit(it->path(), child, st);
      if (S_ISDIR(st.st_mode)) walk(it->path(), child);
    }
  };
  walk(root, "");
}

Status copy_dir_recursive(const fs::path& from, const fs::path& to, Excluded excluded, const FilePlacer& place_file) {
  std::error_code ec;
  const fs::file_status source = fs::status(from, ec);
  if (ec) return tl::unexpected(fs_error("Cannot read", from.string(), ec));
  if (source.type() != fs::file_type::directory) return fail(fmt::format("{} is not a directory", from.string()));
  fs::create_directories(to, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", to.string(), ec));
  const fs::file_status existing = fs::status(to, ec);
  if (ec) return tl::unexpected(fs_error("Cannot read", to.string(), ec));
  DM_TRY(open_for_owner(to, existing.permissions()));
  return copy_directory(from, to, source.permissions(), "", CopyWalk{excluded, place_file});
}

Result<std::vector<DirMode>> open_directories_for_writing(const fs::path& root, Excluded excluded) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(root, ec);
  std::vector<DirMode> changed;
  if (st.type() != fs::file_type::directory) return changed;
  if (auto s = open_walk(root, st.permissions(), excluded, changed); !s) {
    restore_directory_modes(changed);
    return tl::unexpected(s.error());
  }
  return changed;
}

void restore_directory_modes(std::span<const DirMode> changed) {
  std::vector<const DirMode*> order;
  for (const DirMode& dir : changed) order.push_back(&dir);
  // Children first: a parent put back without search permission would hide them.
  std::stable_sort(order.begin(), order.end(),
                   [](const DirMode* a, const DirMode* b) { return depth(a->path) > depth(b->path); });
  for (const DirMode* dir : order) {
    std::error_code ec;
    if (fs::symlink_status(dir->path, ec).type() != fs::file_type::directory) continue;
    fs::permissions(dir->path, dir->mode, fs::perm_options::replace, ec);
  }
}

Result<std::vector<fs::path>> list_directory(const fs::path& dir, const std::function<bool(const fs::path&)>& keep) {
  std::error_code ec;
  std::vector<fs::path> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep(it->path())) out.push_back(it->path());
  }
  if (ec) return tl::unexpected(fs_error("Cannot list", dir.string(), ec));
  return out;
}

bool entry_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return tl::unexpected(fs_error("Cannot remove", path.string(), ec));
  auto opened = open_directories_for_writing(path, {});
  if (!opened) return fail(fmt::format("Cannot remove {}", path.string()), opened.error());
  // remove_all removes a link itself, never what it points to.
  fs::remove_all(path, ec);
  if (!ec) return {};
  restore_directory_modes(*opened);
  return tl::unexpected(fs_error("Cannot remove", path.string(), ec));
}

}  // namespace dm
