// Phased rollouts: an installation's place (stable per installation and release, even over
// installations, different from release to release), the percent a rollout reaches against a
// clock passed in, the manifest's rollout (its JSON, what is refused, the signature over it), the
// installation's identity, and the publisher's rollout changes on an output directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "install/identity.hpp"
#include "install/layout.hpp"
#include "manifest/channels.hpp"
#include "publish_rollout.hpp"
#include "signing.hpp"
#include "support/temp_dir.hpp"
#include "update/rollout.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

// The origin of the phase hours in these tests: clocks are written as this time plus or minus some
// hours.
constexpr std::string_view kPublished = "2025-03-01T12:00:00Z";

fs::path fixture_key(std::string_view name) {
  return fs::path(DM_SOURCE_DIR) / "tests" / "fixtures" / "signing" / (std::string(name) + ".pem");
}

Timestamp published_time() { return *parse_rfc3339(kPublished); }

// Identities as new_installation_id writes them, from a fixed seed: the figures are the same at
// every run.
std::vector<std::string> seeded_ids(std::size_t count) {
  // `{:016x}` pads each 64-bit number with zeros, so two of them always make the 32 lowercase hex
  // digits an identity needs, even when a number is small.
  std::mt19937_64 rng(20250301);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(fmt::format("{:016x}{:016x}", rng(), rng()));
  return ids;
}

// Each phase is written as hours after publication, then percent: `{24, 25}` is 25% from hour 24.
// Without `paused` the rollout follows its phases; with it, that percent holds instead.
Rollout phases(std::vector<RolloutPhase> list, std::optional<std::uint32_t> paused = std::nullopt) {
  Rollout r;
  r.phases = std::move(list);
  r.paused_percent = paused;
  return r;
}

// Starts out unsigned and without a rollout, so each test adds just what it examines.
Manifest sample_manifest() {
  Manifest m;
  m.version = "1.2.3";
  m.channel = "int";
  m.published_at = std::string(kPublished);
  m.files.push_back({"macos-universal", true, "duskmere-1.2.3-macos-universal.tar.zst", std::string(64, 'b'), 5});
  return m;
}

// The pinned value is worked out again from the hash: the first 16 hex digits of the SHA-256 are
// read as a 64-bit number, divided by 2^64 and multiplied by 100. A digest starting with 8 and
// fifteen zeros would give 50. Any change to the hashed text, its prefix and line breaks included,
// moves installations to other places and so changes who a running rollout reaches.
TEST(RolloutPlace, IsTheSameForAnInstallationAndReleaseAndLiesInRange) {
  const std::string id = new_installation_id();
  ASSERT_TRUE(is_installation_id(id)) << id;
  EXPECT_NE(id, new_installation_id());
  const double place = rollout_place(id, "1.2.3");
  EXPECT_EQ(place, rollout_place(id, "1.2.3"));
  EXPECT_GE(place, 0.0);
  // 100 is excluded, so a rollout at 100% reaches every place with a strict comparison, and one at
  // 0% reaches none.
  EXPECT_LT(place, 100.0);
  // Pinned: the place is a function of the identity and the version only, in every build.
  EXPECT_NEAR(rollout_place("00000000000000000000000000000000", "1.0.0"),
              static_cast<double>(std::stoull(
                  sha256_hex("dm-rollout\n00000000000000000000000000000000\n1.0.0").substr(0, 16), nullptr, 16)) /
                  18446744073709551616.0 * 100.0,
              1e-9);
}

// Counts the share of installations below several percents. With 100000 identities the standard
// deviation at 50% is about 0.16 points, so the tolerance of 0.5 is a little over three of them,
// and the fixed seed keeps the result from varying between runs.
TEST(RolloutPlace, SpreadsEvenlyOverInstallations) {
  const std::vector<std::string> ids = seeded_ids(100000);
  for (std::string_view version : {"1.0.0", "1.0.1", "2.0.0-beta.1"}) {
    std::vector<double> places;
    for (const std::string& id : ids) places.push_back(rollout_place(id, version));
    for (double percent : {1.0, 5.0, 25.0, 50.0, 75.0, 99.0}) {
      // Strictly below, the same rule by which `rollout_stand` decides whether a place is reached.
      const auto below = std::count_if(places.begin(), places.end(), [&](double p) { return p < percent; });
      const double share = 100.0 * static_cast<double>(below) / static_cast<double>(places.size());
      EXPECT_NEAR(share, percent, 0.5) << version << " at " << percent << "%";
    }
  }
}

