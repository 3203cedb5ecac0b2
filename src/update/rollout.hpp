#pragma once
// An installation's place in a release's phased rollout, and whether the rollout reaches it.

#include <cstdint>
#include <string_view>

#include "common/rfc3339.hpp"
#include "manifest/manifest.hpp"

namespace dm {

// The installation's place in the rollout of `version`, in [0, 100): the first 8 bytes of
// SHA-256("dm-rollout\n" + id + "\n" + version) as a big-endian number, scaled. The same for every
// run of one installation and release, spread evenly over installations, and unrelated from one
// release to the next, so the first group differs each time; nothing depends on the host.
double rollout_place(std::string_view installation_id, std::string_view version);

// The place as shown (check --json, log lines): two decimals, rounded down, so that a place shown
// is below the percent exactly when the place is.
double shown_place(double place);

// Where an installation stands in a release's rollout at one instant.
struct RolloutStand {
  double place = 0;
  std::uint32_t percent = 100;
  // Places below the percent take the release; at 100 every place does.
  bool reached() const { return place < static_cast<double>(percent); }
};

// The stand of the installation `installation_id` in the rollout of `remote` (which has one) at
// `now` (rollout_percent against the release's published_at).
RolloutStand rollout_stand(const Manifest& remote, std::string_view installation_id, Timestamp now);

}  // namespace dm
