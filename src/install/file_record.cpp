// The file record: one line per file, "sha256 device inode size mtime_ns ctime_ns path", after a
// first line naming the format. Paths come from file lists and delta indexes, which refuse control
// characters, so a line break never occurs in one.

#include "install/file_record.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "install/layout.hpp"
#include "platform/atomic_file.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFormatLine = "dm-file-record 1";
// A record names every file of an installation once; far more than any release holds.
constexpr std::uint64_t kMaxRecordSize = 256ull << 20;
constexpr std::size_t kWriteBlock = 1 << 16;

// Takes the next space-separated field off `line`.
std::string_view next_field(std::string_view& line) {
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool parse_line(std::string_view line, FileRecord& record) {
  RecordedFile file;
  const std::string_view sha256 = next_field(line);
  platform::FileIdentity& id = file.identity;
  const bool numbers = parse_number(next_field(line), id.device) && parse_number(next_field(line), id.inode) &&
                       parse_number(next_field(line), id.size) && parse_number(next_field(line), id.modified_ns) &&
                       parse_number(next_field(line), id.changed_ns);
  if (!numbers || !is_sha256_hex(sha256) || line.empty()) return false;
  file.sha256 = *digest_bytes(sha256);
  record.files.insert_or_assign(std::string(line), file);
  return true;
}

// Each whole line of `text` to `take`; what follows the last line break stays in `text`.
template <typename Take>
bool take_lines(std::string& text, Take&& take) {
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (!take(std::string_view(text).substr(start, end - start))) return false;
  }
  text.erase(0, start);
  return true;
}

// The record read a block at a time: a large one is never held as text and entries at once.
bool read_record(const fs::path& path, FileRecord& record) {
  Result<UniqueFd> fd = open_regular_file(path);
  if (!fd) return false;
  std::string text;
  bool first = true;
  std::uint64_t total = 0;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Written whole, so a record cut short is not one (its last line would name a shorter path).
    if (n == 0) return text.empty() && !first;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxRecordSize) return false;
    text.append(block, static_cast<std::size_t>(n));
    const bool taken = take_lines(text, [&](std::string_view line) {
      if (!std::exchange(first, false)) return parse_line(line, record);
      return line == kFormatLine;
    });
    if (!taken) return false;
  }
}

}  // namespace

FileRecord load_file_record(const fs::path& root) {
  FileRecord record;
  if (!read_record(root / kFileRecordName, record)) return FileRecord{};
  return record;
}

Status save_file_record(const fs::path& root, const FileRecord& record) {
  // A block at a time: the text of a large record is never held whole.
  return write_file_atomically(
      root / kFileRecordName,
      [&](const BlockWriter& write) {
        std::string text = fmt::format("{}\n", kFormatLine);
        for (const auto& [path, file] : record.files) {
          const platform::FileIdentity& id = file.identity;
          fmt::format_to(std::back_inserter(text), "{} {} {} {} {} {} {}\n", digest_hex(file.sha256), id.device,
                         id.inode, id.size, id.modified_ns, id.changed_ns, path);
          if (text.size() < kWriteBlock) continue;
          if (!write(text)) return false;
          text.clear();
        }
        return write(text);
      },
      0600);
}

void keep_learnt(const fs::path& root, FileRecord& record) {
  if (!record.changed) return;
  if (Status saved = save_file_record(root, record); !saved) {
    log::get(log::kMain)->warn("Cannot save {}: {}", kFileRecordName, saved.error().joined());
    return;
  }
  record.changed = false;
}

std::optional<std::string> known_sha256(const FileRecord& record, std::string_view path, const struct stat& st) {
  const auto found = record.files.find(std::string(path));
  if (found == record.files.end() || !S_ISREG(st.st_mode)) return std::nullopt;
  if (found->second.identity != platform::file_identity(st)) return std::nullopt;
  return digest_hex(found->second.sha256);
}

void note_file(FileRecord& record, std::string_view path, const struct stat& st, std::string sha256) {
  const std::optional<std::array<std::uint8_t, 32>> raw = digest_bytes(sha256);
  if (!raw) return;  // only a digest is worth recording
  record.files.insert_or_assign(std::string(path), RecordedFile{platform::file_identity(st), *raw});
  record.changed = true;
}

Result<HashedFile> hash_file(int fd, const struct stat& before, const std::string& shown) {
  DM_TRY_ASSIGN(FileDigest digest, digest_fd(fd, shown));
  struct stat after {};
  const bool steady = ::fstat(fd, &after) == 0 && platform::file_identity(after) == platform::file_identity(before);
  return HashedFile{std::move(digest.sha256), steady ? std::optional<struct stat>(after) : std::nullopt};
}

Result<std::string> record_digest(FileRecord& record, int fd, std::string_view path, const std::string& shown) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return tl::unexpected(errno_error("Cannot read", shown, errno));
  if (auto known = known_sha256(record, path, before)) return std::move(*known);
  DM_TRY_ASSIGN(HashedFile hashed, hash_file(fd, before, shown));
  if (hashed.seen) note_file(record, path, *hashed.seen, hashed.sha256);
  return std::move(hashed.sha256);
}

}  // namespace dm
