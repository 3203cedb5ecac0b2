#pragma once
// Applying a staged package over the installation (with a backup), and first-time installation.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "main/state.hpp"
#include "main/tree.hpp"

namespace dm {

// Entries whose extension is exactly "zst", in listing order.
Result<std::vector<std::filesystem::path>> find_staged_packages(const std::filesystem::path& staging_dir);

// Whether the state a run started with says the installation may already hold (part of)
// `target_version`: an apply cut short (`applying`), or a run that failed after applying this very
// version (`pending` with it as `new_version`). The existing backup is then the last good copy.
bool apply_unfinished(const UpdateState& prior, const std::optional<std::string>& target_version);

struct ApplyOptions {
  // The exact file to unpack; without it the first staged package found is used.
  std::optional<std::filesystem::path> package;
  // The version being applied, when the caller knows it.
  std::optional<std::string> target_version;
  // The state as loaded when the run started, before the caller changed it; default: `state`.
  std::optional<UpdateState> prior;
};

// State applying -> backup (kept when the installation may hold part of the target) -> unpack ->
// manifest.json from staging -> self-update -> flush -> pending -> staging removed. An unfinished
// restore is finished first.
Status apply_update(const std::filesystem::path& staging_dir, const std::filesystem::path& install_dir,
                    UpdateState& state, const std::filesystem::path& state_path, const ApplyOptions& options = {});

Status install_package(const std::filesystem::path& package, const std::filesystem::path& install_dir);

}  // namespace dm
