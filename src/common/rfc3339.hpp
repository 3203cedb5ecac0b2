#pragma once
// Instants in UTC, and their RFC 3339 text.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dm {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "Z"; the fraction only when non-zero, with 3, 6 or 9 digits.
std::string format_rfc3339(Timestamp t);
// Any RFC 3339 timestamp with any offset, converted to UTC: "T", "t" or a space between date and
// time, "Z"/"z" or +HH:MM/-HH:MM, a fraction of any length (digits past nanoseconds dropped), second
// 60 as the next second. Instants outside what the nanosecond clock holds (about 1677 to 2262) fail.
Result<Timestamp> parse_rfc3339(std::string_view text);
// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff] UTC", for the status text.
std::string format_display_time(Timestamp t);

}  // namespace dm
