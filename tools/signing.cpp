/*
 * Creates, loads and uses Ed25519 signing keys through OpenSSL. Generation builds a key in memory,
 * encodes it as PEM and stores it in a new file before the public half is returned. Reading a
 * public key and signing share one loader, which limits the file's size and refuses encrypted keys
 * and other key types. Signing puts the signature into the caller's manifest and then verifies
 * that same manifest; a failed verification leaves the signature set, so callers must heed the
 * status.
 */
#include "signing.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/regular_file.hpp"
#include "common/unique_fd.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr release the key through OpenSSL, so early returns need no cleanup of their own.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// A key file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxKeyFileSize = 16 * 1024;

// The text of OpenSSL's most recent error, and the queue emptied so that it cannot leak into a
// later message.
std::string openssl_reason() {
  // Stays as the message when the queue holds no error, which ERR_get_error reports as 0.
  char text[256] = "unknown OpenSSL error";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// An encrypted key must fail instead of prompting on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// Key bytes are wiped when the buffer goes, whatever path the reading takes.
struct SecretText {
  std::string bytes;
  // A plain memset just before the memory is freed could be optimized away; OPENSSL_cleanse is
  // not.
  ~SecretText() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Status read_secret(const fs::path& path, SecretText& out) {
  DM_TRY_ASSIGN(const UniqueFd fd, open_regular_file(path));
  // Sized once, so the string does not reallocate while reading and leave an unwiped copy of the
  // key behind. The extra byte tells a file of exactly 16384 bytes, which is accepted, from a
  // longer one.
  out.bytes.resize(kMaxKeyFileSize + 1);
  std::size_t used = 0;
  while (used < out.bytes.size()) {
    const ssize_t n = ::read(fd.get(), out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_error("Cannot read", path.string(), errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxKeyFileSize) return fail(fmt::format("{} is too large to be a signing key", path.string()));
  // Shrinking leaves the bytes where they are. Nothing was read past `used`, so wiping size()
  // bytes later covers all of the key.
  out.bytes.resize(used);
  return {};
}

Result<Pkey> load_private_key(const fs::path& path) {
  SecretText text;
  DM_TRY(read_secret(path, text));
  // The BIO reads text's buffer in place, so text must outlive it; being declared first, it is
  // destroyed last. The size is at most 16384 and fits an int.
  Bio bio(BIO_new_mem_buf(text.bytes.data(), static_cast<int>(text.bytes.size())));
  if (!bio) return fail(openssl_reason());
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key)
    return fail(fmt::format("{} does not hold an unencrypted PEM private key", path.string()),
                Error{openssl_reason(), {}});
  // The PEM reader accepts RSA, EC and other keys too, so the type needs its own check.
  if (const int type = EVP_PKEY_id(key.get()); type != EVP_PKEY_ED25519) {
    // Null for a type OpenSSL has no name for; the message then says `holds another key`.
    const char* name = OBJ_nid2sn(type);
    return fail(fmt::format("{} holds {} key, not an Ed25519 one", path.string(),
                            name ? fmt::format("an {}", name) : "another"));
  }
  return key;
}

Result<PublicKey> public_half(EVP_PKEY* key) {
  PublicKey raw{};
  // Goes in as the buffer's capacity and comes back as the key's length, which must fill PublicKey
  // exactly.
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) return fail(openssl_reason());
  return raw;
}

Result<Pkey> new_ed25519_key() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // The tests run left to right, so a context that could not be created is never used. The raw
  // pointer has no owner until it is wrapped in the return below.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
    return fail("Failed to generate an Ed25519 key", Error{openssl_reason(), {}});
  return Pkey(key);
}

// O_EXCL: an existing key is never replaced (losing it would strand every installation that
// trusts it); O_NOFOLLOW: a planted link cannot redirect the secret elsewhere.
Status write_new_secret_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.is_open() && errno == EEXIST)
    return fail(fmt::format("{} already exists; a signing key is never overwritten", path.string()));
  if (!fd.is_open()) return tl::unexpected(errno_error("Cannot create", path.string(), errno));
  // The umask may only narrow the mode; set it exactly anyway.
  const bool written =
      ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), bytes.data(), bytes.size()) && ::fsync(fd.get()) == 0;
  // Keeps the reason of a failed fchmod, write or fsync, since the unlink below may set errno
  // again.
  const int err = errno;
  // Closing counts as part of writing, because some file systems report a write error only then.
  // On failure the file is removed; a partial key left there would also make the next attempt stop
  // at O_EXCL.
  if (written && fd.close() == 0) return {};
  ::unlink(path.c_str());
  return tl::unexpected(errno_error("Cannot write", path.string(), written ? errno : err));
}

Result<std::string> sign_payload(EVP_PKEY* key, std::string_view payload) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  // The digest argument is null because Ed25519 does its own hashing. It also needs the whole
  // payload in one EVP_DigestSign call, with no piecewise updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size()) != 1)
    return fail("Failed to sign the manifest", Error{openssl_reason(), {}});
  // Base64 makes 4 characters from every 3 bytes, rounded up, plus a final NUL: 64 bytes need 4 *
  // 22 + 1 = 89. The returned length, 88, leaves the NUL out.
  unsigned char text[4 * ((sizeof signature + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(text, signature, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

}  // namespace

Result<PublicKey> generate_signing_key(const fs::path& key_file) {
  DM_TRY_ASSIGN(const Pkey key, new_ed25519_key());
  Bio pem(BIO_new(BIO_s_mem()));
  // PKCS#8 "PRIVATE KEY", unencrypted: the file's mode protects it.
  if (!pem || PEM_write_bio_PKCS8PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("Failed to encode the signing key", Error{openssl_reason(), {}});
  char* data = nullptr;
  // data points into pem's own memory, so pem must live until the file is written.
  const long size = BIO_get_mem_data(pem.get(), &data);
  // Stored before the public half is returned, so a caller never receives a public key whose
  // private key was not saved.
  DM_TRY(write_new_secret_file(key_file, std::string_view(data, static_cast<std::size_t>(size))));
  return public_half(key.get());
}

Result<PublicKey> signing_public_key(const fs::path& key_file) {
  Result<Pkey> key = load_private_key(key_file);
  if (!key) return tl::unexpected(std::move(key.error()).context("Failed to load the signing key"));
  return public_half(key->get());
}

Status sign_manifest(Manifest& manifest, const fs::path& key_file) {
  Result<Pkey> key = load_private_key(key_file);
  if (!key) return tl::unexpected(std::move(key.error()).context("Failed to load the signing key"));
  DM_TRY_ASSIGN(const PublicKey public_key, public_half(key->get()));
  // The payload is built from the manifest as it stands now, so every edit must be finished before
  // this call, as edit_rollout does.
  DM_TRY_ASSIGN(manifest.signature, sign_payload(key->get(), manifest_signing_payload(manifest)));
  if (Status verified = verify_manifest_signature_with_key(manifest, manifest.channel, public_key_text(public_key));
      !verified)
    return fail("The signed manifest does not verify with the signing key's public half", std::move(verified.error()));
  return {};
}

}  // namespace dm::tools
