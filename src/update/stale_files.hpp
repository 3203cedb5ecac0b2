#pragma once
// What the previous release installed and the new one no longer lists. Left in place, such a file
// would stay through every later update while a fresh install lacks it: installations would drift,
// and stale code could load.

#include <filesystem>
#include <memory>
#include <span>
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

// Removes from `install_dir` every entry one of `previous` lists and `next` does not (names
// compared as macOS compares them), deepest first: a file only while its content is the one a
// previous list names there, a link only while it points where one did, a directory only once
// empty. Everything else is kept and named in a WARN line. Nothing is reached through a link. Run
// under the apply marker after the new release is in place, it can be repeated: what is already
// gone is skipped.
Result<StaleEntries> remove_stale_entries(const std::filesystem::path& install_dir, std::span<const FileList> previous,
                                          const FileList& next, const std::shared_ptr<spdlog::logger>& log);

// The update's step: once the new release is in place (under the apply marker), removes what the
// lists of the releases in the tree (update/applying_lists.hpp: the installed release's list copy,
// used only when it is the one the local manifest copy names, and the lists of applies cut short
// since) name and `next` does not. Without any, or without `next` (an installation or a release
// from before file lists), nothing is removed. `next_encoded`, `next`'s bytes as the apply kept
// them, spares reading that kept list again only to leave it out.
Status remove_dropped_entries(const std::filesystem::path& install_dir, const FileList* next,
                              const std::shared_ptr<spdlog::logger>& log, std::string_view next_encoded = {});

}  // namespace dm
