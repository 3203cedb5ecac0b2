/*
 * Replaces a file's content in one step: the new content goes to a randomly named temporary beside
 * the target, is flushed, and is then renamed over it, after which the directory is flushed too.
 * The detailed writer tells a failure to prepare the temporary from a failure to replace the
 * target; the plain one keeps only the error. Leftover temporaries are recognized by the same
 * ".tmp-" prefix and suffix length the writer uses, so both sides must change together.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "platform/durable.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Names are random rather than counted, so another process cannot predict and pre-empt them.
constexpr int kMaxNameAttempts = 1000;
constexpr std::size_t kSuffixLength = 6;

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the -1.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(kSuffixLength, '\0');
  for (auto& c : out) c = kAlphabet[pick(rng)];
  return out;
}

// fchmod sets exactly the given mode, whereas a mode passed to open would be reduced by the umask.
Status write_and_flush(const UniqueFile& file, std::string_view content, mode_t mode) {
  const std::string name = file.path.string();
  if (!write_all(file.fd.get(), content.data(), content.size()))
    return tl::unexpected(errno_error("Cannot write", name, errno));
  // On the descriptor: the name could be swapped for a link by now, the open file cannot.
  if (::fchmod(file.fd.get(), mode) != 0) return tl::unexpected(errno_error("Cannot set permissions of", name, errno));
  return platform::flush_file(file.fd.get(), file.path);
}

AtomicWriteResult failed(AtomicWriteStep step, Error error) {
  return tl::unexpected(AtomicWriteError{step, std::move(error)});
}

}  // namespace

Result<UniqueFile> create_unique_file(const fs::path& prefix) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path candidate = prefix;
    candidate += random_suffix();
    // O_EXCL refuses a name that exists, even as a dangling link. Mode 0600 keeps the content
    // private until the final mode is set.
    UniqueFd fd(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.is_open()) return UniqueFile{std::move(fd), std::move(candidate)};
    // Only a name collision is worth another try; other errors would just repeat.
    if (errno != EEXIST) return tl::unexpected(errno_error("Cannot create", candidate.string(), errno));
  }
  return fail("too many temporary files exist");
}

AtomicWriteResult write_file_atomically_detailed(const fs::path& path, std::string_view content, mode_t mode) {
  if (!path.has_filename())
    return failed(AtomicWriteStep::Temporary, errno_error("Cannot create", path.string(), EISDIR));
  // The temporary shares the target's directory because rename cannot cross file systems.
  fs::path prefix = path;
  prefix += ".tmp-";
  auto file = create_unique_file(prefix);
  if (!file) return failed(AtomicWriteStep::Temporary, std::move(file.error()));
  Status written = write_and_flush(*file, content, mode);
  // Closed before the rename because close can still report a failed write.
  if (written && file->fd.close() != 0)
    written = tl::unexpected(errno_error("Cannot write", file->path.string(), errno));
  if (!written) {
    ::unlink(file->path.c_str());
    return failed(AtomicWriteStep::Temporary, std::move(written.error()));
  }
  if (std::rename(file->path.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(file->path.c_str());
    return failed(AtomicWriteStep::Replace,
                  errno_error(fmt::format("Cannot rename {} to", file->path.string()), path.string(), err));
  }
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The target already holds the new content here, so this Replace failure does not mean the old
  // content is still in place.
  if (auto flushed = platform::flush_directory(dir); !flushed)
    return failed(AtomicWriteStep::Replace, std::move(flushed.error()));
  return {};
}

Status write_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
  auto written = write_file_atomically_detailed(path, content, mode);
  if (!written) return tl::unexpected(std::move(written.error().error));
  return {};
}

// A temporary still being written matches too, so call this only while no other writer of the path
// is active.
void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For "state", "state.tmp-aB3xY9" matches but "state.tmp-old" does not.
    const bool ours = name.size() == prefix.size() + kSuffixLength && name.starts_with(prefix) &&
                      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                  [](unsigned char c) { return std::isalnum(c) != 0; });
    std::error_code type_ec;
    if (ours && !fs::is_directory(it->symlink_status(type_ec))) ::unlink(it->path().c_str());
  }
}

}  // namespace dm
