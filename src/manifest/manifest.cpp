#include "manifest/manifest.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "main/layout.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kFileInfoKeys = {"platform", "available", "url", "sha256", "size_bytes"};
constexpr std::array<std::string_view, 11> kManifestKeys = {
    "version",      "channel",          "build_number", "published_at", "files",       "asset_url",
    "asset_sha256", "asset_size_bytes", "signature",    "deltas",       "asset_deltas"};
// A delta record: the first key names what it starts from ("from_version" or "from_sha256").
constexpr std::array<std::string_view, 3> kDeltaKeys = {"url", "sha256", "size_bytes"};
constexpr std::size_t kManifestRequired = 5;

// Index of `key` in `keys`, or keys.size() for a key the record does not know.
template <std::size_t N>
std::size_t key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  std::size_t i = 0;
  while (i < N && keys[i] != key) ++i;
  return i;
}

template <typename T>
Status assign(T& field, Result<T>&& value) {
  if (!value) return tl::unexpected(std::move(value.error()));
  field = std::move(*value);
  return {};
}

// A null counts as a missing key for the optional fields.
Status read_optional(json::Reader& reader, std::optional<std::string>& field) {
  if (reader.skip_null()) return {};
  return assign(field,
                reader.read_string().map([](std::string s) { return std::optional<std::string>(std::move(s)); }));
}

Status read_optional(json::Reader& reader, std::optional<std::uint64_t>& field) {
  if (reader.skip_null()) return {};
  return assign(field, reader.read_unsigned(UINT64_MAX, "u64").map([](std::uint64_t v) {
    return std::optional<std::uint64_t>(v);
  }));
}

Status read_file_info_field(json::Reader& reader, std::size_t index, FileInfo& info) {
  switch (index) {
    case 0:
      return assign(info.platform, reader.read_string());
    case 1:
      return assign(info.available, reader.read_bool());
    case 2:
      return read_optional(reader, info.url);
    case 3:
      return read_optional(reader, info.sha256);
    case 4:
      return read_optional(reader, info.size_bytes);
    default:
      return reader.skip_value();
  }
}

// Reads one object of a record: duplicates of known keys rejected, each value handed to
// `read_field` with its index in `keys` (keys.size() for others, which it skips or reads) and the
// key itself. Returns which known keys occurred.
template <std::size_t N, typename ReadField>
Result<std::array<bool, N>> read_record(json::Reader& reader, std::string_view name,
                                        const std::array<std::string_view, N>& keys, ReadField read_field) {
  if (auto opened = reader.begin_object(name); !opened) return tl::unexpected(opened.error());
  std::array<bool, N> seen{};
  for (;;) {
    auto key = reader.next_key();
    if (!key) return tl::unexpected(key.error());
    if (!*key) return seen;
    const std::size_t index = key_index(keys, **key);
    if (index < N) {
      if (seen[index]) return fail(fmt::format("duplicate field `{}`", **key));
      seen[index] = true;
    }
    if (auto read = read_field(index, std::string_view(**key)); !read) return tl::unexpected(read.error());
  }
}

Result<FileInfo> read_file_info(json::Reader& reader) {
  FileInfo info;
  auto seen = read_record(reader, "struct FileInfo", kFileInfoKeys, [&](std::size_t index, std::string_view) {
    return read_file_info_field(reader, index, info);
  });
  if (!seen) return tl::unexpected(seen.error());
  if (!(*seen)[0]) return fail("missing field `platform`");
  return info;
}

// An array whose elements `read_item` reads one by one.
template <typename ReadItem>
auto read_array(json::Reader& reader, ReadItem read_item)
    -> Result<std::vector<typename decltype(read_item())::value_type>> {
  std::vector<typename decltype(read_item())::value_type> items;
  if (auto opened = reader.begin_array("a sequence"); !opened) return tl::unexpected(opened.error());
  for (;;) {
    auto more = reader.next_element();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return items;
    auto item = read_item();
    if (!item) return tl::unexpected(item.error());
    items.push_back(std::move(*item));
  }
}

