#pragma once
// A strict pull reader for the JSON files this program owns (update state, manifests), and the
// record formats that read and write them: one table of fields per record drives both directions,
// so a key is spelled, ordered and checked in one place. Strict means RFC 8259 and nothing more:
// no comments, no trailing commas, no leading zeros, UTF-8 strings only, nothing after the document.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// `text` as a JSON string literal (append_quoted).
std::string quote(std::string_view text);

// --- Writing: two spaces of indent per level, one member or element per line ------------------

using Members = std::vector<std::pair<std::string_view, std::string>>;  // key, value already rendered
// An object at nesting `depth` (0 for the document), no final line break.
std::string render_object(const Members& members, std::size_t depth);
// An array at nesting `depth` whose `items` were rendered for depth + 1; "[]" when empty.
std::string render_array(const std::vector<std::string>& items, std::size_t depth);

// --- Records ---------------------------------------------------------------------------------

enum class Presence {
  Required,  // reading fails with "missing field `{}`" without the key
  Optional,  // the key may be left out; an empty list is then not written either
};

template <typename Record>
struct Field {
  std::string_view key;
  Presence presence = Presence::Optional;
  // Reads the value that follows the key into the record.
  std::function<Status(Reader&, Record&)> read;
  // The value rendered for nesting `depth`, or nullopt to leave the key out.
  std::function<std::optional<std::string>(const Record&, std::size_t depth)> write;
};

template <typename Record>
struct RecordFormat {
  std::string_view name;              // names the record in type errors: "struct Manifest"
  std::vector<Field<Record>> fields;  // in the order they are written
  // Unknown keys are skipped; with this set, one occurring twice is a duplicate like a known one.
  bool unknown_keys_unique = false;
};

// The members of the object that must come next: the value of the key keys[i] goes to
// read_field(i), other keys are skipped. "duplicate field `{}`" for a known key seen twice (any
// key, with `unknown_keys_unique`). Returns which of `keys` occurred.
Result<std::vector<bool>> read_members(Reader& reader, std::string_view name, const std::vector<std::string_view>& keys,
                                       bool unknown_keys_unique, const std::function<Status(std::size_t)>& read_field);
// The array that must come next, each element read by `read_element`.
Status read_elements(Reader& reader, const std::function<Status()>& read_element);

// Reads one object of the format into `record`, whose fields start at their defaults; the first
// required key missing (in table order) is "missing field `{}`". The reader is left after the
// object, so a document's caller still calls finish().
template <typename Record>
Status read_record(Reader& reader, const RecordFormat<Record>& format, Record& record) {
  std::vector<std::string_view> keys;
  for (const auto& field : format.fields) keys.push_back(field.key);
  DM_TRY_ASSIGN(const std::vector<bool> seen,
                read_members(reader, format.name, keys, format.unknown_keys_unique,
                             [&](std::size_t i) { return format.fields[i].read(reader, record); }));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (format.fields[i].presence == Presence::Required && !seen[i])
      return fail("missing field `" + std::string(keys[i]) + "`");
  }
  return {};
}

// A whole document holding one record, with nothing after it.
template <typename Record>
Result<Record> read_document(std::string_view text, const RecordFormat<Record>& format) {
  Reader reader(text);
  Record record{};
  DM_TRY(read_record(reader, format, record));
  DM_TRY(reader.finish());
  return record;
}

// The record as an object at nesting `depth`, fields in table order.
template <typename Record>
std::string write_record(const RecordFormat<Record>& format, const Record& record, std::size_t depth = 0) {
  Members members;
  for (const auto& field : format.fields) {
    if (auto value = field.write(record, depth + 1)) members.emplace_back(field.key, std::move(*value));
  }
  return render_object(members, depth);
}

// Field builders for the member types the records hold. A null reads as an absent optional, and
// an absent optional is not written.

template <typename Record>
Field<Record> text(std::string_view key, std::string Record::*member, Presence presence = Presence::Required) {
  return {key, presence,
          [member](Reader& r, Record& rec) {
            return r.read_string().map([&](std::string v) { rec.*member = std::move(v); });
          },
          [member](const Record& rec, std::size_t) { return std::optional<std::string>(quote(rec.*member)); }};
}

template <typename Record>
Field<Record> optional_text(std::string_view key, std::optional<std::string> Record::*member) {
  return {key, Presence::Optional,
          [member](Reader& r, Record& rec) -> Status {
            if (r.skip_null()) return {};
            return r.read_string().map([&](std::string v) { rec.*member = std::move(v); });
          },
          [member](const Record& rec, std::size_t) {
            return (rec.*member).has_value() ? std::optional<std::string>(quote(*(rec.*member))) : std::nullopt;
          }};
}

template <typename Record>
Field<Record> flag(std::string_view key, bool Record::*member, Presence presence = Presence::Required) {
  return {
      key, presence, [member](Reader& r, Record& rec) { return r.read_bool().map([&](bool v) { rec.*member = v; }); },
      [member](const Record& rec, std::size_t) { return std::optional<std::string>(rec.*member ? "true" : "false"); }};
}

