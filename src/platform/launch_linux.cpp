// Linux has no tool that opens an application bundle (the `open` on PATH is an unrelated program),
// so the bundle's own executable is started directly.

#include "platform/launch.hpp"

namespace dm::platform {

std::vector<std::string> open_bundle_command(const std::filesystem::path& bundle, std::string_view executable) {
  return bundle_executable_command(bundle, executable);
}

}  // namespace dm::platform