// Were the order the same for each release, the same installations would go first every time. The
// version is part of the hash, so each release shuffles them anew.
TEST(RolloutPlace, TheFirstGroupDiffersFromReleaseToRelease) {
  const std::vector<std::string> ids = seeded_ids(20000);
  auto first_group = [&](std::string_view version) {
    std::set<std::string> group;
    for (const std::string& id : ids)
      if (rollout_place(id, version) < 5.0) group.insert(id);
    return group;
  };
  // About 5% of 20000, or 1000 installations, belong to each group. Independent groups then have
  // about 50 in common, and the limit of 15% allows about 150.
  const std::set<std::string> a = first_group("1.0.0");
  const std::set<std::string> b = first_group("1.0.1");
  std::size_t both = 0;
  for (const std::string& id : a) both += b.count(id);
  // Independent places share about 5% of a group; one group following another would share all.
  EXPECT_GT(a.size(), 800u);
  EXPECT_LT(static_cast<double>(both), 0.15 * static_cast<double>(a.size())) << both << " of " << a.size();
}

// The percent is that of the latest phase whose hour has come, and a phase begins exactly at its
// hour. Before the first phase, or when the publication time cannot be read, the first phase's
// percent applies.
TEST(RolloutPercent, FollowsThePhasesAgainstTheClock) {
  const Rollout three = phases({{0, 5}, {24, 25}, {72, 100}});
  const Timestamp t0 = published_time();
  struct Case {
    const char* name;
    Rollout rollout;
    std::string published_at;
    Timestamp now;
    std::uint32_t percent;
  };
  // With an offset, 14:00+02:00 is 12:00 UTC, the same instant as `kPublished`, so hour 24 falls
  // on the second phase. The paused row sits at hour 100, where the phases alone would give 100,
  // and still gets 25. Phases that begin at hour 6 already give their 10% at hour 1.
  const Case cases[] = {
      {"a clock before publication counts as the first phase", three, std::string(kPublished), t0 - hours(5), 5},
      {"at publication", three, std::string(kPublished), t0, 5},
      {"a minute before the second phase", three, std::string(kPublished), t0 + hours(24) - minutes(1), 5},
      {"exactly at the second phase", three, std::string(kPublished), t0 + hours(24), 25},
      {"in the second phase", three, std::string(kPublished), t0 + hours(71), 25},
      {"exactly at the last phase", three, std::string(kPublished), t0 + hours(72), 100},
      {"long after", three, std::string(kPublished), t0 + hours(5000), 100},
      {"publication time with an offset", three, "2025-03-01T14:00:00+02:00", t0 + hours(24), 25},
      {"a time that does not parse counts as the first phase", three, "yesterday", t0 + hours(100), 5},
      {"paused", phases({{0, 5}, {24, 25}, {72, 100}}, 25), std::string(kPublished), t0 + hours(100), 25},
      {"paused at 0 before publication", phases({{0, 5}}, 0), std::string(kPublished), t0 - hours(1), 0},
      {"a first phase that starts later", phases({{6, 10}, {12, 50}}), std::string(kPublished), t0 + hours(1), 10},
  };
  for (const Case& c : cases) EXPECT_EQ(rollout_percent(c.rollout, c.published_at, c.now), c.percent) << c.name;
}

TEST(RolloutStand, TakesThePlacesBelowThePercent) {
  Manifest m = sample_manifest();
  const std::string id = "0123456789abcdef0123456789abcdef";
  const double place = rollout_place(id, m.version);
  // A single phase from hour 0, read at the publication time, makes the rollout's percent exactly
  // the argument. The lambda changes `m` itself, but the place depends only on the identity and
  // the version.
  const auto at = [&](std::uint32_t percent) {
    m.rollout = phases({{0, percent}});
    return rollout_stand(m, id, published_time());
  };
  EXPECT_EQ(at(0).place, place);
  EXPECT_FALSE(at(0).reached());
  // The cast drops the fraction: a place of 37.4 is not reached at 37% and is reached at 38%. A
  // place of exactly 37 behaves the same, since the comparison is strict.
  EXPECT_FALSE(at(static_cast<std::uint32_t>(place)).reached());
  EXPECT_TRUE(at(static_cast<std::uint32_t>(place) + 1).reached());
  EXPECT_TRUE(at(100).reached());
  // Places are cut to two decimals, not rounded. Rounded, 4.999 would show as 5.00 and look as if
  // a 5% rollout had missed it, and 99.999 would show as 100, which no place can be.
  EXPECT_LT(shown_place(99.999), 100.0);
  EXPECT_DOUBLE_EQ(shown_place(4.999), 4.99);
}

