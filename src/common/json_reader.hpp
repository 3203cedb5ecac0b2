#pragma once
// A strict pull reader for the JSON files this program owns (update state, manifests), plus the
// few writing helpers their fixed layouts need. Strict means RFC 8259 and nothing more: no comments,
// no trailing commas, no leading zeros, UTF-8 strings only, nothing after the document.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dm::json {

// Containers nested deeper than this are rejected, so hostile input cannot exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Opens the object that must come next; anything else is a type error naming `expected`
  // ("struct Manifest").
  Status begin_object(std::string_view expected);
  // The next key of the innermost open object, or nullopt once its closing brace is consumed.
  Result<std::optional<std::string>> next_key();
  Status begin_array(std::string_view expected);
  // True when another element of the innermost open array follows; false once `]` is consumed.
  Result<bool> next_element();

  Result<std::string> read_string();
  Result<bool> read_bool();
  // A plain integer from 0 to `max`: a sign, fraction or exponent is an error naming `expected` ("u64").
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  // Consumes a `null` when one comes next.
  bool skip_null();
  // Skips one value of any kind, checking its syntax.
  Status skip_value();
  // Succeeds when only white space is left.
  Status finish();

  // Offset of the next value, for errors about a value that read fine as JSON.
  std::size_t value_offset();
  // `message` with " at line L column C" for the byte at `offset`.
  Error error_at(std::size_t offset, std::string_view message) const;

 private:
  Error error(std::string_view message) const { return error_at(pos_, message); }
  Error eof_error() const;
  Error type_error(std::string_view expected);
  void skip_space();
  Status expect_literal(std::string_view word);
  Status push_container();
  Result<std::string_view> scan_number();
  Result<char32_t> read_hex4();
  Status read_escape(std::string& out);
  Status skip_container(char open);

  std::string_view text_;
  std::size_t pos_ = 0;
  // One flag per open container: true until its first member has been read.
  std::vector<bool> first_;
};

// `text` as a JSON string literal: quotes, backslash and control characters escaped, everything
// else copied. Invalid UTF-8 is replaced by U+FFFD so the output is always valid JSON.
void append_quoted(std::string& out, std::string_view text);

// The records read with it (state, manifests, download sidecars) are small; a file past this is
// not one of them, and reading it whole (a link to /dev/zero) would exhaust memory.
inline constexpr std::size_t kMaxRecordFileSize = 16 * 1024 * 1024;

// The whole file as text; an error when it is not a regular file (never blocks on a FIFO), cannot
// be read, is larger than kMaxRecordFileSize or is not valid UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace dm::json
