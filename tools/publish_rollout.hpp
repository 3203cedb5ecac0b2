#pragma once
// A release's phased rollout as the publisher writes it: the phases given on the command line, and
// changes to the rollout of the release an output directory publishes (pause, halt, resume, new
// phases), signed again. Only manifest.json changes: releases/{version}.json keeps the manifest as
// first published, and the release's published_at stays, so updaters that installed it still
// accept the changed manifest (a publication time never goes back).

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/rfc3339.hpp"
#include "manifest/manifest.hpp"

namespace dm::tools {

// "0:5,24:25,72:100": hours after publication and percent, comma-separated, checked as a manifest's
// rollout is (check_rollout). Errors: "Invalid rollout `{text}`" over the reason.
Result<Rollout> parse_rollout_phases(std::string_view text);

// The phases as parse_rollout_phases reads them: "0:5,24:25,72:100".
std::string rollout_phases_text(const Rollout& rollout);

enum class RolloutChange {
  Pause,  // hold the release at the percent it has reached by the publisher's clock
  // Offer the release to no installation that has not taken it: paused at 0 %, which every
  // updater reading rollouts already takes as nobody. Those on it stay on it (they compare
  // versions, not places). A release published without a rollout gets one (0:100, paused).
  Halt,
  Resume,  // follow the phases again
  Phases,  // new phases (a paused rollout stays paused)
};

struct RolloutEdit {
  std::filesystem::path out_dir;  // holds manifest.json
  RolloutChange change = RolloutChange::Phases;
  Rollout phases;  // for Phases
  // Signs the changed manifest; without one, a signed manifest is refused rather than replaced
  // by an unsigned one that keyed updaters would refuse.
  std::optional<std::filesystem::path> signing_key;
};

// Reads out_dir/manifest.json, changes its rollout as `edit` says (at `now`, the publisher's
// clock), signs it when a key is given and replaces the file atomically. Returns the new manifest.
// Errors: "{version} has no rollout to pause" (or "to resume"), "manifest.json of {version} is
// signed: give --signing-key to sign it again", reading and signing errors.
Result<Manifest> edit_rollout(const RolloutEdit& edit, Timestamp now);

}  // namespace dm::tools
