// Whole-tree operations on the installation.

#include "main/tree.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "platform/file_copy.hpp"

namespace dm {

namespace fs = std::filesystem;

// Copies a directory level by level: it creates the target, then recurses into directories and
// hands other entries to the platform copy. The excluded names are passed down unchanged, so they
// apply at each depth. The first failure ends the copy and leaves what was already written. A
// listing error ends the loop too, and is told apart from a normal end by testing ec afterwards.
Status copy_dir_recursive(const fs::path& from, const fs::path& to, std::span<const std::string_view> excluded) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", to.string(), ec));
  fs::directory_iterator it(from, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& source = it->path();
    const std::string name = to_utf8_lossy(source.filename().string());
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    const fs::path target = to / source.filename();
    std::error_code type_ec;
    const Status copied = fs::is_directory(source, type_ec) ? copy_dir_recursive(source, target, excluded)
                                                            : platform::copy_file_with_metadata(source, target);
    if (!copied) return copied;
  }
  if (ec) return tl::unexpected(fs_error("Cannot list", from.string(), ec));
  return {};
}

}  // namespace dm
