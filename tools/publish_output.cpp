#include "publish_output.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "install/tree.hpp"
#include "platform/atomic_file.hpp"
#include "platform/durable.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

// Whether `a` and `b` hold the same bytes (same size first, then the same digest).
Result<bool> same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  DM_TRY_ASSIGN(const FileDigest da, digest_file(a));
  DM_TRY_ASSIGN(const FileDigest db, digest_file(b));
  return da.sha256 == db.sha256;
}

Result<std::vector<std::string>> staged_files(const fs::path& staging) {
  std::vector<std::string> names;
  std::error_code ec;
  // A failed step ends the loop through ec, which is checked below, so a partial listing is never
  // returned as complete.
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path().lexically_relative(staging).generic_string());
  }
  if (ec) return tl::unexpected(fs_error("Cannot list", staging.string(), ec));
  // Checked in a stable order, so the same conflict is always the one reported.
  std::sort(names.begin(), names.end());
  return names;
}

// The first directory on the way to `name` (relative, '/'-separated) that `out_dir` lacks, empty
// when it has them all. Moved whole, it takes every name below it along in one rename: a first
// release brings thousands of store objects.
std::string missing_directory(const fs::path& out_dir, const std::string& name) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    std::string dir = name.substr(0, slash);
    if (!entry_present(out_dir / dir)) return dir;
  }
  return {};
}

}  // namespace

Result<Staging> Staging::create(const fs::path& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", out_dir.string(), ec));
  fs::path prefix = out_dir / kStagingPrefix;
  DM_TRY_ASSIGN(fs::path path, create_unique_entry(prefix, [](const fs::path& p) { return ::mkdir(p.c_str(), 0755); }));
  return Staging(std::move(path));
}

Staging::~Staging() {
  // The result is dropped because a destructor has no way to report it.
  if (!path_.empty()) (void)remove_tree(path_);
}

Result<std::vector<std::string>> move_into_place(const fs::path& staging, const fs::path& out_dir) {
  DM_TRY_ASSIGN(const std::vector<std::string> staged, staged_files(staging));
  std::vector<std::string> fresh;
  for (const std::string& name : staged) {
    const fs::path published = out_dir / name;
    if (!entry_present(published)) {
      fresh.push_back(name);
      continue;
    }
    DM_TRY_ASSIGN(const bool same, same_bytes(staging / name, published));
    if (!same)
      return fail(
          fmt::format("Refusing to publish {}: {} is already published with other bytes, and a published "
                      "name is never rewritten",
                      name, published.string()));
  }
  std::set<fs::path> parents;
  std::string moved;  // the directory last moved whole
  for (const std::string& name : fresh) {
    // The names below a directory sort next to each other.
    if (!moved.empty() && name.starts_with(moved) && name[moved.size()] == '/') continue;
    moved = missing_directory(out_dir, name);
    const std::string rel = moved.empty() ? name : moved;
    const fs::path from = staging / rel, to = out_dir / rel;
    if (std::rename(from.c_str(), to.c_str()) != 0)
      return tl::unexpected(errno_error(fmt::format("Cannot rename {} to", from.string()), to.string(), errno));
    parents.insert(to.parent_path());
  }
  for (const fs::path& dir : parents) DM_TRY(platform::make_directory_durable(dir));
  return fresh;
}

}  // namespace dm::tools
