#include "manifest/file_list.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <zstd.h>

#include "common/json_reader.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/zstd_context.hpp"
#include "install/layout.hpp"
#include "install/tree_paths.hpp"

namespace dm {
namespace {

using Kind = FileListEntry::Kind;

// Serves as an upper bound in parse_mode: "1777" is valid octal but comes to 1023, above 511, and
// is refused.
constexpr unsigned kPermissionBits = 0777;
constexpr int kListLevel = 9;

tl::unexpected<Error> invalid(std::string reason) { return fail("Invalid file list", Error{std::move(reason), {}}); }

// These spellings are the file format. parse_kind compares against them, so reading and writing
// cannot drift apart.
std::string kind_name(const Kind& kind) {
  switch (kind) {
    case Kind::File:
      return "file";
    case Kind::Directory:
      return "dir";
    case Kind::Symlink:
      return "symlink";
  }
  return "";
}

Result<Kind> parse_kind(std::string_view text) {
  for (Kind kind : {Kind::File, Kind::Directory, Kind::Symlink}) {
    if (text == kind_name(kind)) return kind;
  }
  return fail(fmt::format("unknown type `{}`", text));
}

// Padded with zeros to four digits because parse_mode accepts no other length.
std::string mode_text(const unsigned& mode) { return fmt::format("{:04o}", mode); }

// Four octal digits, permission bits only.
Result<unsigned> parse_mode(std::string_view text) {
  unsigned mode = 0;
  const bool octal =
      text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; });
  // Runs even when `octal` is false; unsigned arithmetic just wraps, and the result is then
  // discarded. "0755" goes 0, 7, 61, 493.
  for (char c : text) mode = mode * 8 + static_cast<unsigned>(c - '0');
  if (!octal || mode > kPermissionBits)
    return fail(fmt::format("mode `{}` is not permission bits as four octal digits", text));
  return mode;
}

// An entry as read: which keys it had, so each type gets exactly its own fields.
// Digests are kept raw; one that is not 64 lower-case hex digits is noted and refused with the
// entry's other checks, in their order.
struct ReadEntry {
  FileListEntry entry;
  std::set<std::string_view> seen;
  bool bad_sha256 = false;
  std::optional<std::size_t> bad_chunk = {};  // the first chunk whose digest is not one
};

// `field` of an entry, read for any type, written for `kinds` only.
json::Field<ReadEntry> field_of(json::Field<ReadEntry> field, std::initializer_list<Kind> kinds) {
  const std::vector<Kind> own(kinds);
  return {field.key, json::Presence::Optional,
          [field](json::Reader& r, ReadEntry& rec) {
            rec.seen.insert(field.key);
            return field.read(r, rec);
          },
          [field, own](const ReadEntry& rec, std::size_t depth) -> std::optional<std::string> {
            if (std::find(own.begin(), own.end(), rec.entry.kind) == own.end()) return std::nullopt;
            return field.write(rec, depth);
          }};
}

json::Field<ReadEntry> field_of(json::Field<FileListEntry> field, std::initializer_list<Kind> kinds) {
  return field_of(
      json::Field<ReadEntry>{
          field.key, field.presence, [field](json::Reader& r, ReadEntry& rec) { return field.read(r, rec.entry); },
          [field](const ReadEntry& rec, std::size_t depth) { return field.write(rec.entry, depth); }},
      kinds);
}

// A digest as written: false when the text is not 64 lower-case hex digits.
Result<bool> read_digest(json::Reader& r, std::array<std::uint8_t, 32>& raw) {
  DM_TRY_ASSIGN(const std::string hex, r.read_string());
  if (!is_sha256_hex(hex)) return false;
  raw = *digest_bytes(hex);
  return true;
}

json::Field<ReadEntry> sha256_field() {
  return {"sha256", json::Presence::Optional,
          [](json::Reader& r, ReadEntry& rec) -> Status {
            DM_TRY_ASSIGN(const bool good, read_digest(r, rec.entry.sha256));
            rec.bad_sha256 = !good;
            return {};
          },
          [](const ReadEntry& rec, std::size_t) {
            return std::optional<std::string>(json::quote(digest_hex(rec.entry.sha256)));
          }};
}

