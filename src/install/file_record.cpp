// The file record: one line per file, "sha256 device inode size mtime_ns ctime_ns path", after a
// first line naming the format. Paths come from file lists and delta indexes, which refuse control
// characters, so a line break never occurs in one.

#include "install/file_record.hpp"

#include <charconv>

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
  file.sha256 = std::string(next_field(line));
  platform::FileIdentity& id = file.identity;
  const bool numbers = parse_number(next_field(line), id.device) && parse_number(next_field(line), id.inode) &&
                       parse_number(next_field(line), id.size) && parse_number(next_field(line), id.modified_ns) &&
                       parse_number(next_field(line), id.changed_ns);
  if (!numbers || !is_sha256_hex(file.sha256) || line.empty()) return false;
  record.files.insert_or_assign(std::string(line), std::move(file));
  return true;
}

}  // namespace

FileRecord load_file_record(const fs::path& root) {
  FileRecord record;
  Result<std::string> text = read_regular_file(root / kFileRecordName, kMaxRecordSize);
  // Written whole, so a record cut short is not one (its last line would name a shorter path).
  if (!text || !text->ends_with('\n')) return record;
  std::string_view rest = *text;
  const auto take_line = [&rest] {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
  };
  if (take_line() != kFormatLine) return record;
  while (!rest.empty()) {
    if (!parse_line(take_line(), record)) return FileRecord{};
  }
  return record;
}

Status save_file_record(const fs::path& root, const FileRecord& record) {
  std::string text = fmt::format("{}\n", kFormatLine);
  for (const auto& [path, file] : record.files) {
    const platform::FileIdentity& id = file.identity;
    fmt::format_to(std::back_inserter(text), "{} {} {} {} {} {} {}\n", file.sha256, id.device, id.inode, id.size,
                   id.modified_ns, id.changed_ns, path);
  }
  return write_file_atomically(root / kFileRecordName, text, 0600);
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
  return found->second.sha256;
}

void note_file(FileRecord& record, std::string_view path, const struct stat& st, std::string sha256) {
  record.files.insert_or_assign(std::string(path), RecordedFile{platform::file_identity(st), std::move(sha256)});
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
