/*
 * Turns a list of delta entries into the header and JSON index of a delta file, reads both back,
 * and checks entries by rules that need no installed files. Reading takes two steps:
 * decode_delta_header gives the sizes, then parse_delta_index takes the JSON with the payload size
 * and returns entries only once they pass validation. Delta files and in-memory chunk plans share
 * one validator, in which a null list of bases means a delta file. That validator checks entries
 * one by one while listing their paths, and looks at bases only when the listing is complete. The
 * first broken rule ends the work with an error.
 */
#include "delta/delta_format.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "install/tree_paths.hpp"

namespace dm {
namespace {

constexpr std::uint32_t kModeMask = 07777;

// Writes the low byte first, so 0x0102 in 4 bytes becomes 02 01 00 00. Bits that do not fit in
// `bytes` are dropped.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Does no bounds check: the caller must know that `at + bytes` lies within `in`. The cast to
// unsigned char keeps a byte such as 0x80 from being sign-extended over the bytes already
// gathered.
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

// Both the writer and read_enum take the spelling from here, so a changed name changes what is
// written and what is accepted together.
std::string_view type_name(DeltaEntryType type) {
  switch (type) {
    case DeltaEntryType::File:
      return "file";
    case DeltaEntryType::Directory:
      return "dir";
    case DeltaEntryType::Symlink:
      return "symlink";
  }
  return "";
}

std::string_view method_name(DeltaMethod method) {
  switch (method) {
    case DeltaMethod::Same:
      return "same";
    case DeltaMethod::Whole:
      return "whole";
    case DeltaMethod::Patch:
      return "patch";
    case DeltaMethod::Chunks:
      return "chunks";
  }
  return "";
}

// Starts with a comma, so it can only follow a field already written. The key goes in unescaped
// and must be plain text; the value is quoted.
void append_field(std::string& out, std::string_view key, std::string_view text) {
  out += fmt::format(",\"{}\":", key);
  json::append_quoted(out, text);
}

void append_field(std::string& out, std::string_view key, std::uint64_t value) {
  out += fmt::format(",\"{}\":{}", key, value);
}

// The fields written for files, directories and links must stay in step with expected_fields, as
// read_entry refuses an entry with one too many or too few. "path" comes first because it is the
// one field written without a leading comma.
void append_entry(std::string& out, const DeltaEntry& e) {
  out += "{\"path\":";
  json::append_quoted(out, e.path);
  append_field(out, "type", type_name(e.type));
  if (e.type == DeltaEntryType::Symlink) {
    append_field(out, "target", e.target);
    out += '}';
    return;
  }
  append_field(out, "mode", e.mode);
  if (e.type == DeltaEntryType::File) {
    append_field(out, "size", e.size);
    append_field(out, "sha256", e.sha256);
    append_field(out, "method", method_name(e.method));
    if (e.method == DeltaMethod::Patch) {
      append_field(out, "base", e.base);
      append_field(out, "base_size", e.base_size);
      append_field(out, "base_sha256", e.base_sha256);
    }
    if (e.method != DeltaMethod::Same) {
      append_field(out, "offset", e.offset);
      append_field(out, "length", e.length);
    }
  }
  out += '}';
}

// --- Parsing ---------------------------------------------------------------------------------

tl::unexpected<Error> invalid(std::string reason) { return fail("Invalid delta index", Error{std::move(reason), {}}); }

template <typename T>
Status assign(T& field, Result<T> value) {
  DM_TRY_ASSIGN(field, std::move(value));
  return {};
}

Status assign_unsigned(json::Reader& reader, std::uint64_t& field, std::uint64_t max) {
  return assign(field, reader.read_unsigned(max, "u64"));
}

Status read_enum(json::Reader& reader, std::string_view key, DeltaEntry& e) {
  // Taken before the string is read, so that an unknown name is reported where its value starts.
  const std::size_t at = reader.value_offset();
  DM_TRY_ASSIGN(const std::string text, reader.read_string());
  if (key == "type") {
    for (auto type : {DeltaEntryType::File, DeltaEntryType::Directory, DeltaEntryType::Symlink}) {
      if (text == type_name(type)) {
        e.type = type;
        return {};
      }
    }
  } else {
    // Chunks is left out on purpose: the text "chunks" ends in the error below, which keeps that
    // method out of parsed indexes.
    for (auto method : {DeltaMethod::Same, DeltaMethod::Whole, DeltaMethod::Patch}) {
      if (text == method_name(method)) {
        e.method = method;
        return {};
      }
    }
  }
  return tl::unexpected(reader.error_at(at, fmt::format("unknown {} `{}`", key, text)));
}

// Accepts the fields in any order and for any type; whether they belong together is settled by
// read_entry once the object is complete.
Status read_entry_field(json::Reader& reader, std::string_view key, DeltaEntry& e) {
  if (key == "path") return assign(e.path, reader.read_string());
  if (key == "type" || key == "method") return read_enum(reader, key, e);
  if (key == "mode") {
    // Read at 64 bits but bounded by kModeMask, so the narrowing below loses nothing.
    std::uint64_t mode = 0;
    DM_TRY(assign_unsigned(reader, mode, kModeMask));
    e.mode = static_cast<std::uint32_t>(mode);
    return {};
  }
  if (key == "size") return assign_unsigned(reader, e.size, UINT64_MAX);
  if (key == "sha256") return assign(e.sha256, reader.read_string());
  if (key == "offset") return assign_unsigned(reader, e.offset, UINT64_MAX);
  if (key == "length") return assign_unsigned(reader, e.length, UINT64_MAX);
  if (key == "base") return assign(e.base, reader.read_string());
  if (key == "base_size") return assign_unsigned(reader, e.base_size, UINT64_MAX);
  if (key == "base_sha256") return assign(e.base_sha256, reader.read_string());
  if (key == "target") return assign(e.target, reader.read_string());
  return tl::unexpected(reader.error_at(reader.value_offset(), fmt::format("unknown field `{}`", key)));
}

// The fields an entry of this type and method carries, no more and no fewer.
std::set<std::string, std::less<>> expected_fields(const DeltaEntry& e) {
  switch (e.type) {
    case DeltaEntryType::Directory:
      return {"path", "type", "mode"};
    case DeltaEntryType::Symlink:
      return {"path", "type", "target"};
    case DeltaEntryType::File:
      break;
  }
  // A "same" file has these 6 fields, a "whole" one 8, a "patch" one 11.
  std::set<std::string, std::less<>> fields{"path", "type", "mode", "size", "sha256", "method"};
  if (e.method != DeltaMethod::Same) fields.insert({"offset", "length"});
  if (e.method == DeltaMethod::Patch) fields.insert({"base", "base_size", "base_sha256"});
  return fields;
}

Result<DeltaEntry> read_entry(json::Reader& reader) {
  DM_TRY(reader.begin_object("delta entry"));
  DeltaEntry e;
  std::set<std::string, std::less<>> seen;
  for (;;) {
    DM_TRY_ASSIGN(const auto key, reader.next_key());
    if (!key) break;
    // Without this a repeated field would silently replace the earlier value.
    if (!seen.insert(*key).second) return invalid(fmt::format("duplicate field `{}`", *key));
    DM_TRY(read_entry_field(reader, *key, e));
  }
  // Has to wait for the end of the object, since "type" and "method" may come last. If either is
  // absent its default (File, Same) picks the set, which names both, so the absence is still
  // reported as a missing field.
  const auto wanted = expected_fields(e);
  for (const auto& name : wanted) {
    if (!seen.contains(name)) return invalid(fmt::format("entry {}: missing field `{}`", e.path, name));
  }
  for (const auto& name : seen) {
    if (!wanted.contains(name)) return invalid(fmt::format("entry {}: unexpected field `{}`", e.path, name));
  }
  return e;
}

Result<std::vector<DeltaEntry>> read_index(std::string_view json) {
  json::Reader reader(json);
  DM_TRY(reader.begin_object("delta index"));
  std::vector<DeltaEntry> entries;
  bool have_entries = false;
  for (;;) {
    DM_TRY_ASSIGN(const auto key, reader.next_key());
    if (!key) break;
    if (*key != "entries" || have_entries) return invalid(fmt::format("unexpected field `{}`", *key));
    have_entries = true;
    DM_TRY(reader.begin_array("entries"));
    for (;;) {
      DM_TRY_ASSIGN(const bool more, reader.next_element());
      if (!more) break;
      DM_TRY_ASSIGN(DeltaEntry entry, read_entry(reader));
      entries.push_back(std::move(entry));
    }
  }
  if (!have_entries) return invalid("missing field `entries`");
  DM_TRY(reader.finish());
  return entries;
}

// --- Validation ------------------------------------------------------------------------------

std::string parent_of(std::string_view path) {
  // Gives an empty string for a path without a slash, which ends the climb in check_base: "a/b/c",
  // "a/b", "a", "".
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The path rules shared by entries and patch bases.
Status check_path(std::string_view path) { return check_tree_path(path, "Delta", "Invalid delta index"); }

// A chunk plan's pieces make up the file and name what they are read from.
Status check_pieces(const DeltaEntry& e, const std::vector<DeltaSource>* bases) {
  if (bases == nullptr) return invalid(fmt::format("entry {}: method `chunks` in a delta file", e.path));
  std::uint64_t total = 0;
  for (const ChunkPiece& p : e.pieces) {
    // Compares with what is left of the file instead of adding first, so huge sizes cannot wrap:
    // with a size of 10 and 6 bytes counted, a piece of 5 exceeds the remaining 4 and is refused.
    if (p.size == 0 || p.size > e.size - std::min(total, e.size))
      return invalid(fmt::format("entry {}: its pieces do not add up to its size", e.path));
    total += p.size;
    // A staged piece has no place in `bases`; its marker would otherwise be taken for an index out
    // of range.
    if (p.base == kStagedPiece) continue;
    if (p.base >= bases->size()) return invalid(fmt::format("entry {}: a piece names no base", e.path));
    const DeltaSource& base = (*bases)[p.base];
    // The offset is tested first so that the subtraction cannot wrap. In a base of 100 bytes, a
    // piece of 20 at offset 90 is refused, as only 10 remain.
    if (p.offset > base.size || p.size > base.size - p.offset)
      return invalid(fmt::format("entry {}: a piece lies outside its base {}", e.path, base.path));
  }
  // Catches pieces that end too early. An empty file passes with no pieces at all.
  if (total != e.size) return invalid(fmt::format("entry {}: its pieces do not add up to its size", e.path));
  return {};
}

Status check_fields(const DeltaEntry& e, std::uint64_t payload_size, const std::vector<DeltaSource>* bases) {
  if (e.mode > kModeMask) return invalid(fmt::format("entry {}: mode {:o} is not permission bits", e.path, e.mode));
  if (e.type == DeltaEntryType::Symlink) {
    if (!is_link_target_text(e.target)) return invalid(fmt::format("entry {}: bad link target", e.path));
    return {};
  }
  if (e.type != DeltaEntryType::File) return {};
  if (!is_sha256_hex(e.sha256)) return invalid(fmt::format("entry {}: bad sha256", e.path));
  if (e.method == DeltaMethod::Same) return {};
  if (e.method == DeltaMethod::Chunks) return check_pieces(e, bases);
  // Testing the length first keeps the subtraction from wrapping, and no sum of offset and length
  // is formed that could overflow. In a payload of 100, length 40 at offset 70 is refused because
  // 70 exceeds 60. Length 0 is refused because even an empty file's zstd frame has bytes.
  if (e.length == 0 || e.length > payload_size || e.offset > payload_size - e.length)
    return invalid(fmt::format("entry {}: payload range outside the payload", e.path));
  if (e.method == DeltaMethod::Patch && !is_sha256_hex(e.base_sha256))
    return invalid(fmt::format("entry {}: bad base_sha256", e.path));
  return {};
}

// A patch base must still hold its old bytes when its entry is built: entries are applied in
// order and replace only their own path (and, on a change of type, what is below it).
Status check_base(const DeltaEntry& e, const std::string& base, const std::vector<DeltaEntry>& entries,
                  const FoldedListing& listing) {
  // An entry may read its own old file: build_file writes to a temporary entry and renames it into
  // place only after the content is complete.
  if (base == e.path) return {};
  DM_TRY(check_path(base));
  if (const ListedPath* listed = find_listed(listing, base)) {
    const DeltaEntry& b = entries[listed->index];
    // The spelling is compared again because the listing can match a path spelt differently. A
    // "same" file qualifies since applying it changes its mode and not its bytes.
    if (b.path == base && b.type == DeltaEntryType::File && b.method == DeltaMethod::Same) return {};
    return invalid(fmt::format("entry {}: base {} is replaced by the delta", e.path, base));
  }
  // The base itself is not listed, but a listed ancestor could still take it away. For "a/b/c"
  // this looks at "a/b" and then "a": if "a" is listed as a file or link, the old tree below it
  // would be gone or hidden when the base is read.
  for (std::string up = parent_of(base); !up.empty(); up = parent_of(up)) {
    const ListedPath* dir = find_listed(listing, up);
    if (dir != nullptr && (!dir->directory || dir->path != up))
      return invalid(fmt::format("entry {}: base {} is replaced by the delta", e.path, base));
  }
  return {};
}

// Every base each entry reads, checked by the base rule.
Status check_bases(const std::vector<DeltaEntry>& entries, const std::vector<DeltaSource>* bases,
                   const FoldedListing& listing) {
  for (const DeltaEntry& e : entries) {
    if (e.type != DeltaEntryType::File) continue;
    if (e.method == DeltaMethod::Patch) DM_TRY(check_base(e, e.base, entries, listing));
    if (e.method != DeltaMethod::Chunks) continue;
    for (const ChunkPiece& p : e.pieces) {
      // The index is in range and `bases` is not null here, because check_pieces has already
      // passed for this entry.
      if (p.base != kStagedPiece) DM_TRY(check_base(e, (*bases)[p.base].path, entries, listing));
    }
  }
  return {};
}

// `bases`: a chunk plan's (which has no payload and only "chunks" and "same" files); null for a
// delta file's index.
Status validate_entries(const std::vector<DeltaEntry>& entries, std::uint64_t payload_size,
                        const std::vector<DeltaSource>* bases) {
  FoldedListing listing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DeltaEntry& e = entries[i];
    DM_TRY(check_path(e.path));
    DM_TRY(check_fields(e, payload_size, bases));
    const bool in_payload = e.method == DeltaMethod::Whole || e.method == DeltaMethod::Patch;
    if (bases != nullptr && e.type == DeltaEntryType::File && in_payload)
      return invalid(fmt::format("entry {}: a chunk plan has no payload", e.path));
    if (auto why = add_listed(listing, e.path, e.type == DeltaEntryType::Directory, i)) return invalid(std::move(*why));
  }
  // Runs after the loop because a base may be listed later than the entry that reads it; checked
  // earlier, it would pass for a path the delta never touches.
  return check_bases(entries, bases, listing);
}

}  // namespace

std::string encode_delta_head(const std::vector<DeltaEntry>& entries, std::uint64_t payload_size) {
  std::string index = "{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) index += ",\n";
    append_entry(index, entries[i]);
  }
  // The closing newline counts towards the index size, and the header can be written only now that
  // this size is known. With no entries the index is 15 bytes and the whole head 43.
  index += "]}\n";
  std::string out(kDeltaMagic);
  put_le(out, kDeltaVersion, 4);
  put_le(out, index.size(), 8);
  put_le(out, payload_size, 8);
  return out + index;
}