// Unsigned integers: any sign, fraction or exponent, or a value past the type's range is an error
// naming the type ("u32", "u64").
template <typename T>
Result<T> read_number(Reader& reader) {
  static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
  return reader.read_unsigned(std::numeric_limits<T>::max(), sizeof(T) == 4 ? "u32" : "u64").map([](std::uint64_t v) {
    return static_cast<T>(v);
  });
}

template <typename Record, typename T>
Field<Record> number(std::string_view key, T Record::*member, Presence presence = Presence::Required) {
  return {key, presence,
          [member](Reader& r, Record& rec) { return read_number<T>(r).map([&](T v) { rec.*member = v; }); },
          [member](const Record& rec, std::size_t) { return std::optional<std::string>(std::to_string(rec.*member)); }};
}

template <typename Record, typename T>
Field<Record> optional_number(std::string_view key, std::optional<T> Record::*member) {
  return {key, Presence::Optional,
          [member](Reader& r, Record& rec) -> Status {
            if (r.skip_null()) return {};
            return read_number<T>(r).map([&](T v) { rec.*member = v; });
          },
          [member](const Record& rec, std::size_t) {
            return (rec.*member).has_value() ? std::optional<std::string>(std::to_string(*(rec.*member)))
                                             : std::nullopt;
          }};
}

// A value written as text in its own notation (an enumeration, a timestamp). A text `parse`
// refuses is an error at the value's position with parse's message.
template <typename T>
using ParseText = std::function<Result<T>(std::string_view)>;
template <typename T>
using FormatText = std::function<std::string(const T&)>;

template <typename T>
Result<T> read_coded(Reader& reader, const ParseText<T>& parse) {
  const std::size_t offset = reader.value_offset();
  DM_TRY_ASSIGN(const std::string text, reader.read_string());
  auto value = parse(text);
  if (!value) return tl::unexpected(reader.error_at(offset, value.error().message));
  return value;
}

template <typename Record, typename T>
Field<Record> coded(std::string_view key, T Record::*member, ParseText<T> parse, FormatText<T> format,
                    Presence presence = Presence::Required) {
  return {key, presence,
          [member, parse](Reader& r, Record& rec) {
            return read_coded(r, parse).map([&](T v) { rec.*member = std::move(v); });
          },
          [member, format](const Record& rec, std::size_t) {
            return std::optional<std::string>(quote(format(rec.*member)));
          }};
}

template <typename Record, typename T>
Field<Record> optional_coded(std::string_view key, std::optional<T> Record::*member, ParseText<T> parse,
                             FormatText<T> format) {
  return {key, Presence::Optional,
          [member, parse](Reader& r, Record& rec) -> Status {
            if (r.skip_null()) return {};
            return read_coded(r, parse).map([&](T v) { rec.*member = std::move(v); });
          },
          [member, format](const Record& rec, std::size_t) {
            return (rec.*member).has_value() ? std::optional<std::string>(quote(format(*(rec.*member)))) : std::nullopt;
          }};
}

// A list of records ("a sequence" in type errors). An optional list is written only when not empty.
template <typename Record, typename T>
Field<Record> records(std::string_view key, std::vector<T> Record::*member, RecordFormat<T> item,
                      Presence presence = Presence::Required) {
  return {key, presence,
          [member, item](Reader& r, Record& rec) -> Status {
            std::vector<T> items;
            DM_TRY(read_elements(r, [&] { return read_record(r, item, items.emplace_back()); }));
            rec.*member = std::move(items);
            return {};
          },
          [member, item, presence](const Record& rec, std::size_t depth) -> std::optional<std::string> {
            if (presence == Presence::Optional && (rec.*member).empty()) return std::nullopt;
            std::vector<std::string> rendered;
            for (const T& element : rec.*member) rendered.push_back(write_record(item, element, depth + 1));
            return render_array(rendered, depth);
          }};
}

// One nested record that may be left out (or be null); written only when present.
template <typename Record, typename T>
Field<Record> optional_record(std::string_view key, std::optional<T> Record::*member, RecordFormat<T> item) {
  return {key, Presence::Optional,
          [member, item](Reader& r, Record& rec) -> Status {
            if (r.skip_null()) return {};
            T value{};
            DM_TRY(read_record(r, item, value));
            rec.*member = std::move(value);
            return {};
          },
          [member, item](const Record& rec, std::size_t depth) -> std::optional<std::string> {
            if (!(rec.*member).has_value()) return std::nullopt;
            return write_record(item, *(rec.*member), depth);
          }};
}

// The records read with it (state, manifests, download sidecars) are small; a file past this is
// not one of them, and reading it whole (a link to /dev/zero) would exhaust memory.
inline constexpr std::size_t kMaxRecordFileSize = 16 * 1024 * 1024;

// The whole file as text; an error when it is not a regular file (never blocks on a FIFO), cannot
// be read, is larger than kMaxRecordFileSize or is not valid UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace dm::json
