#pragma once
// What an earlier run left half done, as the installation's markers and its state record tell. The
// update decision, `verify` and `launch` all learn it here, so none of them takes a half-done tree
// for an installed release.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "install/state.hpp"

namespace dm {

enum class UnfinishedKind {
  None,
  Restore,  // .restore-in-progress: the installation was emptied and not yet copied back
  Apply,    // .apply-in-progress or `applying`: the tree may mix two releases
  Repair,   // .repair-in-progress: files of the release may be damaged or half replaced
  Update,   // `pending` for a release the local copy does not name yet: the run ended after its apply
};

struct UnfinishedWork {
  UnfinishedKind kind = UnfinishedKind::None;
  // The release an unfinished apply or update was installing (the state's new_version), when known.
  std::optional<std::string> version;
  explicit operator bool() const { return kind != UnfinishedKind::None; }
};

// The first of the kinds above, in that order, that the installation shows; `installed` is the
// version the local manifest copy names (nullopt without one).
UnfinishedWork find_unfinished_work(const std::filesystem::path& install_dir, const UpdateState& state,
                                    const std::optional<std::string>& installed);

// "A rollback did not finish", "The update to {version} did not finish" ("The update did not
// finish" without a version), "A repair did not finish"; "" for None.
std::string unfinished_text(const UnfinishedWork& work);
// "restore", "apply", "repair", "update"; "" for None.
std::string_view unfinished_json_text(UnfinishedKind kind);

// A client is never started from a tree a restore or an apply left half done: "Not starting the
// client: {text}; running the updater (`update`) finishes it". Success otherwise.
Status check_client_may_start(const std::filesystem::path& install_dir, const UpdateState& state);

}  // namespace dm
