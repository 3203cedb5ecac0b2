#pragma once
// The file record of a tree (the installation, or .backup): for each file whose content the updater
// knows, the SHA-256 it had and the identity (device, inode, size, modification and change times)
// the file had when it was written or hashed. A file whose identity is still the recorded one holds
// the recorded content, so checks hash only the files whose identity moved: a player who edits
// a file moves its change time, and a copy or a replacement is another inode.
//
// The record sits at the top of its tree as installed-files.record (a reserved name: a backup
// carries its own, never a copy of the installation's), written whole under a temporary name,
// flushed and renamed. A missing or malformed record knows nothing, which only costs hashing.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "platform/file_identity.hpp"

namespace dm {

struct RecordedFile {
  platform::FileIdentity identity;
  // Raw: an installation of 100,000 files has a record of 100,000 of them in memory.
  std::array<std::uint8_t, 32> sha256{};
};

struct FileRecord {
  // By path relative to the tree's top, '/'-separated, as file lists name them.
  std::unordered_map<std::string, RecordedFile> files;
  bool changed = false;  // something was noted since it was loaded
};

// The record of the tree at `root`; empty when there is none or it cannot be read.
FileRecord load_file_record(const std::filesystem::path& root);

// Writes the record to `root` (atomically, flushed with its directory).
Status save_file_record(const std::filesystem::path& root, const FileRecord& record);

// Writes the record when something was noted since it was loaded. A record that cannot be written
// is named in a warning only: it costs hashing next time, nothing else.
void keep_learnt(const std::filesystem::path& root, FileRecord& record);

// The content the record knows for the file at `path` as `st` shows it now: the recorded digest
// when its identity is unchanged.
std::optional<std::string> known_sha256(const FileRecord& record, std::string_view path, const struct stat& st);

// Notes that the file at `path`, as `st` shows it, holds content with this digest.
void note_file(FileRecord& record, std::string_view path, const struct stat& st, std::string sha256);

// A file hashed from the current offset of `fd`, and the file as it was while read (`before` is
// its stat from before): unset when it was written to meanwhile, as the digest then describes no
// single state of it and must not be recorded.
struct HashedFile {
  std::string sha256;
  std::optional<struct stat> seen;
};
Result<HashedFile> hash_file(int fd, const struct stat& before, const std::string& shown);

// The digest of the regular file open as `fd` (`path` in the record, `shown` in messages): the
// record's when the identity is unchanged, else hashed from the start of the file and noted, unless
// the file changed while it was read.
Result<std::string> record_digest(FileRecord& record, int fd, std::string_view path, const std::string& shown);

}  // namespace dm
