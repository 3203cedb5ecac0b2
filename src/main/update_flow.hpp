#pragma once
// The command-line check and update flows.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "download/http.hpp"
#include "install/state_store.hpp"
#include "main/output_format.hpp"
#include "manifest/channels.hpp"
#include "manifest/manifest.hpp"
#include "update/update_steps.hpp"

namespace dm {

// What the shared steps report to the command line: log lines under its target, and unless the
// output is JSON a progress line "{label}: {percent}%" redrawn in place.
StepReporter command_line_reporter(std::string_view label, OutputFormat format);

// Exit status 0 when an update is available (another version, or the installed one's apply was cut
// short), 1 when not (also when the published release is held back); an error otherwise.
struct CheckOptions {
  OutputFormat format = OutputFormat::Text;
  bool ignore_rollout = false;  // say an update is available even where its rollout has not come yet
  // The run holds the lock: a missing identity may be made and saved (else one is used unsaved).
  bool may_save_identity = false;
};
Result<int> run_check(std::string_view channel, const std::filesystem::path& install_dir, const UpdateState& state,
                      const HttpOptions& http, const CheckOptions& options);

struct UpdateRunOptions {
  bool launch_client = true;  // cleared by --no-launch
  bool holds_lock = false;    // the run holds the install directory's lock
  OutputFormat format = OutputFormat::Text;
  bool force = false;           // install the published release even when this installation was rolled back from it
  bool ignore_rollout = false;  // install the published release whatever its rollout says
};
// How an update run that starts the client ended without an error of its own.
struct UpdateOutcome {
  // The error of an update that failed before it changed anything, after which the installed
  // client was started (may_start_after_failure); nullopt when the update itself went well.
  std::optional<Error> failed;
};
// The published manifest must pass the signature and replay checks `keys` set for `channel`.
// With launch_client the client starts after the update; when the update fails and the installed
// client may still start, an ERROR line "Update failed: ..." and a WARN line say so, the client
// starts and the outcome holds the error. Any other failure is returned and starts nothing.
Result<UpdateOutcome> run_update(std::string_view channel, const std::filesystem::path& install_dir, StateStore& store,
                                 const HttpOptions& http, const SigningKeys& keys, const UpdateRunOptions& options);

}  // namespace dm
