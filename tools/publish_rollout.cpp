/*
 * Converts rollout phases between text and Rollout, and edits the rollout in a published
 * manifest.json. An edit reads the manifest, changes it in memory, drops the old signature, signs
 * again when a key is given and only then replaces the file, so a failure in an earlier step
 * leaves the published file as it was. A hold lives in paused_percent beside the phases, which
 * lets pause and resume leave the phases alone.
 */
#include "publish_rollout.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "install/layout.hpp"
#include "platform/atomic_file.hpp"
#include "signing.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

// from_chars stops at the first character that is not a digit, so the end test is what refuses
// "24h". It takes no sign or leading space for an unsigned value, and a number too large for 32
// bits comes back as an error.
Result<std::uint32_t> read_count(std::string_view text, std::string_view what) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail(fmt::format("{} `{}` is not a whole number", what, text));
  return value;
}

Result<RolloutPhase> parse_phase(std::string_view text) {
  // Splits at the first colon: "24:25" gives 24 and 25, while "1:2:3" hands "2:3" to read_count,
  // which refuses it.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail(fmt::format("phase `{}` is not HOURS:PERCENT", text));
  RolloutPhase phase;
  DM_TRY_ASSIGN(phase.after_hours, read_count(text.substr(0, colon), "hours"));
  DM_TRY_ASSIGN(phase.percent, read_count(text.substr(colon + 1), "percent"));
  return phase;
}

Status change_rollout(Manifest& manifest, const RolloutEdit& edit, Timestamp now) {
  const char* verb = edit.change == RolloutChange::Pause ? "pause" : "resume";
  if (edit.change == RolloutChange::Phases) {
    // Saved first, because the assignment below replaces the whole rollout, its hold included.
    const std::optional<std::uint32_t> paused = manifest.rollout ? manifest.rollout->paused_percent : std::nullopt;
    manifest.rollout = edit.phases;
    manifest.rollout->paused_percent = paused;
    return {};
  }
  if (edit.change == RolloutChange::Halt) {
    // 0:100 is what a release without a rollout reaches, so a later --resume gives everyone it again.
    if (!manifest.rollout) manifest.rollout = Rollout{.phases = {{0, 100}}, .paused_percent = {}};
    manifest.rollout->paused_percent = 0;
    return {};
  }
  if (!manifest.rollout) return fail(fmt::format("{} has no rollout to {}", manifest.version, verb));
  // Stores the percent worked out for `now` as a fixed number; Resume clears it and leaves the
  // phases as they were.
  if (edit.change == RolloutChange::Pause)
    manifest.rollout->paused_percent = rollout_percent(*manifest.rollout, manifest.published_at, now);
  else
    manifest.rollout->paused_percent.reset();
  return {};
}

}  // namespace

Result<Rollout> parse_rollout_phases(std::string_view text) {
  Rollout rollout;
  auto parsed = [&]() -> Status {
    // `<=` lets an empty last piece through to parse_phase, which refuses it: "0:5," has size 4
    // and start becomes 4, so the trailing comma is an error, as is empty text. Without one, start
    // ends at size + 1 and the loop stops.
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      DM_TRY_ASSIGN(RolloutPhase phase, parse_phase(text.substr(start, comma - start)));
      rollout.phases.push_back(phase);
      start = comma + 1;
    }
    return check_rollout(rollout);
  }();
  if (!parsed) return fail(fmt::format("Invalid rollout `{}`", text), std::move(parsed.error()));
  return rollout;
}

// Writes the phases only; a paused percent does not appear in the text.
std::string rollout_phases_text(const Rollout& rollout) {
  std::string text;
  for (const RolloutPhase& phase : rollout.phases)
    text += fmt::format("{}{}:{}", text.empty() ? "" : ",", phase.after_hours, phase.percent);
  return text;
}

Result<Manifest> edit_rollout(const RolloutEdit& edit, Timestamp now) {
  DM_TRY_ASSIGN(std::optional<Manifest> read, read_local_manifest(edit.out_dir));
  const fs::path path = edit.out_dir / kManifestFileName;
  if (!read)
    return fail(fmt::format("No release is published in {}: {} does not exist", edit.out_dir.string(), path.string()));
  Manifest manifest = std::move(*read);
  // Refused before anything is changed.
  if (manifest.signature && !edit.signing_key)
    return fail(
        fmt::format("{} of {} is signed: give --signing-key to sign it again", kManifestFileName, manifest.version));
  DM_TRY(change_rollout(manifest, edit, now));
  // The old signature was made over the manifest before the change, so it must not be carried into
  // the new one.
  manifest.signature.reset();
  if (edit.signing_key) {
    if (Status signed_ok = sign_manifest(manifest, *edit.signing_key); !signed_ok)
      return tl::unexpected(std::move(signed_ok.error()).context("Failed to sign the manifest"));
  }
  DM_TRY(write_file_atomically(path, write_manifest(manifest)));
  return manifest;
}

}  // namespace dm::tools