// One chunk: ["{sha256}", size, stored_size].
Result<bool> read_chunk(json::Reader& r, FileChunk& chunk) {
  DM_TRY(r.begin_array("a chunk"));
  const auto next = [&]() -> Status {
    DM_TRY_ASSIGN(const bool more, r.next_element());
    if (!more) return invalid("a chunk is [sha256, size, stored_size]");
    return {};
  };
  DM_TRY(next());
  DM_TRY_ASSIGN(const bool good, read_digest(r, chunk.sha256));
  DM_TRY(next());
  DM_TRY_ASSIGN(chunk.size, json::read_number<std::uint64_t>(r));
  DM_TRY(next());
  DM_TRY_ASSIGN(chunk.stored_size, json::read_number<std::uint64_t>(r));
  DM_TRY_ASSIGN(const bool more, r.next_element());
  if (more) return invalid("a chunk is [sha256, size, stored_size]");
  return good;
}

json::Field<ReadEntry> chunks_field() {
  return {"chunks", json::Presence::Optional,
          [](json::Reader& r, ReadEntry& rec) -> Status {
            return json::read_elements(r, [&]() -> Status {
              FileChunk chunk;
              DM_TRY_ASSIGN(const bool good, read_chunk(r, chunk));
              if (!good && !rec.bad_chunk) rec.bad_chunk = rec.entry.chunks.size();
              rec.entry.chunks.push_back(chunk);
              return {};
            });
          },
          [](const ReadEntry& rec, std::size_t depth) -> std::optional<std::string> {
            const FileListEntry& e = rec.entry;
            if (e.chunks.empty()) return std::nullopt;
            std::vector<std::string> rendered;
            rendered.reserve(e.chunks.size());
            for (const FileChunk& c : e.chunks)
              rendered.push_back(fmt::format("[{}, {}, {}]", json::quote(digest_hex(c.sha256)), c.size, c.stored_size));
            return json::render_array(rendered, depth);
          }};
}

// A file's chunks make up exactly its content and its stored copy.
Status check_chunks(const ReadEntry& read) {
  const FileListEntry& e = read.entry;
  if (e.chunks.empty()) return {};
  if (e.chunks.size() < 2) return invalid(fmt::format("entry {}: a file of one chunk lists none", e.path));
  std::uint64_t size = 0;
  std::uint64_t stored = 0;
  for (std::size_t i = 0; i < e.chunks.size(); ++i) {
    const FileChunk& c = e.chunks[i];
    if (read.bad_chunk == i) return invalid(fmt::format("entry {}: bad chunk sha256", e.path));
    if (c.size == 0 || c.size > kMaxChunkSize || c.stored_size == 0 || c.stored_size > kMaxStoredChunkSize)
      return invalid(fmt::format("entry {}: chunk {} has a size out of range", e.path, digest_hex(c.sha256)));
    size += c.size;
    stored += c.stored_size;
  }
  if (size != e.size || stored != e.stored_size)
    return invalid(fmt::format("entry {}: its chunks do not add up to its size and stored size", e.path));
  return {};
}

const json::RecordFormat<ReadEntry>& entry_format() {
  using E = FileListEntry;
  static const json::RecordFormat<ReadEntry> format{
      "file list entry",
      {
          field_of(json::text("path", &E::path), {Kind::File, Kind::Directory, Kind::Symlink}),
          field_of(json::coded<E, Kind>("type", &E::kind, parse_kind, kind_name),
                   {Kind::File, Kind::Directory, Kind::Symlink}),
          field_of(json::coded<E, unsigned>("mode", &E::mode, parse_mode, mode_text), {Kind::File, Kind::Directory}),
          field_of(json::number("size", &E::size), {Kind::File}),
          field_of(sha256_field(), {Kind::File}),
          field_of(json::number("stored_size", &E::stored_size), {Kind::File}),
          field_of(json::text("target", &E::target), {Kind::Symlink}),
          field_of(chunks_field(), {Kind::File}),
      },
      true};
  return format;
}