Result<DeltaHead> decode_delta_header(std::string_view header) {
  // The size test must come before the get_le calls, which read up to byte 28 unchecked.
  if (header.size() < kDeltaHeaderSize || !header.starts_with(kDeltaMagic)) return fail("Not a delta file");
  const auto version = static_cast<std::uint32_t>(get_le(header, 8, 4));
  if (version != kDeltaVersion) return fail(fmt::format("Unsupported delta format version {}", version));
  // The index size sits at 12, after 8 bytes of magic and 4 of version, and the payload size 8
  // bytes later. Only the index size is limited here; the payload size is passed on as read.
  DeltaHead head{get_le(header, 12, 8), get_le(header, 20, 8)};
  if (head.index_size > kMaxDeltaIndexSize) return fail("Delta index is too large");
  return head;
}

Result<std::vector<DeltaEntry>> parse_delta_index(std::string_view json, std::uint64_t payload_size) {
  auto entries = read_index(json);
  if (!entries) return entries;
  DM_TRY(validate_delta_entries(*entries, payload_size));
  return entries;
}

Status validate_delta_entries(const std::vector<DeltaEntry>& entries, std::uint64_t payload_size) {
  return validate_entries(entries, payload_size, nullptr);
}

Status validate_chunk_plan(const DeltaIndex& plan) {
  // Bases are checked even if no piece names them. Their digests are checked for form only, not
  // against the installed files.
  for (const DeltaSource& base : plan.chunk_bases) {
    DM_TRY(check_path(base.path));
    if (!is_sha256_hex(base.sha256)) return invalid(fmt::format("base {}: bad sha256", base.path));
  }
  return validate_entries(plan.entries, 0, &plan.chunk_bases);
}

}  // namespace dm
