/*
 * Replaces a file by writing a uniquely named sibling, making it durable and renaming it over the
 * target, so a reader of the path finds the old content or the new, not a partial mix. The writing
 * calls create the temporary, pass blocks to its descriptor and end in publish, which sets the
 * final mode. Failures carry a step: with Temporary the target is untouched, with Replace it may
 * already hold the new content. Cleanup of leftovers recognises them by the name pattern used at
 * creation, so the two must change together.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "platform/durable.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Names are random rather than counted, so another process cannot predict and pre-empt them.
constexpr int kMaxNameAttempts = 1000;
// Also the length remove_stale_temporaries expects: after a change here, leftovers with the old
// length are no longer matched.
constexpr std::size_t kSuffixLength = 6;

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one: indexes run from 0 to 61 for the 62
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(kSuffixLength, '\0');
  for (auto& c : out) c = kAlphabet[pick(rng)];
  return out;
}

AtomicWriteResult failed(AtomicWriteStep step, Error error) {
  return tl::unexpected(AtomicWriteError{step, std::move(error)});
}

// The mode is set before the flush so that the flush comes after every change to the file, and the
// close is last because both steps need the descriptor.
Status set_mode_and_make_durable(UniqueFile& file, mode_t mode) {
  // On the descriptor: the name could be swapped for a link by now, the open file cannot.
  if (::fchmod(file.fd.get(), mode) != 0)
    return tl::unexpected(errno_error("Cannot set permissions of", file.path.string(), errno));
  DM_TRY(platform::make_file_durable(file.fd.get(), file.path));
  // A failed write may only show when the file is closed.
  if (file.fd.close() != 0) return tl::unexpected(errno_error("Cannot write", file.path.string(), errno));
  return {};
}

// Flushes, renames and flushes the directory, telling which step failed; the temporary file is
// removed on failure.
AtomicWriteResult publish(UniqueFile& file, const fs::path& path, mode_t mode) {
  if (Status flushed = set_mode_and_make_durable(file, mode); !flushed) {
    ::unlink(file.path.c_str());
    return failed(AtomicWriteStep::Temporary, std::move(flushed.error()));
  }
  if (std::rename(file.path.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(file.path.c_str());
    return failed(AtomicWriteStep::Replace,
                  errno_error(fmt::format("Cannot rename {} to", file.path.string()), path.string(), err));
  }
  // A bare name such as "list.json" has an empty parent, which stands for the current directory.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The rename has already happened: a failure here leaves the new content in place and no
  // temporary to remove.
  if (auto flushed = platform::make_directory_durable(dir); !flushed)
    return failed(AtomicWriteStep::Replace, std::move(flushed.error()));
  return {};
}

}  // namespace

// `create` must return 0 on success and otherwise leave the reason in errno: EEXIST draws another
// name, any other error ends the search at once.
Result<fs::path> create_unique_entry(const fs::path& prefix, const std::function<int(const fs::path&)>& create) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path candidate = prefix;
    candidate += random_suffix();
    if (create(candidate) == 0) return candidate;
    if (errno != EEXIST) return tl::unexpected(errno_error("Cannot create", candidate.string(), errno));
  }
  return fail("too many temporary files exist");
}

Result<UniqueFile> create_unique_file(const fs::path& prefix) {
  UniqueFd fd;
  const auto create = [&](const fs::path& candidate) {
    // O_EXCL turns a taken name, even a dangling link, into EEXIST and so into a retry. Mode 0600
    // keeps the content private to the owner until publish sets the requested mode.
    fd.reset(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.is_open() ? 0 : -1;
  };
  DM_TRY_ASSIGN(fs::path path, create_unique_entry(prefix, create));
  return UniqueFile{std::move(fd), std::move(path)};
}

Result<UniqueFile> create_temporary_for(const fs::path& path) {
  // Without this check "dir/" would give a temporary inside dir.
  if (!path.has_filename()) return tl::unexpected(errno_error("Cannot create", path.string(), EISDIR));
  fs::path prefix = path;
  // Appends without a separator: "a/list.json" becomes "a/list.json.tmp-" plus the suffix, in the
  // target's own directory, because rename cannot cross file systems.
  prefix += ".tmp-";
  return create_unique_file(prefix);
}

Status publish_unique_file(UniqueFile file, const fs::path& path, mode_t mode) {
  auto published = publish(file, path, mode);
  if (!published) return tl::unexpected(std::move(published.error().error));
  return {};
}

AtomicWriteResult write_file_atomically_detailed(const fs::path& path, std::string_view content, mode_t mode) {
  return write_file_atomically_detailed(
      path, [&](const BlockWriter& write) { return write(content); }, mode);
}

AtomicWriteResult write_file_atomically_detailed(const fs::path& path, const BlockProducer& produce, mode_t mode) {
  auto file = create_temporary_for(path);
  if (!file) return failed(AtomicWriteStep::Temporary, std::move(file.error()));
  const BlockWriter write = [&](std::string_view block) {
    return write_all(file->fd.get(), block.data(), block.size());
  };
  // A producer that returns false should leave its reason in errno, which becomes the reported
  // error.
  if (!produce(write)) {
    const int err = errno;
    ::unlink(file->path.c_str());
    return failed(AtomicWriteStep::Temporary, errno_error("Cannot write", file->path.string(), err));
  }
  return publish(*file, path, mode);
}

Status write_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
  auto written = write_file_atomically_detailed(path, content, mode);
  if (!written) return tl::unexpected(std::move(written.error().error));
  return {};
}

Status write_file_atomically(const fs::path& path, const BlockProducer& produce, mode_t mode) {
  auto written = write_file_atomically_detailed(path, produce, mode);
  if (!written) return tl::unexpected(std::move(written.error().error));
  return {};
}

// Best effort: errors are not reported, and one while listing ends the loop. A temporary still
// being written matches too, and its rename would then fail, so call this only when no writer is
// at work on `path`.
void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For "list.json" the prefix has 14 characters, so only 20-character names qualify:
    // "list.json.tmp-aB3xY9" does, "list.json.tmp-old" does not.
    const bool ours = name.size() == prefix.size() + kSuffixLength && name.starts_with(prefix) &&
                      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                  [](unsigned char c) { return std::isalnum(c) != 0; });
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a link to a directory is removed as a link.
    if (ours && !fs::is_directory(it->symlink_status(type_ec))) ::unlink(it->path().c_str());
  }
}

}  // namespace dm
