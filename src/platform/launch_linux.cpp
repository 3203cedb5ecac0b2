// Linux has no tool that opens an application bundle (the `open` on PATH is an unrelated program),
// so the bundle's own executable is started directly.

#include "platform/launch.hpp"

#include "platform/process.hpp"

namespace dm::platform {

std::vector<std::string> open_bundle_command(const std::filesystem::path& bundle) {
  return bundle_executable_command(bundle);
}

Status open_app_bundle(const std::filesystem::path& bundle) { return spawn_detached(open_bundle_command(bundle)); }

}  // namespace dm::platform
