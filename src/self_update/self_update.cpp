// Replacing the running updater's file with the build a package carried.

#include "self_update/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "install/layout.hpp"
#include "platform/atomic_file.hpp"
#include "platform/durable.hpp"
#include "platform/file_copy.hpp"
#include "platform/process.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Components that change the spelling but not the meaning of a path: empty ones (repeated or
// trailing separators) and ".".
std::vector<fs::path> significant_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

std::string temp_prefix(const fs::path& target) {
  const std::string stem = target.stem().string();
  return is_valid_utf8(stem) ? fmt::format(".{}.__temp__", stem) : std::string(".__temp__");
}

// A link's text is relative to the directory holding the link, not to the working directory.
fs::path resolve_link_once(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path stored = fs::read_symlink(path, ec);
  if (ec) return path;
  return stored.is_absolute() ? stored : path.parent_path() / stored;
}

// The copy may have replaced the temporary file's inode (the macOS copy unlinks it first), so the
// mode and the flush go through a fresh descriptor that refuses a link.
Status finish_copy(const fs::path& temp, fs::perms perms) {
  const UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot open", temp.string(), errno));
  if (::fchmod(fd.get(), static_cast<mode_t>(perms)) != 0)
    return tl::unexpected(errno_error("Cannot set permissions of", temp.string(), errno));
  return platform::make_file_durable(fd.get(), temp);
}

// Flushed before the rename, so a power loss never leaves a torn updater under the real name; the
// directory after, so the rename itself survives.
Status copy_into_place(const fs::path& new_build, const fs::path& temp, const fs::path& target, fs::perms perms) {
  DM_TRY(platform::copy_file_with_metadata(new_build, temp));
  DM_TRY(finish_copy(temp, perms));
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) return tl::unexpected(fs_error("Cannot rename onto", target.string(), ec));
  return platform::make_directory_durable(target.parent_path());
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return significant_components(a) == significant_components(b); }

Result<std::string> hash_file(const fs::path& path) {
  // Only a regular file: a link to /dev/zero never ends and a FIFO blocks forever.
  auto fd = open_regular_file(path);
  if (!fd) return fail(fmt::format("Failed to open file for hashing: {}", path.string()), std::move(fd.error()));
  auto digest = digest_fd(fd->get(), path.string(), "read");
  if (!digest)
    return fail(fmt::format("Failed to read file for hashing: {}", path.string()), std::move(digest.error()));
  return std::move(digest->sha256);
}

Status replace_executable(const fs::path& executable, const fs::path& new_build) {
  const fs::path target = resolve_link_once(executable);
  std::error_code ec;
  const auto st = fs::status(target, ec);
  if (ec) return tl::unexpected(fs_error("Cannot read permissions of", target.string(), ec));
  fs::path dir = target.parent_path();
  if (dir.empty()) return fail("executable has no known parent folder");
  if (dir.is_relative()) dir = fs::absolute(dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot make absolute", dir.string(), ec));
  DM_TRY_ASSIGN(UniqueFile temp, create_unique_file(dir / temp_prefix(target)));
  temp.fd = UniqueFd();  // the copy opens the file itself
  auto placed = copy_into_place(new_build, temp.path, target, st.permissions());
  if (!placed) fs::remove(temp.path, ec);
  return placed;
}

Status replace_running_executable(const fs::path& new_build) {
  DM_TRY_ASSIGN(const fs::path current, platform::current_executable_path());
  return replace_executable(current, new_build);
}

Status self_update(const fs::path& install_dir) {
  auto log = log::get(log::kSelfUpdate);
  const fs::path candidate = install_dir / kUpdaterBinaryName;
  std::error_code ec;
  if (!fs::exists(candidate, ec)) {
    log->info("No updater binary found in install dir (expected {}), skipping self-update", candidate.string());
    return {};
  }
  auto current = platform::current_executable_path();
  if (!current) return fail("Failed to determine current executable path", current.error());
  if (same_path(*current, candidate)) {
    log->info("Updater binary path unchanged, skipping self-update");
    return {};
  }
  auto current_hash = hash_file(*current);
  if (!current_hash) return fail("Failed to hash current updater binary", current_hash.error());
  auto candidate_hash = hash_file(candidate);
  if (!candidate_hash) return fail("Failed to hash candidate updater binary", candidate_hash.error());
  if (equals_ignore_ascii_case(*current_hash, *candidate_hash)) {
    log->info("Updater binary unchanged (SHA-256 match), skipping self-update");
    return {};
  }
  log->info("Updating dm-updater: {} -> {}", current->string(), candidate.string());
  if (auto s = replace_running_executable(candidate); !s)
    return fail("Failed to self-replace updater binary", s.error());
  log->info("Self-update complete. Restart to use new version.");
  return {};
}

}  // namespace dm