Result<DeltaInfo> read_delta_info(json::Reader& reader, std::string_view from_key) {
  DeltaInfo delta;
  bool from_seen = false;
  // The "from" key is looked up by name first, so it sits outside the fixed key list.
  auto seen =
      read_record(reader, "struct DeltaInfo", kDeltaKeys, [&](std::size_t index, std::string_view key) -> Status {
        switch (index) {
          case 0:
            return assign(delta.url, reader.read_string());
          case 1:
            return assign(delta.sha256, reader.read_string());
          case 2:
            return assign(delta.size_bytes, reader.read_unsigned(UINT64_MAX, "u64"));
          default:
            if (key != from_key) return reader.skip_value();
            if (from_seen) return fail(fmt::format("duplicate field `{}`", from_key));
            from_seen = true;
            return assign(delta.from, reader.read_string());
        }
      });
  if (!seen) return tl::unexpected(seen.error());
  if (!from_seen) return fail(fmt::format("missing field `{}`", from_key));
  for (std::size_t i = 0; i < kDeltaKeys.size(); ++i) {
    if (!(*seen)[i]) return fail(fmt::format("missing field `{}`", kDeltaKeys[i]));
  }
  return delta;
}

Status read_manifest_field(json::Reader& reader, std::size_t index, Manifest& manifest) {
  switch (index) {
    case 0:
      return assign(manifest.version, reader.read_string());
    case 1:
      return assign(manifest.channel, reader.read_string());
    case 2:
      return assign(manifest.build_number, reader.read_unsigned(UINT64_MAX, "u64"));
    case 3:
      return assign(manifest.published_at, reader.read_string());
    case 4:
      return assign(manifest.files, read_array(reader, [&] { return read_file_info(reader); }));
    case 5:
      return read_optional(reader, manifest.asset_url);
    case 6:
      return read_optional(reader, manifest.asset_sha256);
    case 7:
      return read_optional(reader, manifest.asset_size_bytes);
    case 8:
      return read_optional(reader, manifest.signature);
    case 9:
      return assign(manifest.deltas, read_array(reader, [&] { return read_delta_info(reader, "from_version"); }));
    case 10:
      return assign(manifest.asset_deltas, read_array(reader, [&] { return read_delta_info(reader, "from_sha256"); }));
    default:
      return reader.skip_value();
  }
}

// Writing: each record is a list of keys with their values already rendered for its depth.
using Fields = std::vector<std::pair<std::string_view, std::string>>;

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

std::string render_object(const Fields& fields, std::size_t depth) {
  const std::string inner(2 * (depth + 1), ' ');
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += fmt::format("{}\"{}\": {}", inner, fields[i].first, fields[i].second);
  }
  return out + "\n" + std::string(2 * depth, ' ') + "}";
}

void add_optional(Fields& fields, std::string_view key, const std::optional<std::string>& value) {
  if (value) fields.emplace_back(key, json_string(*value));
}

void add_optional(Fields& fields, std::string_view key, const std::optional<std::uint64_t>& value) {
  if (value) fields.emplace_back(key, std::to_string(*value));
}

std::string render_file_info(const FileInfo& info, std::size_t depth) {
  Fields fields;
  fields.emplace_back("platform", json_string(info.platform));
  fields.emplace_back("available", info.available ? "true" : "false");
  add_optional(fields, "url", info.url);
  add_optional(fields, "sha256", info.sha256);
  add_optional(fields, "size_bytes", info.size_bytes);
  return render_object(fields, depth);
}

std::string render_delta(const DeltaInfo& delta, std::string_view from_key, std::size_t depth) {
  Fields fields;
  fields.emplace_back(from_key, json_string(delta.from));
  fields.emplace_back("url", json_string(delta.url));
  fields.emplace_back("sha256", json_string(delta.sha256));
  fields.emplace_back("size_bytes", std::to_string(delta.size_bytes));
  return render_object(fields, depth);
}

