// The sidecar record kept beside a download: what it fetches, and once it finished, its digest.
#include <charconv>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "download/download.hpp"
#include "platform/atomic_file.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFinished = "finished ";

// Unsigned decimal with at most one leading '+'; nothing else, no overflow.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next line of text from pos: ends at a line feed, one carriage return before it dropped.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = text.find('\n', pos);
  std::string_view line;
  if (end == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
  } else {
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
  }
  return line;
}

}  // namespace

fs::path download_meta_path(const fs::path& dest) {
  const std::string name = dest.filename().string();
  const std::size_t dot = name.rfind('.');
  // No extension when there is no dot, or the only dot starts the name (".hidden").
  const std::string stem = (dot == std::string::npos || dot == 0) ? name + "." : name.substr(0, dot + 1);
  return dest.parent_path() / (stem + "download-meta");
}

std::optional<DownloadMeta> read_download_meta(const fs::path& meta_path) {
  const auto read = json::read_utf8_file(meta_path);
  if (!read) return std::nullopt;
  const std::string& text = *read;

  std::size_t pos = 0;
  const auto sha256 = next_line(text, pos);
  const auto size_line = next_line(text, pos);
  if (!sha256 || !size_line) return std::nullopt;
  const auto size = parse_size(*size_line);
  if (!size) return std::nullopt;
  DownloadMeta meta{std::string(*sha256), *size};
  // A third line "finished {digest}" once the transfer got every byte.
  if (const auto finished = next_line(text, pos); finished && finished->starts_with(kFinished))
    meta.finished = std::string(finished->substr(kFinished.size()));
  return meta;
}

Status write_download_meta(const fs::path& meta_path, const DownloadMeta& meta) {
  // Atomic: resuming trusts this record, so a torn one must never be read back.
  std::string text = fmt::format("{}\n{}\n", meta.sha256, meta.size);
  if (meta.finished) text += fmt::format("{}{}\n", kFinished, *meta.finished);
  return write_file_atomically(meta_path, text);
}

void remove_download_meta(const fs::path& meta_path) {
  std::error_code ignored;
  fs::remove(meta_path, ignored);
}

void remove_download(const fs::path& dest) {
  std::error_code ignored;
  fs::remove(dest, ignored);
  remove_download_meta(download_meta_path(dest));
}

}  // namespace dm
