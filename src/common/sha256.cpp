#include "common/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/regular_file.hpp"
#include "common/utf8.hpp"

namespace dm {
namespace {

// Large reads keep the digest the only real cost; the buffer is the whole heap a hash needs.
constexpr std::size_t kReadBlockSize = 1 << 20;

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // Out of memory or a broken libcrypto: nothing sensible can continue.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

std::string Sha256::final_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // High half of the byte first: 0xA7 gives 'a' then '7', so 32 digest bytes become 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.final_hex();
}

// On a read error the bytes read so far are already in `sha`, so its digest then matches no whole
// file.
Result<std::uint64_t> hash_fd(int fd, Sha256& sha, const std::string& name, std::string_view read_failure) {
  std::vector<char> block(kReadBlockSize);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A signal may interrupt a read before it delivers anything; that is a retry, not a failure. A
    // short read needs no special care, since only 0 ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_error(read_failure, name, errno));
    if (n == 0) break;
    sha.update(block.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  return size;
}

Result<FileDigest> digest_fd(int fd, const std::string& name, std::string_view read_failure) {
  Sha256 sha;
  FileDigest digest;
  DM_TRY_ASSIGN(digest.size, hash_fd(fd, sha, name, read_failure));
  digest.sha256 = sha.final_hex();
  return digest;
}

Result<FileDigest> digest_file(const std::filesystem::path& path) {
  // Only a regular file is read: a FIFO would block and a device might never end.
  DM_TRY_ASSIGN(const UniqueFd fd, open_regular_file(path));
  return digest_fd(fd.get(), path.string(), "Failed to read");
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  // Only an open failure gets this extra context; a read error from digest_fd is passed on as it
  // is.
  if (!fd) return fail("Failed to open file for verification", std::move(fd.error()));
  DM_TRY_ASSIGN(FileDigest digest, digest_fd(fd->get(), path.string(), "Failed to read"));
  // A member of a local is not moved implicitly on return; without std::move the string would be
  // copied.
  return std::move(digest.sha256);
}

Status verify_file_sha256(const std::filesystem::path& path, std::string_view expected_sha256) {
  DM_TRY_ASSIGN(const std::string actual, file_sha256(path));
  return check_sha256(expected_sha256, actual);
}

Status check_sha256(std::string_view expected_sha256, std::string_view actual_sha256) {
  if (!equals_ignore_ascii_case(actual_sha256, expected_sha256))
    return fail(fmt::format("SHA-256 mismatch: expected {}, got {}", expected_sha256, actual_sha256));
  return {};
}

std::string digest_hex(const std::array<std::uint8_t, 32>& raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    hex[2 * i] = kDigits[raw[i] >> 4];
    hex[2 * i + 1] = kDigits[raw[i] & 15];
  }
  return hex;
}

std::optional<std::array<std::uint8_t, 32>> digest_bytes(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const int hi = value(hex[2 * i]);
    const int lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return raw;
}

}  // namespace dm