// The fields of the entry's type, no more and no fewer.
Status check_fields(const ReadEntry& read) {
  const FileListEntry& e = read.entry;
  // Without its type an entry's other fields cannot be judged.
  if (!read.seen.contains("type")) return invalid(fmt::format("entry {}: missing field `type`", e.path));
  std::set<std::string_view> wanted{"path", "type"};
  if (e.kind != Kind::Symlink) wanted.insert("mode");
  if (e.kind == Kind::File) wanted.insert({"size", "sha256", "stored_size"});
  if (e.kind == Kind::File && read.seen.contains("chunks")) wanted.insert("chunks");
  if (e.kind == Kind::Symlink) wanted.insert("target");
  for (std::string_view name : wanted) {
    if (!read.seen.contains(name)) return invalid(fmt::format("entry {}: missing field `{}`", e.path, name));
  }
  for (std::string_view name : read.seen) {
    if (!wanted.contains(name)) return invalid(fmt::format("entry {}: unexpected field `{}`", e.path, name));
  }
  if (e.kind == Kind::File && read.bad_sha256) return invalid(fmt::format("entry {}: bad sha256", e.path));
  DM_TRY(check_chunks(read));
  if (e.kind == Kind::Symlink && !is_link_target_text(e.target))
    return invalid(fmt::format("entry {}: bad link target", e.path));
  return {};
}

Status check_path(std::string_view path) { return check_tree_path(path, "File list", "Invalid file list"); }

// The link rule from `roots` (none: as far as it can be judged without the install directory).
Status check_link(const FileListEntry& e, std::span<const std::filesystem::path> roots) {
  if (e.kind != Kind::Symlink) return {};
  if (auto why = link_problem(e.path, e.target, roots))
    return fail(fmt::format("File list contains a reserved name: {}", e.path),
                Error{fmt::format("symbolic link {} -> {} {}", e.path, e.target, *why), {}});
  return {};
}

json::Field<FileList> entries_field() {
  return {"entries", json::Presence::Required,
          [](json::Reader& r, FileList& list) -> Status {
            return json::read_elements(r, [&]() -> Status {
              // A fresh record for each element, so the keys seen in one entry cannot vouch for
              // the next.
              ReadEntry read;
              DM_TRY(json::read_record(r, entry_format(), read));
              DM_TRY(check_fields(read));
              list.entries.push_back(std::move(read.entry));
              return {};
            });
          },
          [](const FileList& list, std::size_t depth) -> std::optional<std::string> {
            std::vector<std::string> rendered;
            rendered.reserve(list.entries.size());
            // `seen` stays empty here because the writers look only at the entry's kind.
            for (const FileListEntry& e : list.entries)
              rendered.push_back(json::write_record(entry_format(), ReadEntry{e, {}}, depth + 1));
            return json::render_array(rendered, depth);
          }};
}

const json::RecordFormat<FileList>& list_format() {
  static const json::RecordFormat<FileList> format{"file list",
                                                   {json::text("version", &FileList::version), entries_field()}};
  return format;
}

Status check_entries(const std::vector<FileListEntry>& entries) {
  FoldedListing listing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileListEntry& e = entries[i];
    DM_TRY(check_path(e.path));
    DM_TRY(check_link(e, {}));
    if (auto why = add_listed(listing, e.path, e.kind == Kind::Directory, i)) return invalid(std::move(*why));
    if (i > 0 && !(entries[i - 1].path < e.path))
      return invalid(fmt::format("entries are not sorted by path: {} before {}", entries[i - 1].path, e.path));
  }
  return {};
}

std::string zstd_error(std::size_t code) { return ZSTD_getErrorName(code); }

