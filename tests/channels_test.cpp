#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "common/build_info.hpp"
#include "manifest/channels.hpp"
#include "support/log_capture.hpp"

namespace dm {
namespace {

TEST(Channels, UrlsFollowTheHostLabelRule) {
  const std::string domain(build::update_base_domain());
  const std::string scheme(build::update_url_scheme());
  const std::pair<const char*, const char*> cases[] = {
      {"prod", "asset"}, {"int", "assetint"}, {"dev", "assetdev"}, {"Prod", "assetProd"}, {"Int", "assetInt"}};
  for (const auto& [channel, label] : cases) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(channel_host_label(channel), label);
    EXPECT_EQ(asset_base_url(channel), scheme + "://" + label + "." + domain);
    EXPECT_EQ(manifest_url(channel), scheme + "://" + label + "." + domain + "/manifest.json");
  }
}

TEST(Channels, DevelopmentModeOnlyWarns) {
  Manifest unsigned_manifest;
  Manifest signed_manifest;
  signed_manifest.signature = "";  // an empty text still counts as present
  struct Case {
    const Manifest* manifest;
    const char* channel;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {&unsigned_manifest,
       "int",
       {"WARN dm_updater::manifest: Manifest has no signature (ignored for int channel in development mode)"}},
      {&signed_manifest,
       "dev",
       {"WARN dm_updater::manifest: Signature verification SKIPPED for dev channel - development key in use"}},
      {&signed_manifest,
       "ptr",
       {"WARN dm_updater::manifest: Signature verification SKIPPED for ptr channel - development key in use",
        "WARN dm_updater::manifest: Build with DM_UPDATE_PUBLIC_KEY_PTR to enable verification"}},
      {&signed_manifest,
       "beta",
       {"WARN dm_updater::manifest: Signature verification SKIPPED for beta channel - development key in use",
        "WARN dm_updater::manifest: Build with DM_UPDATE_PUBLIC_KEY_BETA to enable verification"}},
      {&signed_manifest,
       "stra\u00dfe-\u00e9t\u00e9",
       {"WARN dm_updater::manifest: Signature verification SKIPPED for stra\u00dfe-\u00e9t\u00e9 channel - development "
        "key in use",
        "WARN dm_updater::manifest: Build with DM_UPDATE_PUBLIC_KEY_STRASSE-\u00c9T\u00c9 to enable verification"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    test::LogCapture capture;
    EXPECT_TRUE(verify_manifest_signature(*c.manifest, c.channel));
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

TEST(Channels, SigningKeyTextsForPlaceholders) {
  EXPECT_EQ(signing_key_summary(),
            "INT: dev placeholder, GMT: dev placeholder, PTR: dev placeholder, PROD: dev placeholder, DEV: always "
            "skipped");
  EXPECT_EQ(signing_key_status("int").text, "int: development placeholder (verification disabled)");
  EXPECT_FALSE(signing_key_status("prod").enabled);
  EXPECT_EQ(signing_key_status("dev").text, "dev: verification always skipped");
}

// A configured key takes the channel out of development mode.
class KeyedVerification : public ::testing::Test {
 protected:
  void SetUp() override {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &len), 1);
    for (unsigned char b : raw) public_hex_ += fmt::format("{:02x}", b);
    manifest_.version = "1.2.3";
    manifest_.channel = "prod";
    manifest_.files.push_back({"macos-universal", true, "duskmere-1.2.3.tar.zst", "ab", 5});
  }

  std::string sign(const Manifest& m) {
    const std::string text = write_manifest(m);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()), 1);
    EVP_MD_CTX_free(ctx);
    unsigned char b64[100];
    const int n = EVP_EncodeBlock(b64, sig, 64);
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string public_hex_;
  Manifest manifest_;
};

TEST_F(KeyedVerification, AcceptsOnlyAValidSignature) {
  Manifest good = manifest_;
  good.signature = sign(manifest_);
  EXPECT_TRUE(verify_manifest_signature_with_key(good, "prod", public_hex_));

  Manifest tampered = good;
  tampered.version = "6.6.6";
  EXPECT_EQ(verify_manifest_signature_with_key(tampered, "prod", public_hex_).error().message,
            "Manifest signature verification failed for prod channel");

  EXPECT_FALSE(verify_manifest_signature_with_key(manifest_, "prod", public_hex_));  // unsigned
  Manifest garbage = manifest_;
  garbage.signature = "not base64!";
  EXPECT_FALSE(verify_manifest_signature_with_key(garbage, "prod", public_hex_));
  EXPECT_FALSE(verify_manifest_signature_with_key(good, "prod", "abcd"));  // malformed key
}

}  // namespace
}  // namespace dm