template <typename T, typename Render>
std::string render_array(const std::vector<T>& items, std::size_t depth, Render render) {
  if (items.empty()) return "[]";
  const std::string inner(2 * (depth + 1), ' ');
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += inner + render(items[i], depth + 1);
  }
  return out + "\n" + std::string(2 * depth, ' ') + "]";
}

void add_deltas(Fields& fields, std::string_view key, std::string_view from_key, const std::vector<DeltaInfo>& deltas) {
  if (deltas.empty()) return;
  fields.emplace_back(key, render_array(deltas, 1, [from_key](const DeltaInfo& d, std::size_t depth) {
                        return render_delta(d, from_key, depth);
                      }));
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view json_text) {
  json::Reader reader(json_text);
  Manifest manifest;
  auto seen = read_record(reader, "struct Manifest", kManifestKeys, [&](std::size_t index, std::string_view) {
    return read_manifest_field(reader, index, manifest);
  });
  if (!seen) return tl::unexpected(seen.error());
  for (std::size_t i = 0; i < kManifestRequired; ++i) {
    if (!(*seen)[i]) return fail(fmt::format("missing field `{}`", kManifestKeys[i]));
  }
  if (auto done = reader.finish(); !done) return tl::unexpected(done.error());
  return manifest;
}

std::string write_manifest(const Manifest& manifest) {
  Fields fields;
  fields.emplace_back("version", json_string(manifest.version));
  fields.emplace_back("channel", json_string(manifest.channel));
  fields.emplace_back("build_number", std::to_string(manifest.build_number));
  fields.emplace_back("published_at", json_string(manifest.published_at));
  fields.emplace_back("files", render_array(manifest.files, 1, render_file_info));
  add_optional(fields, "asset_url", manifest.asset_url);
  add_optional(fields, "asset_sha256", manifest.asset_sha256);
  add_optional(fields, "asset_size_bytes", manifest.asset_size_bytes);
  add_deltas(fields, "deltas", "from_version", manifest.deltas);
  add_deltas(fields, "asset_deltas", "from_sha256", manifest.asset_deltas);
  add_optional(fields, "signature", manifest.signature);
  return render_object(fields, 0);
}

Result<std::optional<Manifest>> read_local_manifest(const fs::path& install_dir) {
  const fs::path path = install_dir / kManifestFileName;
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) return tl::unexpected(fs_error("Cannot access", path.string(), ec));
  if (!exists) return std::optional<Manifest>{};
  auto text = json::read_utf8_file(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto manifest = parse_manifest(*text);
  if (!manifest) return tl::unexpected(std::move(manifest.error()));
  return std::optional<Manifest>(std::move(*manifest));
}

std::string local_version(const std::optional<Manifest>& local) { return local ? local->version : "0.0.0"; }

Result<std::optional<PackageChoice>> find_platform_package(const Manifest& manifest) {
  for (const FileInfo& entry : manifest.files) {
    if (entry.platform != kPlatformKey || !entry.available || !entry.url) continue;
    // The first usable entry is the package; a later complete one is deliberately not tried.
    if (!entry.sha256) return fail("Missing sha256 in manifest");
    if (!entry.size_bytes) return fail("Missing size_bytes in manifest");
    return PackageChoice{*entry.url, *entry.sha256, *entry.size_bytes};
  }
  return std::nullopt;
}

Result<PackageChoice> select_platform_package(const Manifest& manifest) {
  auto found = find_platform_package(manifest);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return fail(fmt::format("No package available for platform: {}", kPlatformKey));
  return **found;
}

bool is_player_package(const FileInfo& entry) {
  if (entry.platform != kPlatformKey || !entry.available || !entry.url) return false;
  const std::string& url = *entry.url;
  return url.find("duskmere-") != std::string::npos && url.find("dmeditor") == std::string::npos &&
         url.find("gm") == std::string::npos;
}

bool has_player_package(const Manifest& manifest) {
  for (const FileInfo& entry : manifest.files) {
    if (is_player_package(entry)) return true;
  }
  return false;
}

}  // namespace dm
