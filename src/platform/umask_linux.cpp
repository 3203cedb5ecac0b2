#include <fstream>
#include <string>

#include "platform/umask.hpp"

namespace dm::platform {

// The kernel shows the mask read-only in /proc, without the race of setting it.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return umask_by_setting();
}

}  // namespace dm::platform
