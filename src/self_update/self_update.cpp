// Replacing the running updater's file with the build a package carried.

#include "self_update/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "main/layout.hpp"
#include "platform/file_copy.hpp"
#include "platform/process.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxTempAttempts = 65536;

// Components that change the spelling but not the meaning of a path: empty ones (repeated or
// trailing separators) and ".".
std::vector<fs::path> significant_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, '\0');
  for (auto& c : out) c = kAlphabet[pick(rng)];
  return out;
}

std::string temp_prefix(const fs::path& target) {
  const std::string stem = target.stem().string();
  return is_valid_utf8(stem) ? fmt::format(".{}.__temp__", stem) : std::string(".__temp__");
}

// Creates the replacement file exclusively, so an existing file is never reused or clobbered.
Result<fs::path> create_temp_file(const fs::path& dir, const fs::path& target) {
  const std::string prefix = temp_prefix(target);
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    fs::path candidate = dir / (prefix + random_suffix());
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return tl::unexpected(errno_error("Cannot create", candidate.string(), errno));
  }
  return fail("too many temporary files exist");
}

// A link's text is relative to the directory holding the link, not to the working directory.
fs::path resolve_link_once(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path stored = fs::read_symlink(path, ec);
  if (ec) return path;
  return stored.is_absolute() ? stored : path.parent_path() / stored;
}

Status copy_into_place(const fs::path& new_build, const fs::path& temp, const fs::path& target, fs::perms perms) {
  if (auto s = platform::copy_file_with_metadata(new_build, temp); !s) return s;
  std::error_code ec;
  fs::permissions(temp, perms, fs::perm_options::replace, ec);
  if (ec) return tl::unexpected(fs_error("Cannot set permissions of", temp.string(), ec));
  fs::rename(temp, target, ec);
  if (ec) return tl::unexpected(fs_error("Cannot rename onto", target.string(), ec));
  return {};
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return significant_components(a) == significant_components(b); }

Result<std::string> hash_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(fmt::format("Failed to open file for hashing: {}", path.string()),
                errno_error("open", path.string(), errno));
  Sha256 sha;
  std::array<char, 65536> buf{};
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("Failed to read file for hashing: {}", path.string()),
                  errno_error("read", path.string(), err));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return sha.final_hex();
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
  auto temp = create_temp_file(dir, target);
  if (!temp) return tl::unexpected(temp.error());
  auto placed = copy_into_place(new_build, *temp, target, st.permissions());
  if (!placed) fs::remove(*temp, ec);
  return placed;
}

Status replace_running_executable(const fs::path& new_build) {
  auto current = platform::current_executable_path();
  if (!current) return tl::unexpected(current.error());
  return replace_executable(*current, new_build);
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
