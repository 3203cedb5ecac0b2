// macOS: Launch Services starts the bundle through the system `open` tool.

#include "platform/launch.hpp"

#include "platform/process.hpp"

namespace dm::platform {

std::vector<std::string> open_bundle_command(const std::filesystem::path& bundle) { return macos_open_command(bundle); }

Status open_app_bundle(const std::filesystem::path& bundle) { return spawn_detached(open_bundle_command(bundle)); }

}  // namespace dm::platform
