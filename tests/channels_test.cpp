/*
 * Checks the rules that decide whether a channel's manifest is accepted: the address it comes
 * from, its signature, the parsing of public keys, and the refusal of releases older than the
 * installed one. Manifests are built in memory and keys are passed in as values or text, so no
 * test needs a network or a stored key. Verdicts are compared by exact error text and by captured
 * log lines, so rewording a message means changing it here too. Tests that use
 * built_signing_keys() expect a build with no key configured, in which every channel only warns.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/build_info.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "manifest/channels.hpp"
#include "support/log_capture.hpp"

namespace dm {
namespace {

// Only the exact name "prod" gets the bare label "asset"; other names are appended as they stand.
// The comparison is case-sensitive, so "Prod" becomes "assetProd". Scheme and domain are read from
// the build, so the test holds for any configured domain.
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

// Without a key for the channel, verification succeeds whatever the manifest holds, and the log is
// the only trace of the skipped check.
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
    // Created inside the loop so that each case sees only its own lines.
    test::LogCapture capture;
    EXPECT_TRUE(verify_manifest_signature(*c.manifest, c.channel, built_signing_keys()));
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

// Placeholder keys and the dev channel are worded differently: a placeholder can be replaced by a
// configured key, whereas dev is skipped in any case.
TEST(Channels, SigningKeyTextsForPlaceholders) {
  EXPECT_EQ(signing_key_summary(built_signing_keys()),
            "INT: dev placeholder, GMT: dev placeholder, PTR: dev placeholder, PROD: dev placeholder, DEV: always "
            "skipped");
  EXPECT_EQ(signing_key_status("int", built_signing_keys()).text,
            "int: development placeholder (verification disabled)");
  EXPECT_FALSE(signing_key_status("prod", built_signing_keys()).enabled);
  EXPECT_EQ(signing_key_status("dev", built_signing_keys()).text, "dev: verification always skipped");
}

// A configured key takes the channel out of development mode.
class KeyedVerification : public ::testing::Test {
 protected:
  // Makes a new Ed25519 key pair for each test, so no private key has to be kept with the tests.
  // The manifest is left unsigned; tests copy it and add the signature they need.
  void SetUp() override {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    // From here key_ owns the key and frees it with the fixture.
    key_.reset(key);
    unsigned char raw[32];
    // On input the length is the size of the buffer, on output the number of bytes written.
    std::size_t len = sizeof raw;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &len), 1);
    // Two digits per byte, with a leading zero where needed, turn the 32 bytes into the 64 hex
    // digits the key parser accepts.
    for (unsigned char b : raw) public_hex_ += fmt::format("{:02x}", b);
    manifest_.version = "1.2.3";
    manifest_.channel = "prod";
    manifest_.files.push_back({"macos-universal", true, "duskmere-1.2.3.tar.zst", "ab", 5});
  }

  // Signs the text that write_manifest gives for m and returns the signature in base64, the form
  // the signature field takes. Callers pass the unsigned manifest, so the verifier has to arrive
  // at the same text from a manifest whose signature is already filled in.
  std::string sign(const Manifest& m) {
    const std::string text = write_manifest(m);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // Ed25519 does its own hashing, so the digest argument must be null; naming one makes the call
    // fail.
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()), 1);
    // Ed25519 has no incremental signing in this interface, so the whole text goes through the
    // one-shot call.
    EXPECT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()), 1);
    EVP_MD_CTX_free(ctx);
    // 64 bytes encode to 4 * 22 = 88 characters, and EVP_EncodeBlock adds a terminating zero, so
    // 89 of the 100 bytes are used.
    unsigned char b64[100];
    // The returned length leaves out the terminating zero, so the string is built from exactly 88
    // characters.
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

  // Keeps the valid signature but changes a signed field, so the signature no longer fits the
  // text.
  Manifest tampered = good;
  tampered.version = "6.6.6";
  EXPECT_EQ(verify_manifest_signature_with_key(tampered, "prod", public_hex_).error().message,
            "Manifest signature verification failed for prod channel");

  EXPECT_FALSE(verify_manifest_signature_with_key(manifest_, "prod", public_hex_));  // unsigned
  Manifest garbage = manifest_;
  // The spaces and the exclamation mark are not base64 characters, so this must be refused rather
  // than decoded in part.
  garbage.signature = "not base64!";
  EXPECT_FALSE(verify_manifest_signature_with_key(garbage, "prod", public_hex_));
  EXPECT_FALSE(verify_manifest_signature_with_key(good, "prod", "abcd"));  // malformed key
}

// The test-only keys of tests/fixtures/signing: "current" in both forms, and "next".
constexpr std::string_view kCurrentBase64 = "4WIM81e0+LAXzKW5Q9BhPjuW+Gnp70lVqNARsBtcpVY=";
constexpr std::string_view kCurrentHex = "e1620cf357b4f8b017cca5b943d0613e3b96f869e9ef4955a8d011b01b5ca556";
constexpr std::string_view kNextHex = "465bf6f1b511055101f560e6d73a7e8956f0293e1d9aad14af366437f2d35521";

// A key setting may list several keys, which lets a new key be introduced while the old one still
// verifies. The accepted lists put the matching key last and then first, and the second one mixes
// hex with base64.
TEST_F(KeyedVerification, AnyKeyOfAListVerifies) {
  Manifest good = manifest_;
  good.signature = sign(manifest_);
  EXPECT_TRUE(verify_manifest_signature_with_key(good, "prod", fmt::format("{} , {}", kNextHex, public_hex_)));
  EXPECT_TRUE(verify_manifest_signature_with_key(good, "prod", fmt::format("{},{}", public_hex_, kCurrentBase64)));

  // With no matching key the error lists the fingerprints of all the keys tried, in the order of
  // the setting.
  const auto refused =
      verify_manifest_signature_with_key(good, "prod", fmt::format("{}, {}", kCurrentBase64, kNextHex));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().causes,
      std::vector<std::string>{"no configured key accepts it (SHA256:d3975a470e03d5d0, SHA256:376f456862b8280a)"});

  // The first key would verify this signature, yet the malformed second entry refuses the whole
  // list. The message blames the configuration, not the manifest, and counts keys from 1.
  const auto malformed = verify_manifest_signature_with_key(good, "prod", fmt::format("{}, abcd", public_hex_));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message, "Invalid manifest signing key configured for prod channel");
  EXPECT_EQ(malformed.error().causes, std::vector<std::string>{"key 2 is not 32 bytes of base64 or 64 hex digits"});
}

// Parsing is all or nothing: one bad entry fails the whole setting, and the error gives the
// position of the first bad one.
TEST(PublicKeys, ParsesBothFormsAndNamesTheFirstBadKey) {
  const std::string current_upper = to_upper_unicode(kCurrentHex);
  std::string current_base64(kCurrentBase64);
  struct Case {
    std::string setting;
    std::size_t keys;   // when parsed
    std::string error;  // otherwise
  };
  // Blanks around entries are ignored, but an empty entry between or after commas counts as a bad
  // key; only a wholly blank setting is "no key given". In base64, 32 bytes take 43 characters and
  // one "=". The 43rd carries 4 bits of data and 2 that must be zero: Y is 011000, while Z is
  // 011001 and has a stray bit. The hex cases of 62 and 66 digits are one byte short and one byte
  // long.
  const Case cases[] = {
      {current_base64, 1, ""},
      {std::string(kCurrentHex), 1, ""},
      {current_upper, 1, ""},
      {fmt::format("{}, {}", current_base64, kNextHex), 2, ""},
      {fmt::format("  {}\t,{} ", kNextHex, current_base64), 2, ""},
      {"", 0, "no key given"},
      {"  ", 0, "no key given"},
      {fmt::format("{},,{}", current_base64, kNextHex), 0, "key 2 is not 32 bytes of base64 or 64 hex digits"},
      {fmt::format("{},", current_base64), 0, "key 2 is not 32 bytes of base64 or 64 hex digits"},
      {fmt::format("{}, {}, nope", current_base64, kNextHex), 0, "key 3 is not 32 bytes of base64 or 64 hex digits"},
      {current_base64.substr(0, 43), 0, "key 1 is not 32 bytes of base64 or 64 hex digits"},         // no padding
      {current_base64.substr(0, 42) + "Z=", 0, "key 1 is not 32 bytes of base64 or 64 hex digits"},  // stray bits
      {std::string(kCurrentHex.substr(0, 62)), 0, "key 1 is not 32 bytes of base64 or 64 hex digits"},
      {std::string(kCurrentHex) + "00", 0, "key 1 is not 32 bytes of base64 or 64 hex digits"},
      {"g" + std::string(kCurrentHex.substr(1)), 0, "key 1 is not 32 bytes of base64 or 64 hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto keys = parse_public_keys(c.setting);
    // An empty error text marks the cases that must parse.
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << keys.error().joined();
      EXPECT_EQ(keys->size(), c.keys);
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().message, c.error);
    }
  }
}

TEST(PublicKeys, BothFormsNameTheSameKeyAndItsFingerprint) {
  const auto from_base64 = parse_public_keys(kCurrentBase64);
  const auto from_hex = parse_public_keys(kCurrentHex);
  const auto next = parse_public_keys(kNextHex);
  // Checked with ASSERT because the lines below dereference all three results.
  ASSERT_TRUE(from_base64 && from_hex && next);
  EXPECT_EQ(*from_base64, *from_hex);
  // Whatever form a key was given in, it is written back as base64.
  EXPECT_EQ(public_key_text(from_hex->front()), kCurrentBase64);
  // The first 16 hex digits of `sha256sum` over the raw key bytes.
  EXPECT_EQ(key_fingerprint(from_hex->front()), "SHA256:d3975a470e03d5d0");
  EXPECT_EQ(key_fingerprint(next->front()), "SHA256:376f456862b8280a");
}

// Keys given as a value (as the entry point hands down the build's) decide per channel, by the
// channel's name in upper case; dev stays in development mode whatever is given for it.
TEST(SigningKeysValue, KeyedChannelsRequireASignatureAndRefuseReplays) {
  // DEV is given a usable key on purpose, to show that it is ignored; the channels without an
  // entry stay on placeholders.
  const SigningKeys keys{{{"INT", std::string(kCurrentBase64)}, {"DEV", std::string(kCurrentBase64)}}};
  Manifest older;
  older.published_at = "2025-03-01T11:00:00Z";
  Manifest installed;
  installed.published_at = "2025-03-01T12:00:00Z";
  // Four days after the installed release, so that its time lies in the past and counts fully as a
  // lower bound.
  const Timestamp now = parse_rfc3339("2025-03-05T00:00:00Z").value();
  // Both spellings must find the key stored under INT, while the messages repeat the channel as
  // the caller wrote it.
  for (const char* channel : {"int", "Int"}) {
    SCOPED_TRACE(channel);
    const Status unsigned_one = verify_manifest_signature(older, channel, keys);
    ASSERT_FALSE(unsigned_one);
    EXPECT_EQ(unsigned_one.error().message,
              fmt::format("Manifest has no signature; the {} channel requires one", channel));
    // This check is separate from the signature check: the unsigned manifest reaches it and is
    // refused for its time alone.
    const Status replay = check_manifest_not_replayed(older, installed, channel, keys, now);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().message,
              "Refusing manifest published at 2025-03-01T11:00:00Z before the installed release's "
              "2025-03-01T12:00:00Z");
  }
  // The same manifests pass here for two reasons: dev ignores its key, and prod has none.
  for (const char* channel : {"dev", "prod"}) {
    SCOPED_TRACE(channel);
    EXPECT_TRUE(verify_manifest_signature(older, channel, keys));
    EXPECT_TRUE(check_manifest_not_replayed(older, installed, channel, keys, now));
  }
  EXPECT_TRUE(signing_key_status("int", keys).enabled);
  EXPECT_EQ(signing_key_status("int", keys).fingerprints, std::vector<std::string>{"SHA256:d3975a470e03d5d0"});
  EXPECT_EQ(signing_key_summary(keys),
            "INT: configured (SHA256:d3975a470e03d5d0), GMT: dev placeholder, PTR: dev placeholder, PROD: dev "
            "placeholder, DEV: always skipped");
}

TEST(Replay, PublicationTimesAreComparedAsInstants) {
  struct Case {
    const char* name;
    std::string remote;
    std::optional<std::string> local;  // published_at of the installed copy; none: no copy
    std::string error;                 // empty: accepted
  };
  // Times with offsets are converted first: 14:00+02:00 equals 12:00Z and is accepted, 11:00-02:00
  // is 13:00Z and newer, and 13:00+02:00 is 11:00Z and refused although its text sorts higher. An
  // installed time that cannot be read blocks nothing, but an unreadable remote time is refused
  // even when nothing is installed.
  const Case cases[] = {
      {"no installed copy", "2025-03-01T12:00:00Z", std::nullopt, ""},
      {"newer", "2025-03-02T00:00:00Z", "2025-03-01T12:00:00Z", ""},
      {"same", "2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z", ""},
      {"same instant, other offset", "2025-03-01T14:00:00+02:00", "2025-03-01T12:00:00Z", ""},
      {"newer though smaller as text", "2025-03-01T11:00:00-02:00", "2025-03-01T12:00:00Z", ""},
      {"installed time unreadable", "2025-03-01T12:00:00Z", "yesterday", ""},
      {"installed time empty", "2025-03-01T12:00:00Z", "", ""},
      {"older", "2025-03-01T11:59:59Z", "2025-03-01T12:00:00Z",
       "Refusing manifest published at 2025-03-01T11:59:59Z before the installed release's 2025-03-01T12:00:00Z"},
      {"older though larger as text", "2025-03-01T13:00:00+02:00", "2025-03-01T12:00:00Z",
       "Refusing manifest published at 2025-03-01T13:00:00+02:00 before the installed release's "
       "2025-03-01T12:00:00Z"},
      {"older by a fraction", "2025-03-01T12:00:00.5Z", "2025-03-01T12:00:00.75Z",
       "Refusing manifest published at 2025-03-01T12:00:00.5Z before the installed release's "
       "2025-03-01T12:00:00.75Z"},
      {"remote time unreadable", "March 1st", "2025-03-01T12:00:00Z",
       "Manifest publication time `March 1st` cannot be read"},
      {"remote time empty, nothing installed", "", std::nullopt, "Manifest publication time `` cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest remote;
    remote.published_at = c.remote;
    std::optional<Manifest> local;
    if (c.local) {
      local.emplace();
      local->published_at = *c.local;
    }
    // Called directly, the time check knows neither channel nor keys, so its refusals can be seen
    // even in a build without keys.
    const Status checked = check_published_not_older(remote, local, parse_rfc3339("2025-03-05T00:00:00Z").value());
    EXPECT_EQ(checked ? "" : checked.error().message, c.error);
    // This build has no keys: every channel is in development mode, where nothing is refused.
    for (const char* channel : {"dev", "int", "prod"})
      EXPECT_TRUE(
          check_manifest_not_replayed(remote, local, channel, built_signing_keys(), std::chrono::system_clock::now()));
  }
}

// A release published with a mistyped time (2062 for 2026) must not hold back every later one:
// an installed time more than a day past the clock is no floor, one within that day still is.
TEST(Replay, AnInstalledTimeFarPastTheClockIsNoFloor) {
  const Timestamp now = parse_rfc3339("2026-03-01T12:00:00Z").value();
  struct Case {
    const char* name;
    std::string remote;
    std::string local;
    std::string error;  // empty: accepted
    bool ignored;       // the installed time is skipped with a WARN line
  };
  // With the clock at 12:00 on 1 March the margin ends at 12:00 on 2 March. That very instant
  // still holds back older releases; one second more does not. 13:00:01+01:00 is 12:00:01Z and so
  // is past it as well. In the last case both times lie ahead of the clock and the newer release
  // is still accepted.
  const Case cases[] = {
      {"decades ahead", "2026-03-01T11:00:00Z", "2062-03-01T12:00:00Z", "", true},
      {"a second past the margin", "2026-02-01T00:00:00Z", "2026-03-02T12:00:01Z", "", true},
      {"past the margin through its offset", "2026-02-01T00:00:00Z", "2026-03-02T13:00:01+01:00", "", true},
      {"at the margin", "2026-02-01T00:00:00Z", "2026-03-02T12:00:00Z",
       "Refusing manifest published at 2026-02-01T00:00:00Z before the installed release's 2026-03-02T12:00:00Z",
       false},
      {"an hour ahead", "2026-03-01T12:30:00Z", "2026-03-01T13:00:00Z",
       "Refusing manifest published at 2026-03-01T12:30:00Z before the installed release's 2026-03-01T13:00:00Z",
       false},
      {"a real replay", "2026-01-10T08:00:00Z", "2026-02-20T08:00:00Z",
       "Refusing manifest published at 2026-01-10T08:00:00Z before the installed release's 2026-02-20T08:00:00Z",
       false},
      {"newer than a time within the margin", "2026-03-02T00:00:00Z", "2026-03-01T18:00:00Z", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    Manifest remote;
    remote.published_at = c.remote;
    Manifest local;
    local.published_at = c.local;
    const Status checked = check_published_not_older(remote, local, now);
    EXPECT_EQ(checked ? "" : checked.error().message, c.error);
    if (c.ignored) {
      // The installed time is quoted as written, offset included, while the clock is shown in UTC.
      EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                                 "WARN dm_updater::manifest: Ignoring the installed release's publication time {}: it "
                                 "lies more than 24 hours past this computer's clock (2026-03-01T12:00:00Z), so it "
                                 "cannot hold back newer releases",
                                 c.local)});
    } else {
      // Inside the margin the check logs nothing, whether it accepts or refuses.
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

}  // namespace
}  // namespace dm
