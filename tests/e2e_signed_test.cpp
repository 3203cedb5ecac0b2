// Signed releases through the updater variant whose int channel trusts two keys (the current one
// and the next, as during a key rotation), against a local update host. Manifests are signed with
// the test-only keys in tests/fixtures/signing.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/layout.hpp"
#include "signing.hpp"
#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// Expected fingerprints of the "current" and "next" fixture keys. They are compared with the
// updater's own output, so replacing a fixture key means changing its constant too. The refusal
// and status texts below list the current key first, then the next.
constexpr std::string_view kCurrentFingerprint = "SHA256:d3975a470e03d5d0";
constexpr std::string_view kNextFingerprint = "SHA256:376f456862b8280a";

// Turns a key's short name into its path: "next" becomes tests/fixtures/signing/next.pem under
// DM_SOURCE_DIR. Whether the file exists is not checked here.
fs::path fixture_key(std::string_view name) {
  return fs::path(DM_SOURCE_DIR) / "tests" / "fixtures" / "signing" / (std::string(name) + ".pem");
}

// Reuses the command line and environment of the ordinary updater and swaps just the program, so
// it relies on command() putting the program in element 0.
RunResult run_signed(const UpdaterEnv& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv = env.command(args);
  argv[0] = DM_UPDATER_SIGNED_BINARY;
  return run_program(argv, env.env());
}

// --no-launch keeps the client from starting, so no client touches the state file while a test
// compares it.
RunResult update(const UpdaterEnv& env, std::string_view channel) {
  return run_signed(env, {"--channel", std::string(channel), "update", "--no-launch"});
}

// The manifest is taken by value, so the caller's object keeps its old signature. A failed signing
// is recorded without ending the test, and the manifest is still returned; error() is read only in
// the failing case.
Manifest signed_by(Manifest manifest, std::string_view key) {
  const Status signed_ok = tools::sign_manifest(manifest, fixture_key(key));
  EXPECT_TRUE(signed_ok) << (signed_ok ? "" : signed_ok.error().joined());
  return manifest;
}

// The release of `version` for the int channel, published at `published_at` and signed by `key`.
Manifest signed_release(UpdaterEnv& env, std::string_view version, std::string_view published_at,
                        std::string_view key = "current") {
  // Signing comes last because the signature covers the manifest's content: a field set afterwards
  // could make it invalid, as the ChangedAfterSigning cases below show.
  Manifest manifest = env.stage(built_release(version));
  manifest.channel = "int";
  manifest.published_at = published_at;
  return signed_by(manifest, key);
}

// Serves `manifest`, updates through `channel`, and confirms the client's start.
void install(UpdaterEnv& env, const Manifest& manifest, std::string_view channel = "int") {
  env.serve(manifest);
  RunResult r = update(env, channel);
  // ASSERT in a helper returns from the helper alone. The calling test goes on with the failure
  // recorded, but without the confirmed start written below.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  write_file(env.install_dir() / kStateFileName, R"({"status": "success"})");
}

// What a refused update must leave alone: the installation and the state file.
struct DiskState {
  TreeSnapshot tree;
  std::string state;
  // Both members are read at construction, so the object must be built after the setup and before
  // the run it is meant to guard.
  explicit DiskState(const UpdaterEnv& env)
      : tree(env.installation()), state(read_file(env.install_dir() / kStateFileName)) {}
};

// The staging directory has to be absent outright rather than equal to its earlier self, so a
// refused run may not leave a partial download behind.
void expect_unchanged(const DiskState& before, const UpdaterEnv& env) {
  EXPECT_TRUE(SameTree(before.tree, env.installation()));
  EXPECT_EQ(read_file(env.install_dir() / kStateFileName), before.state);
  EXPECT_FALSE(fs::exists(env.install_dir() / kStagingDirName));
}

// The parameter is the short name of the fixture key that signs the release.
class E2eSignedKeys : public ::testing::TestWithParam<std::string> {};

