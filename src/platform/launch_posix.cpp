// The commands that start a bundle, and starting one: the same on every POSIX system but for
// the command itself, which each OS file chooses.

#include "platform/launch.hpp"

#include "platform/process.hpp"

namespace dm::platform {

std::vector<std::string> macos_open_command(const std::filesystem::path& bundle) {
  return {"open", "-a", bundle.string()};
}

std::vector<std::string> bundle_executable_command(const std::filesystem::path& bundle, std::string_view executable) {
  return {(bundle / "Contents" / "MacOS" / executable).string()};
}

Status open_app_bundle(const std::filesystem::path& bundle, std::string_view executable) {
  return spawn_detached(open_bundle_command(bundle, executable));
}

}  // namespace dm::platform
