/*
 * Builds argument vectors only; nothing is started and the bundle's existence is not checked.
 */
#include "install/layout.hpp"
#include "platform/launch.hpp"

namespace dm::platform {

std::vector<std::string> macos_open_command(const std::filesystem::path& bundle) {
  return {"open", "-a", bundle.string()};
}

std::vector<std::string> bundle_executable_command(const std::filesystem::path& bundle) {
  // For /a/B.app: /a/B.app/Contents/MacOS/ plus kClientBinaryName, as the single argument.
  return {(bundle / "Contents" / "MacOS" / kClientBinaryName).string()};
}

}  // namespace dm::platform
