#pragma once
// How a release's files reach the channel directory: everything is first written into a staging
// directory inside it, then each staged file takes its published name, which is never rewritten:
// hosts and CDNs cache these names for a year. A name that already holds the same bytes is kept
// (publishing the same output again is harmless); one holding other bytes refuses the whole
// publish before any file is moved.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dm::tools {

// Names of the staging directories inside the channel directory: ".dm-publish-XXXXXX".
inline constexpr std::string_view kStagingPrefix = ".dm-publish-";

// A staging directory, removed with everything in it when the object goes.
class Staging {
 public:
  // Creates `out_dir` when needed and a fresh staging directory in it.
  static Result<Staging> create(const std::filesystem::path& out_dir);
  Staging(Staging&&) = default;
  Staging& operator=(Staging&&) = default;
  ~Staging();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Moves every file below `staging` to the same place below `out_dir` (renames; a directory
// `out_dir` lacks is moved whole, with one rename), after checking all of them first, then flushes
// the directories that gained them (the files themselves must be flushed already). Returns the names (relative,
// '/'-separated) that were new. Errors: "Refusing to publish {name}: {out_dir}/{name} is already published with other
// bytes, and a published name is never rewritten" (nothing moved), file-system errors.
Result<std::vector<std::string>> move_into_place(const std::filesystem::path& staging,
                                                 const std::filesystem::path& out_dir);

}  // namespace dm::tools