TEST(ManifestRollout, ReadsAndWritesOnlyWhenPresent) {
  Manifest plain = sample_manifest();
  const std::string plain_text = write_manifest(plain);
  EXPECT_EQ(plain_text.find("rollout"), std::string::npos);
  // A manifest without a rollout is written as it always was.
  EXPECT_EQ(plain_text,
            "{\n  \"version\": \"1.2.3\",\n  \"channel\": \"int\",\n  \"build_number\": 0,\n"
            "  \"published_at\": \"2025-03-01T12:00:00Z\",\n  \"files\": [\n    {\n"
            "      \"platform\": \"macos-universal\",\n      \"available\": true,\n"
            "      \"url\": \"duskmere-1.2.3-macos-universal.tar.zst\",\n      \"sha256\": \"" +
                std::string(64, 'b') + "\",\n      \"size_bytes\": 5\n    }\n  ]\n}");
  // One rollout is running and one paused, so the text is covered both with and without
  // `paused_percent`.
  for (const Rollout& rollout : {phases({{0, 5}, {24, 25}, {72, 100}}), phases({{0, 5}, {24, 25}}, 5)}) {
    Manifest m = sample_manifest();
    m.rollout = rollout;
    const std::string text = write_manifest(m);
    auto read = parse_manifest(text);
    ASSERT_TRUE(read) << read.error().joined();
    // Both directions are checked: reading gives back an equal manifest, and writing that one
    // again gives the same bytes.
    EXPECT_EQ(*read, m);
    EXPECT_EQ(write_manifest(*read), text);
  }
}

// The rows reach the parser as JSON text because some of them, such as a negative hour or a
// fractional percent, cannot be held by the `Rollout` type at all.
TEST(ManifestRollout, RefusesMalformedRollouts) {
  struct Case {
    const char* name;
    const char* rollout;
    const char* error;
  };
  const Case cases[] = {
      {"no phases", R"({"phases": []})", "Invalid rollout: it has no phases"},
      {"phases missing", R"({"paused_percent": 5})", "missing field `phases`"},
      {"percent past 100", R"({"phases": [{"after_hours": 0, "percent": 101}]})",
       "Invalid rollout: percent 101 is more than 100"},
      {"hours not increasing", R"({"phases": [{"after_hours": 24, "percent": 5}, {"after_hours": 24, "percent": 25}]})",
       "Invalid rollout: phase at hour 24 does not come after hour 24"},
      {"percent decreasing", R"({"phases": [{"after_hours": 0, "percent": 25}, {"after_hours": 24, "percent": 5}]})",
       "Invalid rollout: percent 5 at hour 24 is less than the 25 before it"},
      {"negative hours", R"({"phases": [{"after_hours": -1, "percent": 5}]})", "u32"},
      {"fractional percent", R"({"phases": [{"after_hours": 0, "percent": 2.5}]})", "u32"},
      {"paused past 100", R"({"phases": [{"after_hours": 0, "percent": 5}], "paused_percent": 200})",
       "Invalid rollout: paused percent 200 is more than 100"},
  };
  // Taking the closing brace off a valid manifest lets each row append its rollout as one more
  // field and close the object again, so the rollout is the only thing wrong with the text.
  std::string base = write_manifest(sample_manifest());
  base.pop_back();  // the closing brace
  for (const Case& c : cases) {
    auto read = parse_manifest(base + ",\n  \"rollout\": " + c.rollout + "\n}");
    ASSERT_FALSE(read) << c.name;
    // Searched for rather than compared whole, since a row such as `u32` names just a part of the
    // message.
    EXPECT_NE(read.error().joined().find(c.error), std::string::npos) << c.name << ": " << read.error().joined();
  }
}

