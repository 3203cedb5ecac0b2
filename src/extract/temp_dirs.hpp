#pragma once
// Private temporary directories ("dm-extract-XXXXXX"): dm-publish works in them, and extractions
// of earlier versions decompressed whole packages into them. Each holds an exclusive flock on its
// "lock" file for its whole life, so that a later run can tell the directory of a killed run
// from the directory of one still running in another process.

#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace dm {

class ExtractTempDir {
 public:
  // A new locked directory under `parent`; "Failed to create temp directory" otherwise.
  static Result<std::unique_ptr<ExtractTempDir>> create(const std::filesystem::path& parent);
  // Removes the directory with its contents, then lets go of the lock.
  ~ExtractTempDir();
  ExtractTempDir(const ExtractTempDir&) = delete;
  ExtractTempDir& operator=(const ExtractTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  ExtractTempDir(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd lock_;
};

// Removes the dm-extract-* directories under `parent` that belong to this user and that no live
// extraction holds: those whose lock this process can take, and those without a lock file that
// are more than an hour old (left by a run killed while creating one, or by a version that did
// not lock). Symbolic links and anything else of that name are left alone; failures are ignored.
void remove_stale_temp_dirs(const std::filesystem::path& parent);

}  // namespace dm
