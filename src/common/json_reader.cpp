/*
 * Reads JSON on demand from one text and renders values back to JSON. A cursor, pos_, only moves
 * forward past what has been accepted, apart from one step back on a bad escape, and first_ holds
 * one flag per open container, telling whether a comma is due. A caller opens a container, asks
 * for the next key or element until told there is none, and reads or skips exactly one value in
 * between; finish comes after the outermost value. Errors are returned with a line and column, and
 * the cursor may by then stand inside the rejected value, so reading is not resumed after one.
 */
#include "common/json_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "common/regular_file.hpp"
#include "common/utf8.hpp"

namespace dm::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a token that scan_number accepted. The spelling decides, not the value: `1.0` and `1e2`
// count as floating point although both are whole.
bool is_integer_token(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

Error Reader::error_at(std::size_t offset, std::string_view message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{fmt::format("{} at line {} column {}", message, line, offset - line_start + 1), {}};
}

Error Reader::eof_error() const { return error("EOF while parsing a value"); }

void Reader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

std::size_t Reader::value_offset() {
  skip_space();
  return pos_;
}

// Called with pos_ on the opening bracket, which it steps over. Checking the depth before adding
// the flag lets kMaxDepth containers be open at once and refuses the next. This also bounds the
// recursion between skip_value and skip_container, so deeply nested input ends in an error instead
// of exhausting the stack.
Status Reader::push_container() {
  if (first_.size() >= kMaxDepth) return tl::unexpected(error("recursion limit exceeded"));
  first_.push_back(true);
  ++pos_;
  return {};
}

// Describes the value that came instead of the expected one, as the error text shows it.
Error Reader::type_error(std::string_view expected) {
  skip_space();
  // Reading the found value below moves pos_, so its start is kept for the final message. Asking
  // for a string at `12` reports "invalid type: integer `12`, expected a string", located at the
  // 1.
  const std::size_t start = pos_;
  if (pos_ >= text_.size()) return eof_error();
  std::string found;
  switch (text_[pos_]) {
    case '{':
      found = "map";
      break;
    case '[':
      found = "sequence";
      break;
    case 'n':
      found = "null";
      break;
    case 't':
      found = "boolean `true`";
      break;
    case 'f':
      found = "boolean `false`";
      break;
    case '"': {
      // read_string calls back into type_error only when no quote is next, and here one is, so the
      // two cannot call each other endlessly. If the string itself is malformed, that error is
      // reported instead of the type mismatch.
      auto text = read_string();
      if (!text) return text.error();
      found = "string ";
      append_quoted(found, *text);
      break;
    }
    default: {
      if (text_[pos_] != '-' && !is_digit(text_[pos_])) return error("expected value");
      auto token = scan_number();
      if (!token) return token.error();
      found = fmt::format("{} `{}`", is_integer_token(*token) ? "integer" : "floating point", *token);
    }
  }
  return error_at(start, fmt::format("invalid type: {}, expected {}", found, expected));
}

// Stops at the first differing character, so the error points there. What follows the word is not
// examined: in `truex` the x is left for the next call, where next_key, next_element and finish
// all refuse it.
Status Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) return tl::unexpected(eof_error());
    if (text_[pos_] != c) return tl::unexpected(error("expected ident"));
    ++pos_;
  }
  return {};
}

Status Reader::begin_object(std::string_view expected) {
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == '{') return push_container();
  return tl::unexpected(type_error(expected));
}

Status Reader::begin_array(std::string_view expected) {
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == '[') return push_container();
  return tl::unexpected(type_error(expected));
}

// Needs an open object, since it looks at the last flag of first_. With a key it leaves pos_ just
// after the colon, so the caller must consume one value before calling again; an empty optional
// means the closing brace has been consumed.
Result<std::optional<std::string>> Reader::next_key() {
  skip_space();
  if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] == '}') {
    ++pos_;
    // Uncovers the flag of the enclosing container, which was already cleared before this nested
    // value began.
    first_.pop_back();
    return std::optional<std::string>{};
  }
  // Only a member after the first is preceded by a comma. A brace straight after that comma is
  // refused here, because the check for the closing brace above has already been passed.
  if (!first_.back()) {
    if (text_[pos_] != ',') return tl::unexpected(error("expected `,` or `}`"));
    ++pos_;
    skip_space();
    if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing an object"));
    if (text_[pos_] == '}') return tl::unexpected(error("trailing comma"));
  }
  if (text_[pos_] != '"') return tl::unexpected(error("key must be a string"));
  DM_TRY_ASSIGN(std::string key, read_string());
  skip_space();
  if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return tl::unexpected(error("expected `:`"));
  ++pos_;
  first_.back() = false;
  return std::optional<std::string>(std::move(key));
}