TEST_P(E2eSignedKeys, EitherKeyOfTheRotationInstallsTheRelease) {
  UpdaterEnv env;
  const Manifest manifest = signed_release(env, "1.0.0", "2025-03-01T12:00:00Z", GetParam());
  env.serve(manifest);

  RunResult r = update(env, "int");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Any name but "current" is taken for the next key, so a third parameter value would need its
  // own branch here.
  const std::string_view fingerprint = GetParam() == "current" ? kCurrentFingerprint : kNextFingerprint;
  EXPECT_TRUE(Contains(r.out, fmt::format("Manifest signature verified for int channel (key {})", fingerprint)));
  EXPECT_EQ(env.installed_version(), "1.0.0");
  // The stored manifest must match the signed one byte for byte, signature included.
  EXPECT_EQ(read_file(env.install_dir() / kManifestFileName), write_manifest(manifest));
}

INSTANTIATE_TEST_SUITE_P(Rotation, E2eSignedKeys, ::testing::Values("current", "next"));

// serve runs after signing, so an edit made in it is not covered by the signature unless the
// function signs again. error is matched as a prefix, so a case may give just the part it cares
// about.
struct Refusal {
  std::string name;
  std::function<Manifest(Manifest)> serve;  // from the signed manifest of 2.0.0 to the one served
  std::string error;                        // the start of standard error
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// Refusal. It makes a failing case show its name.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// nullopt removes the signature and a string replaces it; the signed content stays as it was.
Manifest with_signature(Manifest m, std::optional<std::string> signature) {
  m.signature = std::move(signature);
  return m;
}

// Shared opening of the errors for a signature that is present but not accepted; each case appends
// its cause. An unsigned manifest is refused with a different message and does not use it.
const std::string kFailed = "Error: Manifest signature verification failed for int channel\n\nCaused by:\n    ";

class E2eSignedRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(E2eSignedRefusal, LeavesTheInstallationAsItWasAndSaysWhy) {
  const Refusal& c = GetParam();
  UpdaterEnv env;
  // A properly signed 1.0.0 goes in first, so that the refusal has an installation to preserve.
  install(env, signed_release(env, "1.0.0", "2025-03-01T12:00:00Z"));
  // 2.0.0 is dated a day after the installed release, so its publication time gives no reason to
  // refuse it and the signature decides.
  env.serve(c.serve(signed_release(env, "2.0.0", "2025-03-02T12:00:00Z")));
  const DiskState before(env);

