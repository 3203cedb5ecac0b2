#include "update/applying_lists.hpp"

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "platform/atomic_file.hpp"
#include "platform/durable.hpp"
#include "update/tree_comparison.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListSuffix = ".files.json.zst";

fs::path lists_dir(const fs::path& install_dir) { return install_dir / kApplyListsDirName; }

// The directory of the kept lists, made (and its name flushed) when missing; anything else at its
// name, a link included, goes first, so no list is written through it.
Status ensure_lists_dir(const fs::path& install_dir) {
  const fs::path dir = lists_dir(install_dir);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dir, ec))) return {};
  DM_TRY(remove_tree(dir));
  if (!fs::create_directory(dir, ec) && ec)
    return tl::unexpected(fs_error("Cannot create directory", dir.string(), ec));
  return platform::make_directory_durable(install_dir);
}

fs::path kept_list_path(const fs::path& install_dir, std::string_view encoded) {
  // Named by content: the same release applied again keeps one copy.
  return lists_dir(install_dir) / fmt::format("{}{}", sha256_hex(encoded), kListSuffix);
}

}  // namespace

Status keep_applying_list(const fs::path& install_dir, const FileList* list, std::string_view encoded, bool whole) {
  if (whole) DM_TRY(clear_applying_lists(install_dir));
  if (list == nullptr) return {};
  std::string made;
  if (encoded.empty()) {
    DM_TRY_ASSIGN(made, encode_file_list(*list));
    encoded = made;
  }
  DM_TRY(ensure_lists_dir(install_dir));
  return write_file_atomically(kept_list_path(install_dir, encoded), encoded);
}

Status clear_applying_lists(const fs::path& install_dir) { return remove_tree(lists_dir(install_dir)); }

std::vector<FileList> lists_of_releases_in_tree(const fs::path& install_dir, std::string_view left_out) {
  std::vector<FileList> lists;
  if (std::optional<FileList> installed = read_installed_list_copy(install_dir)) lists.push_back(std::move(*installed));
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(lists_dir(install_dir), ec))) return lists;
  // Only the lists written here: a link planted among them is not read through.
  const Result<std::vector<fs::path>> kept = list_directory(lists_dir(install_dir), [](const fs::path& entry) {
    std::error_code ignored;
    return entry.filename().string().ends_with(kListSuffix) && fs::is_regular_file(fs::symlink_status(entry, ignored));
  });
  if (!kept) return lists;
  const fs::path skipped = left_out.empty() ? fs::path() : kept_list_path(install_dir, left_out);
  for (const fs::path& path : *kept) {
    if (path == skipped) continue;
    if (Result<FileList> list = read_file_list(path)) lists.push_back(std::move(*list));
  }
  return lists;
}

}  // namespace dm
