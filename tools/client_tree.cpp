/*
 * Walks a directory tree and records each kept entry under its path relative to the root.
 * scan_tree drives the walk and read_entry judges one entry at a time: an error ends the whole
 * scan, an empty optional skips the entry, a value goes into the map. check_client_tree needs a
 * strict scan first and then adds a rule about top-level names.
 */
#include "client_tree.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "install/layout.hpp"
#include "install/tree_paths.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

Result<std::optional<TreeEntry>> read_entry(const fs::path& path, const std::string& rel, bool strict) {
  const auto refuse = [&](std::string why) {
    return fail(fmt::format("Cannot publish {}", rel), Error{std::move(why), {}});
  };
  if (strict && !is_valid_utf8(rel)) return refuse("its name is not UTF-8");
  // Only a path without a slash is at the top, so the same name inside a subdirectory passes.
  if (strict && rel.find('/') == std::string::npos && is_updater_entry_name(rel))
    return refuse(fmt::format("the updater keeps {} for itself at the top of the installation", rel));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(errno_error("Cannot read", path.string(), errno));
  TreeEntry e;
  e.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  if (S_ISDIR(st.st_mode)) {
    e.type = DeltaEntryType::Directory;
  } else if (S_ISREG(st.st_mode)) {
    // The type stays at its default, File; directories and links keep size 0.
    e.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    e.type = DeltaEntryType::Symlink;
    e.target = fs::read_symlink(path, ec).string();
    if (ec) return tl::unexpected(fs_error("Cannot read link", path.string(), ec));
    if (strict && !is_valid_utf8(e.target)) return refuse("its link target is not UTF-8");
    // link_problem runs in both modes, but its answer counts only when strict.
    if (auto why = link_problem(rel, e.target, {}); strict && why)
      return refuse(fmt::format("symbolic link {} -> {} {}", rel, e.target, *why));
  } else if (strict) {
    return refuse("it is not a file, directory or symbolic link");
  } else {
    return std::optional<TreeEntry>();
  }
  return std::optional<TreeEntry>(std::move(e));
}

}  // namespace

Result<Tree> scan_tree(const fs::path& root, bool strict) {
  Tree tree;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  // increment reports failure through ec instead of throwing, so the check after the loop tells a
  // failed listing from a finished one and no partial tree is returned.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    DM_TRY_ASSIGN(std::optional<TreeEntry> entry, read_entry(it->path(), rel, strict));
    if (entry) tree.emplace(rel, std::move(*entry));
  }
  if (ec) return tl::unexpected(fs_error("Cannot list", root.string(), ec));
  return tree;
}

Status check_client_tree(const fs::path& root, bool separate_asset_bundle) {
  DM_TRY_ASSIGN(const Tree tree, scan_tree(root, true));
  if (!separate_asset_bundle) return {};
  for (const auto& [rel, entry] : tree) {
    // The folded name is compared, so another spelling that folds to kAssetBundleName is refused
    // too.
    if (rel.find('/') == std::string::npos && fold_file_name(rel) == kAssetBundleName)
      return fail(fmt::format("Cannot publish {}", rel),
                  Error{fmt::format("the release ships its asset bundle on its own (--asset), which the updater "
                                    "keeps as {}: leave it out of the client tree",
                                    kAssetBundleName),
                        {}});
  }
  return {};
}

}  // namespace dm::tools