// Drops the white space between tokens, which the reader skips anyway, keeping one blank where it
// parts two tokens that are not punctuation ("1 2" stays two numbers): the text reads to the same
// values or fails alike, and a pretty-printed list takes a quarter less while it is parsed.
class Compactor {
 public:
  // Appends to `out` (nullptr: only counts); returns the bytes it kept.
  std::size_t append(std::string* out, std::string_view in) {
    std::size_t kept = 0;
    const auto keep = [&](char c) {
      ++kept;
      if (out != nullptr) out->push_back(c);
    };
    for (const char c : in) {
      if (in_string_) {
        keep(c);
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          in_string_ = false;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        blank_ = true;
        continue;
      }
      if (blank_ && !punctuation(last_) && !punctuation(c)) keep(' ');
      blank_ = false;
      keep(c);
      last_ = c;
      in_string_ = c == '"';
    }
    return kept;
  }

 private:
  static bool punctuation(char c) { return c == '\0' || std::string_view("{}[]:,").find(c) != std::string_view::npos; }

  char last_ = '\0';  // counts as punctuation: blanks before the document go
  bool blank_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
};

// The frame's content in pieces to `piece`, refused past kMaxFileListSize whatever size it states.
Status decompress_each(std::string_view compressed, const std::function<void(std::string_view)>& piece) {
  const auto failed = [](std::string why) {
    return fail("Cannot decompress the file list", Error{std::move(why), {}});
  };
  ZstdDCtx dctx(ZSTD_createDCtx());
  if (!dctx) return failed("out of memory");
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  std::size_t total = 0;
  std::size_t left = 1;
  while (left != 0) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    left = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(left)) return failed(zstd_error(left));
    total += output.pos;
    if (total > kMaxFileListSize) return failed(fmt::format("it decompresses to more than {} bytes", kMaxFileListSize));
    piece({chunk.data(), output.pos});
    if (left != 0 && input.pos == input.size && output.pos < output.size) return failed("the frame is truncated");
  }
  if (input.pos != input.size) return failed("more than one zstd frame");
  return {};
}

// The frame's content; `compact`: without the white space between tokens (Compactor).
Result<std::string> decompress_bounded(std::string_view compressed, bool compact) {
  std::string out;
  if (!compact) {
    // Sized once for what the frame says it holds (bounded: the bytes come from outside).
    if (const unsigned long long stated = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
        stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR)
      out.reserve(static_cast<std::size_t>(std::min<unsigned long long>(stated, kMaxFileListSize)));
    DM_TRY(decompress_each(compressed, [&](std::string_view piece) { out.append(piece); }));
    return out;
  }
  // Sized exactly by a first pass that only counts: decompressing twice costs less than holding
  // the whole text or a buffer grown past the compact one.
  Compactor counter;
  std::size_t size = 0;
  DM_TRY(decompress_each(compressed, [&](std::string_view piece) { size += counter.append(nullptr, piece); }));
  out.reserve(size);
  Compactor compactor;
  DM_TRY(decompress_each(compressed, [&](std::string_view piece) { compactor.append(&out, piece); }));
  return out;
}

}  // namespace

std::string_view kind_word(FileListEntry::Kind kind) {
  switch (kind) {
    case Kind::File:
      return "file";
    case Kind::Directory:
      return "directory";
    case Kind::Symlink:
      return "link";
  }
  return "file";
}

std::string write_file_list(const FileList& list) { return json::write_record(list_format(), list); }

// The entries read without their checks. Every entry names its "path": counted first, the
// entries take one allocation of the size they need.
Result<FileList> read_entries(std::string_view json_text) {
  FileList list;
  std::size_t paths = 0;
  for (std::size_t at = json_text.find("\"path\""); at != std::string_view::npos;
       at = json_text.find("\"path\"", at + 1))
    ++paths;
  list.entries.reserve(paths);
  json::Reader reader(json_text);
  DM_TRY(json::read_record(reader, list_format(), list));
  DM_TRY(reader.finish());
  return list;
}

