/*
 * Checks, repairs and case-maps UTF-8 text one code point at a time. decode is the one place that
 * judges whether bytes are valid; the loops over it rely on it always advancing, so they end on
 * broken input too. Upper-casing and file name folding share map_code_points, the table of letters
 * that become several, and a C library locale that is looked up once. The ASCII helpers work on
 * single bytes and need neither decoding nor a locale.
 */
#include "common/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>

namespace dm {
namespace {

// Decodes one code point at `pos`, advancing it; nullopt on an invalid sequence (pos moves by 1).
std::optional<char32_t> decode(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte gives the length and the top bits; `min` is the smallest value that needs this
    // length. E2 82 AC starts with 0x2, then becomes 0x82 and finally 0x20AC.
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is invalid; checking first keeps the loop below from
  // indexing past the view.
  if (pos + len > s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      // Skipping only the lead lets a good character behind it survive: E2 41 is one invalid byte
      // followed by 'A'.
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below its minimum 0x80), values past the end of
  // Unicode, and the surrogates, which UTF-8 may not encode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

}  // namespace

// The value is not checked: a surrogate or anything above 0x10FFFF would yield bytes that decode
// refuses.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!decode(text, pos)) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    if (auto cp = decode(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      // One replacement for each invalid byte, not for each broken sequence: a lone E2 82 gives
      // two, so two bytes grow to six.
      append_utf8(0xFFFD, out);
    }
  }
  return out;
}

namespace {

// Letters whose upper case is more than one character; towupper only maps one to one.
std::string_view special_upper(char32_t cp) {
  switch (cp) {
    case U'\u00DF':
      return "SS";
    case U'\u0149':
      return "\u02BCN";
    case U'\uFB00':
      return "FF";
    case U'\uFB01':
      return "FI";
    case U'\uFB02':
      return "FL";
    case U'\uFB03':
      return "FFI";
    case U'\uFB04':
      return "FFL";
    case U'\uFB05':
    case U'\uFB06':
      return "ST";
    default:
      return {};
  }
}

// Tries the names in order and keeps the first locale that opens for the life of the process,
// independent of what setlocale has set. When none exists the result is null, and callers must
// then leave letters that need the locale unchanged.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return locale;
}

// `text` with each code point replaced by what `map(code_point, its_bytes, out)` appends for it;
// invalid byte sequences are kept as they are.
template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto cp = decode(text, pos);
    const std::string_view raw = text.substr(start, pos - start);
    if (cp) {
      map(*cp, raw, out);
    } else {
      out += raw;
    }
  }
  return out;
}

}  // namespace

std::string to_upper_unicode(std::string_view text) {
  const locale_t locale = utf8_locale();
  return map_code_points(text, [&](char32_t cp, std::string_view raw, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
    } else if (const std::string_view special = special_upper(cp); !special.empty()) {
      out += special;
    } else if (locale == nullptr) {
      out += raw;
    } else {
      append_utf8(static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale)), out);
    }
  });
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A-Z, including those of multi-byte characters, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

namespace {

bool ignored_by_hfs(char32_t cp) {
  return (cp >= 0x200C && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x206A && cp <= 0x206F) ||
         cp == 0xFEFF;
}

// Simple case folding: lower case of the upper case. Long s and the Kelvin sign are named so the
// letters that fold onto ASCII do so whatever locale the C library has.
char32_t fold_letter(char32_t cp, locale_t locale) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  if (cp == U'\u017F') return U's';
  if (cp == U'\u212A') return U'k';
  if (locale == nullptr) return cp;
  // Going through upper case joins letters that share one: final sigma U+03C2 and sigma U+03C3
  // both become U+03A3, then U+03C3. Lower-casing alone would keep them apart.
  return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(cp), locale), locale));
}

}  // namespace

std::string fold_file_name(std::string_view name) {
  const locale_t locale = utf8_locale();
  return map_code_points(name, [&](char32_t cp, std::string_view, std::string& out) {
    // Appending nothing drops the code point from the result.
    if (ignored_by_hfs(cp)) return;
    const char32_t folded = fold_letter(cp, locale);
    // Looked up after folding so that capital sharp s U+1E9E, once lowered to U+00DF, is found
    // too. The table holds upper case, hence the lowering: U+00DF gives "SS", then "ss", the same
    // as a name spelled with "SS".
    if (const std::string_view several = special_upper(folded); !several.empty()) {
      out += to_lower_ascii(several);
    } else {
      append_utf8(folded, out);
    }
  });
}

}  // namespace dm