  RunResult r = update(env, "int");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Searching backwards from position 0 can match only at position 0, so this tests that standard
  // error starts with the expected text.
  EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
  expect_unchanged(before, env);
  // The refusal has to come from the manifest alone, before the package of 2.0.0 is requested.
  EXPECT_TRUE(env.requests_for("/" + tools::default_package_url("2.0.0")).empty());
}

// The untrusted case strips the signature and signs again with a key that is not configured. The
// truncated case stays decodable: 64 bytes take 88 base64 characters, and the first 84 decode to
// 84 / 4 * 3 = 63 bytes, one too few, so the length check has to catch it.
INSTANTIATE_TEST_SUITE_P(
    Manifests, E2eSignedRefusal,
    ::testing::Values(
        Refusal{
            "SignedByAnUntrustedKey", [](Manifest m) { return signed_by(with_signature(m, std::nullopt), "other"); },
            kFailed + fmt::format("no configured key accepts it ({}, {})\n", kCurrentFingerprint, kNextFingerprint)},
        Refusal{"PackageDigestChangedAfterSigning",
                [](Manifest m) {
                  // 64 hexadecimal digits keep the form of a SHA-256 digest, so the value is wrong
                  // without being malformed.
                  m.files[0].sha256 = std::string(64, 'a');
                  return m;
                },
                kFailed + "no configured key accepts it"},
        Refusal{"PackageUrlChangedAfterSigning",
                [](Manifest m) {
                  // This url is well formed and names the package of the release already
                  // installed, so nothing but the signature speaks against it.
                  m.files[0].url = tools::default_package_url("1.0.0");
                  return m;
                },
                kFailed + "no configured key accepts it"},
        Refusal{"Unsigned", [](Manifest m) { return with_signature(m, std::nullopt); },
                "Error: Manifest has no signature; the int channel requires one\n"},
        Refusal{"MalformedSignature", [](Manifest m) { return with_signature(m, "not base64!"); },
                kFailed + "the signature is not 64 bytes of base64\n"},
        Refusal{"TruncatedSignature", [](Manifest m) { return with_signature(m, m.signature->substr(0, 84)); },
                kFailed + "the signature is not 64 bytes of base64\n"}),
    CaseName());

TEST(E2eSignedReplay, AnOlderSignedManifestServedAgainIsRefused) {
  UpdaterEnv env;
  const Manifest old_release = signed_release(env, "1.0.0", "2025-01-10T08:00:00Z");
  install(env, old_release);
  // The newer release is signed with the other key, so the time comparison has to hold across a
  // key rotation as well.
  const Manifest current = signed_release(env, "2.0.0", "2025-03-01T12:00:00Z", "next");
  install(env, current);
  const DiskState before(env);

  // The replayed manifest still carries a valid signature from a trusted key; its earlier
  // publication time is the one ground for refusing it.
  env.serve(old_release);
  RunResult replayed = update(env, "int");
  EXPECT_EQ(replayed.exit_code, 1) << replayed.out;
  EXPECT_EQ(replayed.err,
            "Error: Refusing manifest published at 2025-01-10T08:00:00Z before the installed release's "
            "2025-03-01T12:00:00Z\n");
  expect_unchanged(before, env);
  EXPECT_EQ(env.installed_version(), "2.0.0");

  // The installed release itself, published at the same time, is still fine.
  env.serve(current);
  // Equal times pass, so the refusal applies to strictly earlier ones.
  RunResult same = update(env, "int");
  EXPECT_EQ(same.exit_code, 0) << same.out << same.err;
  EXPECT_TRUE(Contains(same.out, "Already up to date: 2.0.0"));
}

// A release published with a mistyped year is installed; the next honest release, published
// before that date, is still taken, and the updater says which installed time it ignored.
TEST(E2eSignedReplay, AFutureDatedInstalledReleaseDoesNotFreezeTheChannel) {
  UpdaterEnv env;
  // Nothing is installed yet, so there is no earlier time to compare with and the far date gets
  // in. The test needs this date to stay more than 24 hours ahead of the clock of the machine
  // running it.
  install(env, signed_release(env, "1.0.0", "2062-03-01T12:00:00Z"));
  env.serve(signed_release(env, "2.0.0", "2025-03-02T12:00:00Z"));

  RunResult r = update(env, "int");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The expected text stops at the parenthesis because the clock reading after it differs from run
  // to run.
  EXPECT_TRUE(Contains(r.out,
                       "Ignoring the installed release's publication time 2062-03-01T12:00:00Z: it lies more "
                       "than 24 hours past this computer's clock ("));
  EXPECT_EQ(env.installed_version(), "2.0.0");

  // The honest release is now the floor again: an older one served after it is refused.
  env.serve(signed_release(env, "1.0.0", "2025-03-01T12:00:00Z"));
  RunResult replayed = update(env, "int");
  EXPECT_EQ(replayed.exit_code, 1) << replayed.out;
  EXPECT_EQ(replayed.err,
            "Error: Refusing manifest published at 2025-03-01T12:00:00Z before the installed release's "
            "2025-03-02T12:00:00Z\n");
  EXPECT_EQ(env.installed_version(), "2.0.0");
}

// Every string in warnings must appear in the updater's standard output.
struct DevelopmentCase {
  std::string channel;
  std::vector<std::string> warnings;
};
void PrintTo(const DevelopmentCase& c, std::ostream* os) { *os << c.channel; }

class E2eSignedDevelopmentMode : public ::testing::TestWithParam<DevelopmentCase> {};

// Without a key the signature is not checked and neither is the publication time: an older
// release is installed as any other.
TEST_P(E2eSignedDevelopmentMode, ChannelsWithoutAKeyOnlyWarn) {
  const DevelopmentCase& c = GetParam();
  UpdaterEnv env;
  install(env, signed_release(env, "2.0.0", "2025-03-01T12:00:00Z"), c.channel);
  // Being older and signed with an untrusted key, this release would be refused twice over on the
  // int channel.
  env.serve(signed_release(env, "1.0.0", "2025-01-10T08:00:00Z", "other"));

  RunResult r = update(env, c.channel);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string& warning : c.warnings) EXPECT_TRUE(Contains(r.out, warning));
  EXPECT_EQ(env.installed_version(), "1.0.0");
}

