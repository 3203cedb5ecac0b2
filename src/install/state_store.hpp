#pragma once
// The update state record together with the file it lives in: the flows change the record and
// write it back through one object instead of handing the pair around.

#include <filesystem>
#include <functional>

#include "common/error.hpp"
#include "install/state.hpp"

namespace dm {

struct StateStore {
  std::filesystem::path path;
  UpdateState state;
  // The record as it was loaded, before this run changed it: what an earlier run left (an apply
  // cut short, an update still pending) is read here, whatever the run has saved since.
  UpdateState loaded = {};

  // The record at `path`. A missing, unreadable or invalid file gives the default record: it means
  // no pending update, and the next save replaces it.
  static StateStore load(std::filesystem::path path);
  // The record of the installation in `install_dir` (its update-state.json).
  static StateStore load_in(const std::filesystem::path& install_dir);

  // Writes the record to its file (see save_state).
  Status save() const;
  // Applies `change` to the record, then saves it. The change stays in memory when the save fails.
  Status update(const std::function<void(UpdateState&)>& change);
};

}  // namespace dm