// Consumes the separator but not the element: true means that the caller must now read or skip one
// value, false that the closing bracket has been consumed.
Result<bool> Reader::next_element() {
  skip_space();
  if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') return tl::unexpected(error("expected `,` or `]`"));
    ++pos_;
    skip_space();
    // If the text ends after the comma, this still returns true, and the read of the element then
    // reports the end of input.
    if (pos_ < text_.size() && text_[pos_] == ']') return tl::unexpected(error("trailing comma"));
  }
  first_.back() = false;
  return true;
}

// Builds the value from the most significant digit down: `00e9` gives 0xE9. Four digits cannot
// exceed 0xFFFF, which is why characters above that need the surrogate pairs handled in
// read_escape.
Result<char32_t> Reader::read_hex4() {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing a string"));
    const int digit = hex_value(text_[pos_]);
    if (digit < 0) return tl::unexpected(error("invalid escape"));
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// Called with pos_ on the character after the backslash.
Status Reader::read_escape(std::string& out) {
  if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing a string"));
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      // Steps back so that the error names the offending character and not the one after it.
      --pos_;
      return tl::unexpected(error("invalid escape"));
  }
  DM_TRY_ASSIGN(const char32_t high, read_hex4());
  // The second half of a pair is tested first; after that, whatever lies outside D800 to DBFF is a
  // complete character of its own.
  if (high >= 0xDC00 && high <= 0xDFFF) return tl::unexpected(error("lone trailing surrogate in hex escape"));
  if (high < 0xD800 || high > 0xDBFF) {
    append_utf8(high, out);
    return {};
  }
  if (text_.substr(pos_, 2) != "\\u") return tl::unexpected(error("lone leading surrogate in hex escape"));
  pos_ += 2;
  DM_TRY_ASSIGN(const char32_t low, read_hex4());
  if (low < 0xDC00 || low > 0xDFFF) return tl::unexpected(error("lone leading surrogate in hex escape"));
  // Each half carries ten bits. For D83D DE00, 0x3D shifted left by ten is 0xF400 and the low half
  // adds 0x200, so with 0x10000 the result is 0x1F600.
  append_utf8(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00), out);
  return {};
}

Result<std::string> Reader::read_string() {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '"') return tl::unexpected(type_error("a string"));
  // Keeps the offset of the opening quote for the UTF-8 error, which is found only once the whole
  // string has been read.
  const std::size_t start = pos_++;
  std::string out;
  for (;;) {
    // A run of plain characters is copied at once: a string without escapes (a path) takes one
    // allocation of its own size, not one grown character by character to twice that.
    std::size_t end = pos_;
    // The cast matters where char is signed: bytes of 0x80 and above would otherwise compare as
    // negative and end the run as if they were control characters.
    while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
           static_cast<unsigned char>(text_[end]) >= 0x20)
      ++end;
    out.append(text_.substr(pos_, end - pos_));
    pos_ = end;
    if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) < 0x20) {
      return tl::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Only a backslash can be left here, since the quote and the control characters have been
    // dealt with.
    ++pos_;
    DM_TRY(read_escape(out));
  }
  ++pos_;
  // Escapes always add whole sequences, so checking the result checks the raw bytes too.
  if (!is_valid_utf8(out)) return tl::unexpected(error_at(start, "invalid UTF-8 in string"));
  return out;
}

Result<bool> Reader::read_bool() {
  skip_space();
  // The NUL stands in for the end of the text; it matches neither letter, so type_error goes on to
  // report the end of input.
  const char c = pos_ < text_.size() ? text_[pos_] : '\0';
  if (c != 't' && c != 'f') return tl::unexpected(type_error("a boolean"));
  DM_TRY(expect_literal(c == 't' ? "true" : "false"));
  return c == 't';
}

// When it returns false, only white space has been passed, so the caller can go on to read the
// value as another type.
bool Reader::skip_null() {
  skip_space();
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

// Grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
Result<std::string_view> Reader::scan_number() {
  const std::size_t start = pos_;
  // Returns how many digits it passed, so each part of the number can insist on at least one.
  const auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  const std::size_t int_start = pos_;
  const std::size_t int_digits = digits();
  if (int_digits == 0) return tl::unexpected(error("invalid number"));
  // `0` and `-0` pass, but `007` has three digits with a leading zero and is refused at that zero.
  if (int_digits > 1 && text_[int_start] == '0') return tl::unexpected(error_at(int_start, "invalid number"));
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return tl::unexpected(error("invalid number"));
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return tl::unexpected(error("invalid number"));
  }
  return text_.substr(start, pos_ - start);
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  skip_space();
  const std::size_t start = pos_;
  if (pos_ >= text_.size() || (text_[pos_] != '-' && !is_digit(text_[pos_]))) {
    return tl::unexpected(type_error(expected));
  }
  DM_TRY_ASSIGN(const std::string_view token, scan_number());
  if (!is_integer_token(token)) {
    return tl::unexpected(
        error_at(start, fmt::format("invalid type: floating point `{}`, expected {}", token, expected)));
  }
  const auto out_of_range = [&] {
    return tl::unexpected(error_at(start, fmt::format("invalid value: integer `{}`, expected {}", token, expected)));
  };
  // The sign alone decides, so `-0` is refused as well.
  if (token.front() == '-') return out_of_range();
  std::uint64_t value = 0;
  for (char c : token) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit <= max without computing a number that could overflow. With max
    // 255, `256` fails at the 6, since 25 > (255 - 6) / 10 = 24, while `255` passes, since 25 is
    // not above (255 - 5) / 10 = 25. The first test keeps max - digit from wrapping when max is a
    // single digit.
    if (digit > max || value > (max - digit) / 10) return out_of_range();
    value = value * 10 + digit;
  }
  return value;
}

