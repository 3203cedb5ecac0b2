#pragma once
// An earlier release's tree read from its file list and the content store that holds its files,
// for building a delta without unpacking its package: a file a patch builds on is rebuilt from its
// store objects into one temporary file, so the space it takes is that of the largest such file.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "delta_builder.hpp"
#include "manifest/file_list.hpp"

namespace dm::tools {

class StoredTree final : public OldTree {
 public:
  // The tree `list` describes, its files in the content store `store` below the channel directory
  // `channel` (objects at stored_file_url(store, sha256)); the temporary file is created (and at
  // once unlinked) in `temp_dir`. Errors: those of create_unique_file.
  static Result<std::unique_ptr<StoredTree>> open(const FileList& list, std::filesystem::path channel,
                                                  std::string store, const std::filesystem::path& temp_dir);

  const Tree& entries() const override { return tree_; }
  // The digest the list gives.
  Result<std::string> digest(const std::string& rel) override;
  // Rebuilds the file in the temporary file, each object checked (read_stored_object) and the
  // whole against the list's digest, and maps it. Errors: "Cannot rebuild {rel} of the earlier
  // release from {channel}" over the cause.
  Result<delta::Mapping> map(const std::string& rel, std::uint64_t size) override;

 private:
  StoredTree(const FileList& list, std::filesystem::path channel, std::string store, UniqueFd scratch);
  Status rebuild(const FileListEntry& e);

  std::filesystem::path channel_;
  std::string store_;
  UniqueFd scratch_;
  Tree tree_;
  std::map<std::string, FileListEntry> files_;
};

}  // namespace dm::tools