Result<FileList> parse_file_list(std::string_view json_text) {
  DM_TRY_ASSIGN(FileList list, read_entries(json_text));
  DM_TRY(check_entries(list.entries));
  return list;
}

Result<std::string> encode_file_list(const FileList& list) {
  const std::string text = write_file_list(list);
  // ZSTD_compressBound is the worst case for this input size, so compression cannot fail for lack
  // of room. The string is cut to the real length afterwards.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), kListLevel);
  if (ZSTD_isError(n)) return fail("Cannot compress the file list", Error{zstd_error(n), {}});
  out.resize(n);
  return out;
}

namespace {

// The entries of the list `compressed` holds, read from its compact text and not yet checked;
// `release` is freed once decompressed. `in_text`: the error is about the text, and its line and
// column are those of the compact text.
Result<FileList> read_compact(std::string_view compressed, std::string* release, bool& in_text) {
  in_text = false;
  DM_TRY_ASSIGN(std::string text, decompress_bounded(compressed, true));
  if (release != nullptr) std::string().swap(*release);
  Result<FileList> list = read_entries(text);
  in_text = !list;
  return list;
}

// `error` about the compact text, told again from the whole text: its line and column are then
// those a reader of the list sees.
Error told_from_whole_text(std::string_view compressed, Error error) {
  Result<std::string> text = decompress_bounded(compressed, false);
  if (!text) return error;
  Result<FileList> whole = read_entries(*text);
  return whole ? std::move(error) : std::move(whole.error());
}

}  // namespace

Result<FileList> decode_file_list(std::string_view compressed) {
  bool in_text = false;
  Result<FileList> list = read_compact(compressed, nullptr, in_text);
  if (!list && in_text) return tl::unexpected(told_from_whole_text(compressed, std::move(list.error())));
  DM_TRY(list);
  DM_TRY(check_entries(list->entries));
  return list;
}

Result<FileList> read_file_list(const std::filesystem::path& path, std::optional<std::string_view> sha256) {
  DM_TRY_ASSIGN(std::string compressed, read_regular_file(path, kMaxFileListSize));
  if (sha256 && !equals_ignore_ascii_case(sha256_hex(compressed), *sha256))
    return fail(fmt::format("File list {} is not the one named: its SHA-256 is not {}", path.string(), *sha256));
  bool in_text = false;
  Result<FileList> list = read_compact(compressed, &compressed, in_text);
  if (!list && in_text) {
    // Its bytes went once decompressed: they are read again to tell where the text is wrong.
    if (Result<std::string> again = read_regular_file(path, kMaxFileListSize))
      return tl::unexpected(told_from_whole_text(*again, std::move(list.error())));
  }
  DM_TRY(list);
  DM_TRY(check_entries(list->entries));
  return list;
}

Status check_list_against_install(const FileList& list, const std::filesystem::path& install_dir,
                                  bool separate_asset_bundle) {
  const std::vector<std::filesystem::path> roots = destination_forms(install_dir);
  for (const FileListEntry& e : list.entries) {
    DM_TRY(check_link(e, roots));
    if (separate_asset_bundle && fold_file_name(e.path.substr(0, e.path.find('/'))) == kAssetBundleName)
      return fail(fmt::format("File list contains a reserved name: {}", e.path),
                  Error{fmt::format("the release ships {} on its own", kAssetBundleName), {}});
  }
  return {};
}

// Takes the digest as given and joins with "/", so `store` comes without a trailing slash. A
// digest starting "ab12" lands under "{store}/ab/".
std::string stored_file_url(std::string_view store, std::string_view sha256) {
  return fmt::format("{}/{}/{}", store, sha256.substr(0, 2), sha256);
}

std::string stored_file_url(std::string_view store, const std::array<std::uint8_t, 32>& sha256) {
  return stored_file_url(store, digest_hex(sha256));
}

std::vector<FileChunk> stored_pieces(const FileListEntry& entry) {
  if (!entry.chunks.empty()) return entry.chunks;
  return {FileChunk{entry.sha256, entry.size, entry.stored_size}};
}

}  // namespace dm
