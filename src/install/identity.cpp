/*
 * Reads an installation's identity from its file, or makes a fresh one when the file holds no
 * valid one. The loader accepts only text passing the check that a new identity satisfies, so
 * other content leads to a replacement. A failed save is reported inside the result, and the
 * caller still gets an identity to use.
 */
#include "install/identity.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "common/regular_file.hpp"
#include "install/layout.hpp"
#include "platform/atomic_file.hpp"

namespace dm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdBytes = 16;

}  // namespace

bool is_installation_id(std::string_view text) {
  // Two digits for each byte: 16 bytes make 32 characters, so text with a trailing newline has 33
  // and fails.
  if (text.size() != 2 * kIdBytes) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_installation_id() {
  std::array<unsigned char, kIdBytes> bytes{};
  // Without randomness every installation would share the first group of every rollout.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string id;
  // The width of two keeps leading zeros: byte 10 becomes "0a", not "a", which would leave the
  // text too short.
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

InstallationId load_installation_id(const fs::path& install_dir, bool may_save) {
  const fs::path path = install_dir / kInstallationIdName;
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as present and gives Replaced, not
  // Created.
  const bool present = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  if (present) {
    // Links and special files are never read: only a plain file holds an identity.
    Result<std::string> text = fs::is_symlink(path, ec) ? fail("link") : read_regular_file(path, 4 * kIdBytes);
    if (text && is_installation_id(*text)) {
      InstallationId found;
      found.id = std::move(*text);
      return found;
    }
  }
  InstallationId made;
  made.id = new_installation_id();
  made.origin = present ? InstallationId::Origin::Replaced : InstallationId::Origin::Created;
  made.unsaved = !may_save;
  if (may_save) {
    if (Status saved = write_file_atomically(path, made.id); !saved) {
      made.unsaved = true;
      made.save_error = std::move(saved.error());
    }
  }
  return made;
}

}  // namespace dm
