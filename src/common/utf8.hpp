#pragma once
// UTF-8 text and file names: validity, lossy decoding, case mapping, and the folded form macOS compares names in.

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
// The form in which the file systems of macOS compare a name: the code points HFS+ ignores
// (U+200C-200F, U+202A-202E, U+206A-206F, U+FEFF) dropped and every letter case-folded, including
// the letters that fold onto ASCII ones or into several ("\u017Ftaging" and ".\u200CStaging" both
// give ".staging"). Invalid byte sequences are kept as they are.
std::string fold_file_name(std::string_view name);

}  // namespace dm