// Called with pos_ on `open`. It drives the same next_key and next_element calls as a real reader,
// so separators and brackets are checked in ignored values too.
Status Reader::skip_container(char open) {
  DM_TRY(push_container());
  for (;;) {
    if (open == '{') {
      DM_TRY_ASSIGN(const std::optional<std::string> key, next_key());
      if (!key) return {};
    } else {
      DM_TRY_ASSIGN(const bool more, next_element());
      if (!more) return {};
    }
    DM_TRY(skip_value());
  }
}

// Skipping is still parsing: strings are decoded and checked for UTF-8 and numbers must fit the
// grammar, so a malformed value fails even where its content is not wanted.
Status Reader::skip_value() {
  skip_space();
  if (pos_ >= text_.size()) return tl::unexpected(eof_error());
  switch (text_[pos_]) {
    case '{':
    case '[':
      return skip_container(text_[pos_]);
    case '"':
      // The map drops the decoded text but keeps any error, turning the result into a Status.
      return read_string().map([](const std::string&) {});
    case 't':
      return expect_literal("true");
    case 'f':
      return expect_literal("false");
    case 'n':
      return expect_literal("null");
    default: {
      if (text_[pos_] != '-' && !is_digit(text_[pos_])) return tl::unexpected(error("expected value"));
      return scan_number().map([](std::string_view) {});
    }
  }
}

Status Reader::finish() {
  skip_space();
  if (pos_ < text_.size()) return tl::unexpected(error("trailing characters"));
  return {};
}

// Appends to `out` without clearing it. Invalid UTF-8 is converted first, so the quoted text can
// differ from the bytes given.
void append_quoted(std::string& out, std::string_view text) {
  const std::string safe = is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
  out += '"';
  for (char c : safe) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

namespace {

std::string indent(std::size_t depth) { return std::string(2 * depth, ' '); }

}  // namespace

// The second half of each member is JSON text already rendered, and a nested value must have been
// rendered with depth + 1 for its closing bracket to line up. Keys are written without escaping,
// so they must not need any. At depth 1, members are indented four spaces and the closing brace
// two.
std::string render_object(const Members& members, std::size_t depth) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += fmt::format("{}\"{}\": {}", indent(depth + 1), members[i].first, members[i].second);
  }
  return out + "\n" + indent(depth) + "}";
}

std::string render_array(const std::vector<std::string>& items, std::size_t depth) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += indent(depth + 1) + items[i];
  }
  return out + "\n" + indent(depth) + "]";
}

// Returns one flag per entry of `keys`, in the same order, so the caller can tell which fields
// were absent. read_field receives the index of the key and must consume exactly its value.
Result<std::vector<bool>> read_members(Reader& reader, std::string_view name, const std::vector<std::string_view>& keys,
                                       bool unknown_keys_unique, const std::function<Status(std::size_t)>& read_field) {
  DM_TRY(reader.begin_object(name));
  std::vector<bool> seen(keys.size());
  std::set<std::string, std::less<>> unknown;
  for (;;) {
    DM_TRY_ASSIGN(const std::optional<std::string> key, reader.next_key());
    if (!key) return seen;
    // A key that is not listed makes find return the end, so its index equals keys.size().
    const auto index = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), *key) - keys.begin());
    const bool known = index < keys.size();
    const bool repeated = known ? seen[index] : unknown_keys_unique && !unknown.insert(*key).second;
    if (repeated) return fail(fmt::format("duplicate field `{}`", *key));
    if (known) seen[index] = true;
    DM_TRY(known ? read_field(index) : reader.skip_value());
  }
}

// read_element must consume exactly one element; otherwise next_element would look for the comma
// in the wrong place.
Status read_elements(Reader& reader, const std::function<Status()>& read_element) {
  DM_TRY(reader.begin_array("a sequence"));
  for (;;) {
    DM_TRY_ASSIGN(const bool more, reader.next_element());
    if (!more) return {};
    DM_TRY(read_element());
  }
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  // kMaxRecordFileSize is passed along as the limit for the read.
  DM_TRY_ASSIGN(const std::string text, read_regular_file(path, kMaxRecordFileSize));
  if (!is_valid_utf8(text)) return fail(fmt::format("Cannot read {}: not valid UTF-8 text", path.string()));
  return text;
}

}  // namespace dm::json