TEST(ManifestRollout, ASignatureRefusesAChangedRollout) {
  Manifest m = sample_manifest();
  m.rollout = phases({{0, 5}, {24, 25}, {72, 100}});
  ASSERT_TRUE(tools::sign_manifest(m, fixture_key("current")));
  const std::string key = public_key_text(*tools::signing_public_key(fixture_key("current")));
  // The unchanged manifest has to verify first; otherwise the refusals below could come from a
  // wrong key or channel and would prove nothing about the rollout.
  ASSERT_TRUE(verify_manifest_signature_with_key(m, "int", key));
  // Widening a phase, adding a pause, dropping the last phase and removing the rollout altogether
  // must each break the signature.
  const std::vector<std::function<void(Manifest&)>> changes = {
      [](Manifest& c) { c.rollout->phases[0].percent = 100; },
      [](Manifest& c) { c.rollout->paused_percent = 5; },
      [](Manifest& c) { c.rollout->phases.pop_back(); },
      [](Manifest& c) { c.rollout.reset(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Each change starts from a fresh copy of the signed manifest, so no refusal is owed to the
    // change before it.
    Manifest changed = m;
    changes[i](changed);
    EXPECT_FALSE(verify_manifest_signature_with_key(changed, "int", key)) << "change " << i;
  }
  // A rollout added to a release signed without one is refused as well.
  Manifest plain = sample_manifest();
  ASSERT_TRUE(tools::sign_manifest(plain, fixture_key("current")));
  // This rollout offers the release to everyone from hour 0, and adding it still breaks the
  // signature.
  plain.rollout = phases({{0, 100}});
  EXPECT_FALSE(verify_manifest_signature_with_key(plain, "int", key));
}

// The second argument allows writing. The first load creates the file and the second reads it, so
// the installation keeps its place in a rollout from run to run.
TEST(InstallationIdentity, IsMadeOnceAndKept) {
  TempDir dir;
  const fs::path file = dir / kInstallationIdName;
  const InstallationId made = load_installation_id(dir.path(), true);
  EXPECT_EQ(made.origin, InstallationId::Origin::Created);
  EXPECT_FALSE(made.unsaved);
  // The file holds the bare 32 digits with no line end; with one, the next load would take it for
  // malformed.
  EXPECT_EQ(read_file(file), made.id);
  const InstallationId again = load_installation_id(dir.path(), true);
  EXPECT_EQ(again.origin, InstallationId::Origin::Read);
  EXPECT_EQ(again.id, made.id);
}

TEST(InstallationIdentity, AMalformedOneIsReplacedAndAReadOnlyRunSavesNothing) {
  // In turn: empty, too short, uppercase digits, a trailing line break, and the right length with
  // characters that are not hex.
  const std::string malformed[] = {"", "0123", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef\n",
                                   std::string(32, 'g')};
  for (const std::string& text : malformed) {
    TempDir dir;
    const fs::path file = dir / kInstallationIdName;
    write_file(file, text);
    // Without leave to write, the caller still gets a valid identity to work with, but the file
    // keeps its text and `unsaved` says the identity was not stored.
    const InstallationId unsaved = load_installation_id(dir.path(), false);
    EXPECT_EQ(unsaved.origin, InstallationId::Origin::Replaced);
    EXPECT_TRUE(unsaved.unsaved);
    EXPECT_TRUE(is_installation_id(unsaved.id));
    EXPECT_EQ(read_file(file), text);
    // The origin is `Replaced` once more because the read-only load left the malformed text in
    // place; now the new identity is written over it.
    const InstallationId replaced = load_installation_id(dir.path(), true);
    EXPECT_EQ(replaced.origin, InstallationId::Origin::Replaced) << text;
    EXPECT_EQ(read_file(file), replaced.id);
  }
  // With no file at all, a read-only load likewise makes an identity without creating the file.
  TempDir empty;
  EXPECT_TRUE(load_installation_id(empty.path(), false).unsaved);
  EXPECT_FALSE(fs::exists(empty / kInstallationIdName));
}

TEST(InstallationIdentity, ALinkIsNeitherReadNorWrittenThrough) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  // Well formed on purpose: if the link were followed, this identity would be accepted, so getting
  // another one shows that the link itself was turned down.
  const std::string planted = "0123456789abcdef0123456789abcdef";
  write_file(outside, planted);
  fs::create_directory(dir / "install");
  fs::create_symlink(outside, dir / "install" / kInstallationIdName);
  const InstallationId id = load_installation_id(dir / "install", true);
  EXPECT_EQ(id.origin, InstallationId::Origin::Replaced);
  EXPECT_NE(id.id, planted);
  // Writing through the link would have changed this file. The link is replaced by a file of its
  // own instead, as the next check shows.
  EXPECT_EQ(read_file(outside), planted);
  EXPECT_FALSE(fs::is_symlink(dir / "install" / kInstallationIdName));
}

TEST(PublisherRollout, ReadsPhasesFromTheCommandLine) {
  auto read = tools::parse_rollout_phases("0:5,24:25,72:100");
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(*read, phases({{0, 5}, {24, 25}, {72, 100}}));
  EXPECT_EQ(tools::rollout_phases_text(*read), "0:5,24:25,72:100");
  // An empty text or a trailing comma counts as an empty phase, not as nothing. A sign is no part
  // of a whole number, so `-5` fails as a number, while 150 reads as a number and fails the limit
  // of 100.
  const std::pair<const char*, const char*> refused[] = {
      {"", "phase `` is not HOURS:PERCENT"},
      {"0:5,", "phase `` is not HOURS:PERCENT"},
      {"0-5", "phase `0-5` is not HOURS:PERCENT"},
      {"0:5,x:10", "hours `x` is not a whole number"},
      {"0:-5", "percent `-5` is not a whole number"},
      {"0:5,24:150", "percent 150 is more than 100"},
      {"24:5,0:25", "phase at hour 0 does not come after hour 24"},
  };
  for (const auto& [text, error] : refused) {
    auto r = tools::parse_rollout_phases(text);
    ASSERT_FALSE(r) << text;
    // The whole argument is quoted before the reason, so the user sees which option text was meant
    // even when only one phase in it is wrong.
    EXPECT_EQ(r.error().joined(), fmt::format("Invalid rollout `{}`: {}", text, error));
  }
}

TEST(PublisherRollout, PausesResumesAndChangesPhasesOfAnOutputDirectory) {
  TempDir out;
  Manifest m = sample_manifest();
  m.rollout = phases({{0, 5}, {24, 25}, {72, 100}});
  write_file(out / kManifestFileName, write_manifest(m));
  // Hour 30 lies between the phases at 24 and 72, so the rollout stands at 25% and that is the
  // percent a pause must freeze.
  const Timestamp day_two = published_time() + hours(30);

  tools::RolloutEdit edit;
  edit.out_dir = out.path();
  edit.change = tools::RolloutChange::Pause;
  auto paused = tools::edit_rollout(edit, day_two);
  ASSERT_TRUE(paused) << paused.error().joined();
  EXPECT_EQ(paused->rollout->paused_percent, 25u);
  // The edit has to be in the file too, not just in the manifest returned.
  EXPECT_EQ(parse_manifest(read_file(out / kManifestFileName))->rollout, paused->rollout);
  // Phase hours count from the publication time, so an edit that moved it would restart the
  // rollout.
  EXPECT_EQ(paused->published_at, kPublished);

  edit.change = tools::RolloutChange::Phases;
  // At hour 30 these phases alone would give 5%, yet the pause at 25 survives: changing the phases
  // does not resume the rollout.
  edit.phases = phases({{0, 5}, {48, 50}});
  auto rephased = tools::edit_rollout(edit, day_two);
  ASSERT_TRUE(rephased) << rephased.error().joined();
  EXPECT_EQ(rephased->rollout, phases({{0, 5}, {48, 50}}, 25));

  edit.change = tools::RolloutChange::Resume;
  auto resumed = tools::edit_rollout(edit, day_two);
  ASSERT_TRUE(resumed) << resumed.error().joined();
  EXPECT_EQ(resumed->rollout, phases({{0, 5}, {48, 50}}));
  // Built from the original manifest with only the rollout replaced. Comparing the whole file
  // shows that three edits in a row changed nothing else.
  Manifest expected = m;
  expected.rollout = phases({{0, 5}, {48, 50}});
  EXPECT_EQ(read_file(out / kManifestFileName), write_manifest(expected));
}

// A halt offers the release to nobody who has not taken it, whatever the rollout was: updaters
// read paused_percent 0 as no place reached. A resume follows the phases again.
struct HaltCase {
  const char* name;
  std::optional<Rollout> rollout;
  std::optional<Rollout> resumed;  // after --resume
};

TEST(PublisherRollout, AHaltReachesNobodyNewAndAResumeFollowsThePhasesAgain) {
  // A halt puts 0 in place of an earlier pause, and a resume removes the pause rather than
  // restoring the earlier one: the row paused at 50% comes back running. A release without a
  // rollout gains one, as `paused_percent` needs a place to live, and its resume leaves a single
  // phase at 100%.
  const HaltCase rows[] = {
      {"running at 25%", phases({{0, 5}, {24, 25}, {72, 100}}), phases({{0, 5}, {24, 25}, {72, 100}})},
      {"paused at 50%", phases({{0, 50}}, 50), phases({{0, 50}})},
      {"halted already", phases({{0, 100}}, 0), phases({{0, 100}})},
      {"published without a rollout", std::nullopt, phases({{0, 100}})},
  };
  const Timestamp day_two = published_time() + hours(30);
  for (const HaltCase& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir out;
    Manifest m = sample_manifest();
    m.rollout = row.rollout;
    write_file(out / kManifestFileName, write_manifest(m));
    tools::RolloutEdit edit;
    edit.out_dir = out.path();
    edit.change = tools::RolloutChange::Halt;
    auto halted = tools::edit_rollout(edit, day_two);
    ASSERT_TRUE(halted) << halted.error().joined();
    // Read back from disk, since the file is what gets distributed; the checks below use this copy
    // and not the returned one.
    const auto written = parse_manifest(read_file(out / kManifestFileName));
    ASSERT_TRUE(written) << written.error().joined();
    ASSERT_TRUE(written->rollout);
    EXPECT_EQ(written->rollout->paused_percent, 0u);
    EXPECT_EQ(written->published_at, kPublished);
    // A place is never below 0, so percent 0 reaches no one. The clock is set 1000 hours further
    // on, past the last phase of each row, to show that time does not lift a halt.
    for (const std::string& id : seeded_ids(200)) {
      EXPECT_FALSE(rollout_stand(*written, id, day_two + hours(1000)).reached()) << id;
    }
    edit.change = tools::RolloutChange::Resume;
    auto resumed = tools::edit_rollout(edit, day_two);
    ASSERT_TRUE(resumed) << resumed.error().joined();
    EXPECT_EQ(resumed->rollout, row.resumed);
  }
}

TEST(PublisherRollout, KeepsASignedManifestSignedAndRefusesWhatItCannotDo) {
  TempDir out;
  Manifest m = sample_manifest();
  ASSERT_TRUE(tools::sign_manifest(m, fixture_key("current")));
  const std::string signed_text = write_manifest(m);
  write_file(out / kManifestFileName, signed_text);

  tools::RolloutEdit edit;
  edit.out_dir = out.path();
  edit.change = tools::RolloutChange::Pause;
  edit.signing_key = fixture_key("current");
  // A pause needs a rollout to freeze, unlike a halt, which makes one. The key is given here, so
  // the refusal cannot be about signing.
  auto no_rollout = tools::edit_rollout(edit, published_time());
  ASSERT_FALSE(no_rollout);
  EXPECT_EQ(no_rollout.error().joined(), "1.2.3 has no rollout to pause");

  edit.change = tools::RolloutChange::Phases;
  edit.phases = phases({{0, 0}, {24, 100}});
  // The signature covers the rollout, so writing this edit without a key would leave a manifest
  // that no longer verifies. It is refused instead.
  edit.signing_key.reset();
  auto unsigned_over_signed = tools::edit_rollout(edit, published_time());
  ASSERT_FALSE(unsigned_over_signed);
  EXPECT_EQ(unsigned_over_signed.error().joined(),
            "manifest.json of 1.2.3 is signed: give --signing-key to sign it again");
  // Compared after both refusals: neither may have touched the file.
  EXPECT_EQ(read_file(out / kManifestFileName), signed_text);

  edit.signing_key = fixture_key("current");
  auto resigned = tools::edit_rollout(edit, published_time());
  ASSERT_TRUE(resigned) << resigned.error().joined();
  const std::string key = public_key_text(*tools::signing_public_key(fixture_key("current")));
  auto written = parse_manifest(read_file(out / kManifestFileName));
  ASSERT_TRUE(written);
  // Checked on the manifest read back from disk, so the new signature has to match the rollout as
  // it was written. The edit also shows that phases can be given to a release published without
  // any.
  EXPECT_TRUE(verify_manifest_signature_with_key(*written, "int", key));
  EXPECT_EQ(written->rollout, phases({{0, 0}, {24, 100}}));
}

}  // namespace
}  // namespace dm::test
