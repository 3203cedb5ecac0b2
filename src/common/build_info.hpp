#pragma once
// Settings fixed when the updater is built. They live in one translation unit so that a variant
// of the binary (plain http, a test domain) relinks the same library with another copy of it.

#include <cstdint>
#include <string>
#include <string_view>

namespace dm::build {

inline constexpr std::string_view kPackageVersion = "0.1.0";
inline constexpr std::string_view kProgramName = "dm-updater";

std::string_view default_channel();
std::string_view build_version();  // 8 hexadecimal digits of the commit
std::uint64_t build_number();
std::string_view tool_type();     // "player"
std::string tool_display_name();  // "Player"
std::string_view update_base_domain();
std::string_view update_url_scheme();  // "https"; "http" only in development/test variants
// The signing key configured for a channel ("INT", "GMT", "PTR", "PROD"); empty = placeholder.
std::string_view update_public_key(std::string_view upper_channel);

}  // namespace dm::build
