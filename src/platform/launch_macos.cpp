// macOS: Launch Services starts the bundle through the system `open` tool.

#include "platform/launch.hpp"

namespace dm::platform {

// Launch Services finds the executable from the bundle itself.
std::vector<std::string> open_bundle_command(const std::filesystem::path& bundle, std::string_view /*executable*/) {
  return macos_open_command(bundle);
}

}  // namespace dm::platform
