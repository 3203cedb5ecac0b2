#pragma once

#include <string>
#include <string_view>

namespace dm {

bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 encoding of one code point.
void append_utf8(char32_t code_point, std::string& out);
// Invalid byte sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
// Upper-cases every letter (Unicode simple case mapping where the C library knows it).
std::string to_upper_unicode(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view text);

}  // namespace dm