// The channel becomes the suffix of the test name, so it must be unique among the rows and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Channels, E2eSignedDevelopmentMode,
    ::testing::Values(DevelopmentCase{"dev",
                                      {"Signature verification SKIPPED for dev channel - development key in use"}},
                      DevelopmentCase{"gmt",
                                      {"Signature verification SKIPPED for gmt channel - development key in use",
                                       "Build with DM_UPDATE_PUBLIC_KEY_GMT to enable verification"}}),
    [](const ::testing::TestParamInfo<DevelopmentCase>& row) { return row.param.channel; });

TEST(E2eSignedPublish, TheSignedOutputOfThePublisherInstalls) {
  UpdaterEnv env;
  // The publisher writes straight into the host's directory for the int channel, so its output is
  // served without passing through the test's own manifest helpers. This checks that publisher and
  // updater agree on what is signed.
  const fs::path out = env.host_root() / "int";
  RunResult published =
      run_program({DM_PUBLISH_BINARY, "--client-dir", built_release("1.0.0").tree.string(), "--out-dir", out.string(),
                   "--version", "1.0.0", "--channel", "int", "--signing-key", fixture_key("next").string()},
                  env.env());
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  EXPECT_TRUE(Contains(published.out, "manifest.json (signed)\n"));

  RunResult r = update(env, "int");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, fmt::format("Manifest signature verified for int channel (key {})", kNextFingerprint)));
  EXPECT_EQ(env.installed_version(), "1.0.0");
  // The comparison is with the file the publisher wrote, so the updater must store the manifest
  // unaltered.
  EXPECT_EQ(read_file(env.install_dir() / kManifestFileName), read_file(out / "manifest.json"));
}

// Fingerprints name the keys; the keys themselves are never shown.
TEST(E2eSignedStatus, ShowsTheFingerprintOfEachKey) {
  UpdaterEnv env;
  RunResult text = run_signed(env, {"status"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, fmt::format("Signing keys: INT: configured ({} {}), GMT: dev placeholder, PTR: dev "
                                             "placeholder, PROD: dev placeholder, DEV: always skipped\n",
                                             kCurrentFingerprint, kNextFingerprint)));
  EXPECT_TRUE(Contains(text.out, fmt::format("\n  int: 2 Ed25519 keys configured (verification enabled): {}, {}\n"
                                             "  gmt: development placeholder (verification disabled)\n",
                                             kCurrentFingerprint, kNextFingerprint)));

  RunResult json = run_signed(env, {"--quiet", "--json", "status"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // With exceptions turned off, malformed output yields a discarded value, which the next line
  // reports together with the text.
  const auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out;
  EXPECT_EQ(doc["signature_verification"]["int"]["enabled"], true);
  EXPECT_EQ(doc["signature_verification"]["int"]["fingerprints"],
            nlohmann::json::array({kCurrentFingerprint, kNextFingerprint}));
  // A channel without keys reports an empty array rather than leaving the member out.
  EXPECT_EQ(doc["signature_verification"]["gmt"]["fingerprints"], nlohmann::json::array());

  for (const std::string& out : {text.out, json.out}) {
    EXPECT_EQ(out.find("4WIM81e0"), std::string::npos) << out;
    EXPECT_EQ(out.find("465bf6f1"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace dm::test
