#pragma once
// What the previous release installed and the new one no longer lists. Left in place, such a file
// would stay through every later update while a fresh install lacks it: installations would drift,
// and stale code could load.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/error.hpp"
#include "manifest/file_list.hpp"

namespace dm {

struct StaleEntries {
  std::vector<std::string> removed;
  std::vector<std::string> kept;  // changed since it was installed, or a directory still holding files
};

// Removes from `install_dir` every entry `previous` lists and `next` does not (names compared as
// macOS compares them): a file only while its content is the one `previous` names, a link only
// while it points where it did, a directory only once empty. Everything else is kept and named in
// a WARN line. Nothing is reached through a link. Run under the apply marker after the new release
// is in place, it can be repeated: what is already gone is skipped.
Result<StaleEntries> remove_stale_entries(const std::filesystem::path& install_dir, const FileList& previous,
                                          const FileList& next, const std::shared_ptr<spdlog::logger>& log);

// The update's step: once the new release is in place (under the apply marker), removes what the
// installed release's list names and `next` does not. The installed list is the copy beside the
// local manifest copy, used only when it is the one that copy names; without it, or without `next`
// (an installation or a release from before file lists), nothing is removed.
Status remove_dropped_entries(const std::filesystem::path& install_dir, const FileList* next,
                              const std::shared_ptr<spdlog::logger>& log);

}  // namespace dm
