/*
 * Turns the marker files and the state record into one answer about interrupted work, and words
 * that answer as a sentence, as a JSON value and as the refusal to start a client.
 * find_unfinished_work returns on the first match, so the order of its tests decides which kind
 * wins when several signs are present, and check_client_may_start relies on that.
 */
#include "update/unfinished.hpp"

#include <fmt/format.h>

#include "install/layout.hpp"
#include "install/tree.hpp"
#include "manifest/manifest.hpp"
#include "update/apply.hpp"

namespace dm {

namespace fs = std::filesystem;

UnfinishedWork find_unfinished_work(const fs::path& install_dir, const UpdateState& state,
                                    const std::optional<std::string>& installed) {
  if (entry_present(install_dir / kRestoreMarkerName)) return {UnfinishedKind::Restore, std::nullopt};
  // Either sign is enough: the status may say applying without a marker, or the marker may stand
  // beside another status. When new_version is empty, unfinished_text leaves the version out.
  if (state.status == UpdateStatus::Applying || entry_present(install_dir / kApplyMarkerName))
    return {UnfinishedKind::Apply, state.new_version};
  if (entry_present(install_dir / kRepairMarkerName)) return {UnfinishedKind::Repair, std::nullopt};
  // Without a local copy nothing names a release yet, so any `pending` apply is unfinished.
  if (apply_unfinished(state, std::nullopt, installed.value_or(""))) return {UnfinishedKind::Update, state.new_version};
  return {};
}

std::string unfinished_text(const UnfinishedWork& work) {
  switch (work.kind) {
    case UnfinishedKind::None:
      return "";
    case UnfinishedKind::Restore:
      return "A rollback did not finish";
    case UnfinishedKind::Repair:
      return "A repair did not finish";
    case UnfinishedKind::Apply:
    case UnfinishedKind::Update:
      break;
  }
  if (!work.version) return "The update did not finish";
  return fmt::format("The update to {} did not finish", *work.version);
}

std::string_view unfinished_json_text(UnfinishedKind kind) {
  switch (kind) {
    case UnfinishedKind::None:
      return "";
    case UnfinishedKind::Restore:
      return "restore";
    case UnfinishedKind::Apply:
      return "apply";
    case UnfinishedKind::Repair:
      return "repair";
    case UnfinishedKind::Update:
      return "update";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

Status check_client_may_start(const fs::path& install_dir, const UpdateState& state) {
  // Only the markers and the state decide here: the local copy does not matter for either kind.
  const UnfinishedWork work = find_unfinished_work(install_dir, state, std::nullopt);
  // With no installed version passed, a `pending` state can come back as Update; Update and Repair
  // both let the client start.
  if (work.kind != UnfinishedKind::Restore && work.kind != UnfinishedKind::Apply) return {};
  return fail(
      fmt::format("Not starting the client: {}; running the updater (`update`) finishes it", unfinished_text(work)));
}

}  // namespace dm
