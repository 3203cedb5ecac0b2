/*
 * Builds the default install path for a channel, `prod` giving $HOME/Library/Application
 * Support/Duskmere/prod, with /tmp replacing an unset or non-UTF-8 HOME.
 */
#include "main/layout.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace dm {

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return "/tmp";
  return home;
}

std::filesystem::path default_install_dir(std::string_view channel) {
  return home_dir() / "Library" / "Application Support" / "Duskmere" / std::string(channel);
}

}  // namespace dm
