#pragma once
// The command-line check and update flows.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "download/http.hpp"
#include "install/state_store.hpp"
#include "main/output_format.hpp"
#include "manifest/manifest.hpp"
#include "update/update_steps.hpp"

namespace dm {

// What the shared steps report to the command line: log lines under its target, and unless the
// output is JSON a progress line "{label}: {percent}%" redrawn in place.
StepReporter command_line_reporter(std::string_view label, OutputFormat format);

// Exit status 0 when an update is available (another version, or the installed one's apply was cut
// short), 1 when not (also when the published release is held back); an error otherwise.
Result<int> run_check(std::string_view channel, const std::filesystem::path& install_dir, const UpdateState& state,
                      const HttpOptions& http, OutputFormat format);

struct UpdateRunOptions {
  bool launch_client = true;  // cleared by --no-launch
  OutputFormat format = OutputFormat::Text;
  bool force = false;  // install the published release even when this installation was rolled back from it
};
Status run_update(std::string_view channel, const std::filesystem::path& install_dir, StateStore& store,
                  const HttpOptions& http, const UpdateRunOptions& options);

}  // namespace dm
