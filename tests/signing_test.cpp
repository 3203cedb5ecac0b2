// The publisher's signing keys: creating them, refusing what is not one, and signing manifests
// that the updater's own check accepts; also through the dm-publish command.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "manifest/channels.hpp"
#include "publish.hpp"
#include "signing.hpp"
#include "support/binary_runner.hpp"
#include "support/e2e_env.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlreadyExists = "already exists; a signing key is never overwritten";

fs::path fixture_key(std::string_view name) {
  return fs::path(DM_SOURCE_DIR) / "tests" / "fixtures" / "signing" / (std::string(name) + ".pem");
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey generate(int type) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(type, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
  return Pkey(key, EVP_PKEY_free);
}

// The PEM text `write` puts out for `key`.
std::string pem(EVP_PKEY* key, const std::function<int(BIO*, EVP_PKEY*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(write(bio.get(), key), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Manifest sample_manifest() {
  Manifest m;
  m.version = "1.2.3";
  m.channel = "int";
  m.published_at = "2025-03-01T12:00:00Z";
  m.files.push_back({"macos-universal", true, "duskmere-1.2.3-macos-universal.tar.zst", std::string(64, 'b'), 5});
  return m;
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

EnvMap tool_env() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/bin:/bin"}};
}

TEST(Keygen, WritesAPrivateKeyOnlyItsOwnerCanReadAndReturnsItsPublicHalf) {
  TempDir dir;
  const mode_t old_umask = ::umask(0);  // the mode must not depend on the caller's umask
  Result<PublicKey> key = tools::generate_signing_key(dir / "key.pem");
  ::umask(old_umask);
  ASSERT_TRUE(key) << key.error().joined();
  EXPECT_EQ(file_mode(dir / "key.pem"), 0600u);
  EXPECT_EQ(read_file(dir / "key.pem").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  const Result<PublicKey> read_back = tools::signing_public_key(dir / "key.pem");
  ASSERT_TRUE(read_back) << read_back.error().joined();
  EXPECT_EQ(*read_back, *key);

  Result<PublicKey> another = tools::generate_signing_key(dir / "another.pem");
  ASSERT_TRUE(another);
  EXPECT_NE(*another, *key);
}

TEST(Keygen, NeverReplacesOrFollowsAnExistingEntry) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
  };
  const Case cases[] = {
      {"regular file", [](const fs::path& at, const fs::path&) { write_file(at, "precious"); }},
      {"directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"dangling link", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); }},
      {"link to a file",
       [](const fs::path& at, const fs::path& elsewhere) {
         write_file(elsewhere, "precious");
         fs::create_symlink(elsewhere, at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir / "key.pem", dir / "elsewhere");
    const TreeSnapshot before = snapshot_tree(dir.path());
    Result<PublicKey> key = tools::generate_signing_key(dir / "key.pem");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, (dir / "key.pem").string() + " " + std::string(kAlreadyExists));
    EXPECT_TRUE(SameTree(before, snapshot_tree(dir.path())));
  }
}

TEST(SigningKeyFile, RefusesAnythingButAnUnencryptedEd25519PrivateKey) {
  const Pkey ed25519 = generate(EVP_PKEY_ED25519);
  const Pkey x25519 = generate(EVP_PKEY_X25519);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // in the joined error chain
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "No such file or directory"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"empty", [](const fs::path& p) { write_file(p, ""); }, "does not hold an unencrypted PEM private key"},
      {"oversized", [](const fs::path& p) { write_file(p, std::string(20000, 'A')); },
       "is too large to be a signing key"},
      {"public key only",
       [&](const fs::path& p) {
         write_file(p, pem(ed25519.get(), [](BIO* b, EVP_PKEY* k) { return PEM_write_bio_PUBKEY(b, k); }));
       },
       "does not hold an unencrypted PEM private key"},
      {"encrypted",
       [&](const fs::path& p) {
         write_file(p, pem(ed25519.get(), [](BIO* b, EVP_PKEY* k) {
                      char pass[] = "secret";
                      return PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
                    }));
       },
       "does not hold an unencrypted PEM private key"},
      {"X25519 key",
       [&](const fs::path& p) {
         write_file(p, pem(x25519.get(), [](BIO* b, EVP_PKEY* k) {
                      return PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
                    }));
       },
       "holds an X25519 key, not an Ed25519 one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path key_file = dir / "key.pem";
    c.make(key_file);
    Result<PublicKey> key = tools::signing_public_key(key_file);
    ASSERT_FALSE(key);
    EXPECT_TRUE(Contains(key.error().joined(), c.error));
    Manifest manifest = sample_manifest();
    EXPECT_FALSE(tools::sign_manifest(manifest, key_file));
    EXPECT_EQ(manifest.signature, std::nullopt);
  }
}

TEST(SignManifest, SignsWhatTheUpdatersCheckAcceptsWhateverSignatureWasThere) {
  Manifest manifest = sample_manifest();
  ASSERT_TRUE(tools::sign_manifest(manifest, fixture_key("current")));
  ASSERT_TRUE(manifest.signature);
  const Result<PublicKey> current = tools::signing_public_key(fixture_key("current"));
  const Result<PublicKey> next = tools::signing_public_key(fixture_key("next"));
  ASSERT_TRUE(current && next);
  EXPECT_TRUE(verify_manifest_signature_with_key(manifest, "int", public_key_text(*current)));
  EXPECT_TRUE(
      verify_manifest_signature_with_key(manifest, "int", public_key_text(*next) + " , " + public_key_text(*current)));
  EXPECT_FALSE(verify_manifest_signature_with_key(manifest, "int", public_key_text(*next)));

  // The signature covers the manifest without its own field, so signing again gives the same one.
  Manifest again = manifest;
  ASSERT_TRUE(tools::sign_manifest(again, fixture_key("current")));
  EXPECT_EQ(again, manifest);
}

// The file list and the content store are inside what the signature covers: a host that swaps the
// list (to have players "repair" their installation into other files) breaks the signature.
TEST(SignManifest, CoversTheFileListAndTheContentStore) {
  Manifest manifest = sample_manifest();
  manifest.file_list = FileListInfo{"lists/1.files.json.zst", std::string(64, 'a'), 100};
  manifest.content_store = "files";
  ASSERT_TRUE(tools::sign_manifest(manifest, fixture_key("current")));
  const Result<PublicKey> key = tools::signing_public_key(fixture_key("current"));
  ASSERT_TRUE(key);
  const std::string keys = public_key_text(*key);
  ASSERT_TRUE(verify_manifest_signature_with_key(manifest, "int", keys));

  const std::function<void(Manifest&)> tampering[] = {
      [](Manifest& m) { m.file_list->sha256 = std::string(64, 'b'); },
      [](Manifest& m) { m.file_list->url = "lists/other.files.json.zst"; },
      [](Manifest& m) { m.file_list->size_bytes = 101; },
      [](Manifest& m) { m.file_list.reset(); },
      [](Manifest& m) { m.content_store = "elsewhere"; },
      [](Manifest& m) { m.content_store.reset(); },
  };
  for (std::size_t i = 0; i < std::size(tampering); ++i) {
    SCOPED_TRACE(i);
    Manifest changed = manifest;
    tampering[i](changed);
    // Through the text, as the updater reads it.
    const Result<Manifest> served = parse_manifest(write_manifest(changed));
    ASSERT_TRUE(served);
    EXPECT_FALSE(verify_manifest_signature_with_key(*served, "int", keys));
  }
}

TEST(PublishRelease, SignsTheManifestAndABadKeyBuildsNothing) {
  TempDir dir;
  write_file(dir / "client" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "#!/bin/sh\n");
  tools::ReleaseSpec spec;
  spec.client_dir = dir / "client";
  spec.out_dir = dir / "out";
  spec.version = "1.0.0";
  spec.channel = "int";
  spec.signing_key = fixture_key("next");
  Result<tools::Release> release = tools::publish_release(spec);
  ASSERT_TRUE(release) << release.error().joined();
  Result<Manifest> written = parse_manifest(read_file(dir / "out" / "manifest.json"));
  ASSERT_TRUE(written) << written.error().joined();
  EXPECT_EQ(*written, release->manifest);
  EXPECT_TRUE(verify_manifest_signature_with_key(*written, "int",
                                                 public_key_text(*tools::signing_public_key(*spec.signing_key))));

  spec.out_dir = dir / "refused";
  spec.signing_key = dir / "client" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere";
  EXPECT_FALSE(tools::publish_release(spec));
  EXPECT_FALSE(fs::exists(spec.out_dir));
}

TEST(PublishTool, KeygenPrintsThePublicKeyAndNeverOverwrites) {
  TempDir dir;
  const fs::path key_file = dir / "release.pem";
  RunResult made = run_program({DM_PUBLISH_BINARY, "keygen", key_file.string()}, tool_env());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Result<PublicKey> key = tools::signing_public_key(key_file);
  ASSERT_TRUE(key);
  EXPECT_EQ(made.out, public_key_text(*key) + "\n");
  EXPECT_TRUE(Contains(made.err, key_fingerprint(*key)));
  EXPECT_EQ(file_mode(key_file), 0600u);
  const std::string secret = read_file(key_file);

  RunResult again = run_program({DM_PUBLISH_BINARY, "keygen", key_file.string()}, tool_env());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(Contains(again.err, std::string(kAlreadyExists)));
  EXPECT_EQ(read_file(key_file), secret);
  for (const std::string& text : {made.out, made.err, again.err})
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
}

TEST(PublishTool, ThePublishFormStillRequiresItsOptions) {
  TempDir dir;
  RunResult r = run_program({DM_PUBLISH_BINARY, "--out-dir", (dir / "out").string(), "--version", "1.0.0"}, tool_env());
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.err, "--client-dir is required"));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace dm::test
