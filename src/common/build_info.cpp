/*
 * Hands out settings that macros fix at compile time, so that callers depend on functions and not
 * on the macros.
 */
#include "common/build_info.hpp"

#include <cctype>

namespace dm::build {

std::string_view default_channel() { return DM_DEFAULT_CHANNEL; }
std::string_view build_version() { return DM_BUILD_VERSION; }
std::uint64_t build_number() { return DM_BUILD_NUMBER; }
std::string_view tool_type() { return DM_TOOL_TYPE; }

std::string tool_display_name() {
  std::string name(tool_type());
  // The cast matters because toupper is undefined for negative char values.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

std::string_view update_base_domain() { return DM_UPDATE_BASE_DOMAIN; }
std::string_view update_url_scheme() { return DM_UPDATE_URL_SCHEME; }

// The match is case-sensitive: "prod" gets the same empty view as an unknown channel.
std::string_view update_public_key(std::string_view upper_channel) {
  if (upper_channel == "INT") return DM_UPDATE_PUBLIC_KEY_INT;
  if (upper_channel == "GMT") return DM_UPDATE_PUBLIC_KEY_GMT;
  if (upper_channel == "PTR") return DM_UPDATE_PUBLIC_KEY_PTR;
  if (upper_channel == "PROD") return DM_UPDATE_PUBLIC_KEY_PROD;
  return {};
}

}  // namespace dm::build
