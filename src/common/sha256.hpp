#pragma once
// SHA-256: an incremental hasher (OpenSSL; uses the CPU's SHA extensions where present) and the one
// way files are hashed, whether for verification, publishing or comparing builds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dm {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal digits; the object must not be updated afterwards.
  std::string final_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of bytes in memory, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether `text` is a digest as written here: exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

// 64 lower-case hex digits of a raw digest, and back (nullopt for anything but 64 hex digits): the
// raw form for the many digests held in memory at once.
std::string digest_hex(const std::array<std::uint8_t, 32>& raw);
std::optional<std::array<std::uint8_t, 32>> digest_bytes(std::string_view hex);

struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// SHA-256 and length of what `fd` holds from its current offset, read in 1 MiB pieces. A read
// error is "{read_failure} {name}: {reason}".
Result<FileDigest> digest_fd(int fd, const std::string& name, std::string_view read_failure = "Cannot read");
// The same bytes added to `sha`, for a digest that goes on past them; returns their count.
Result<std::uint64_t> hash_fd(int fd, Sha256& sha, const std::string& name, std::string_view read_failure);

// SHA-256 and length of a regular file (a link is followed); anything else is refused without
// being read (open_regular_file's errors), a read error is "Failed to read {path}: ...".
Result<FileDigest> digest_file(const std::filesystem::path& path);

// The SHA-256 of a regular file as 64 lower-case hex digits. "Failed to open file for
// verification" (also over "{path} is not a regular file"), "Failed to read {path}: ...".
Result<std::string> file_sha256(const std::filesystem::path& path);

// Reads only a regular file. "Failed to open file for verification" (also over "{path} is not a
// regular file"); check_sha256's mismatch.
Status verify_file_sha256(const std::filesystem::path& path, std::string_view expected_sha256);

// A digest already taken (as a download takes it) against the expected one: "SHA-256 mismatch:
// expected {}, got {}" unless they are equal ignoring case.
Status check_sha256(std::string_view expected_sha256, std::string_view actual_sha256);

}  // namespace dm
