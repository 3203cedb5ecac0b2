// The update steps both front ends share: the decision, the crash-loop verdict, the package's place
// below staging, and the asset bundle's outcome.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/path_rules.hpp"
#include "common/sha256.hpp"
#include "install/layout.hpp"
#include "support/temp_dir.hpp"
#include "update/crash_guard.hpp"
#include "update/update_steps.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// The package is entered under the key of the platform the test runs on, so the lookup finds it
// there. The file name in the url is what tells a player package from an editor or gm one; the
// manifest has no other field set for it here.
Manifest manifest_of(std::string version, std::string url) {
  Manifest m;
  m.version = std::move(version);
  m.files.push_back(FileInfo{std::string(kPlatformKey), true, std::move(url), std::string(64, 'a'), 10});
  return m;
}

// Sets only the facts that most tables vary. The others keep their defaults, and a test that needs
// an installation id, a clock or a backup adds them afterwards.
InstallFacts facts_of(bool cut_short, std::optional<std::string> rolled_back_from, bool force) {
  InstallFacts facts;
  facts.cut_short = cut_short;
  facts.rolled_back_from = std::move(rolled_back_from);
  facts.force = force;
  return facts;
}

// Each row is decided five times: plainly, after an apply cut short, after a rollback from the
// published release, the same with force, and after a rollback from another release. Only the
// first result is written in the row; the others are derived from it.
TEST(DecideUpdate, Table) {
  const Manifest remote = manifest_of("1.0.1", "duskmere-1.0.1-macos-universal.tar.zst");
  struct Case {
    const char* name;
    std::optional<Manifest> local;
    UpdateKind kind;
    const char* installed;
    bool wrong_tool_type;
  };
  // Versions are compared for being different, not for being newer: an installed 2.0.0 is updated
  // to the published 1.0.1. No manifest at all counts as version 0.0.0 and not as a wrong tool,
  // whereas a manifest without a package does count as one and reports its empty version.
  const Case cases[] = {
      {"fresh install", std::nullopt, UpdateKind::Redownload, "0.0.0", false},
      {"same version, player package", manifest_of("1.0.1", "duskmere-1.0.1-macos-universal.tar.zst"),
       UpdateKind::UpToDate, "1.0.1", false},
      {"other version, player package", manifest_of("1.0.0", "duskmere-1.0.0-macos-universal.tar.zst"),
       UpdateKind::Update, "1.0.0", false},
      {"newer installed, player package", manifest_of("2.0.0", "duskmere-2.0.0-macos-universal.tar.zst"),
       UpdateKind::Update, "2.0.0", false},
      {"same version, editor package", manifest_of("1.0.1", "duskmere-dmeditor-1.0.1.tar.zst"), UpdateKind::Redownload,
       "1.0.1", true},
      {"other version, gm package", manifest_of("1.0.0", "duskmere-gm-1.0.0.tar.zst"), UpdateKind::Redownload, "1.0.0",
       true},
      {"other version, no package", Manifest{}, UpdateKind::Redownload, "", true},
  };
  for (const Case& c : cases) {
    const UpdateDecision d = decide_update(remote, c.local);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.installed, c.installed) << c.name;
    EXPECT_EQ(d.wrong_tool_type, c.wrong_tool_type) << c.name;
    // An apply cut short turns only "up to date" into installing the same release again.
    const UpdateKind cut_short = c.kind == UpdateKind::UpToDate ? UpdateKind::Unfinished : c.kind;
    // The rows that install something anyway keep their kind, since that run replaces the
    // half-done tree in any case.
    EXPECT_EQ(decide_update(remote, c.local, facts_of(true, {}, false)).kind, cut_short) << c.name;
    // Rolled back from the published release: whatever would install it is held back, unless forced;
    // rolled back from another release changes nothing.
    const bool installs = c.kind == UpdateKind::Update || c.kind == UpdateKind::Redownload;
    // The version equals the published 1.0.1, which is what makes the hold apply. The up-to-date
    // row has nothing to install and therefore nothing to hold back.
    const InstallFacts rolled_back = facts_of(false, "1.0.1", false);
    EXPECT_EQ(decide_update(remote, c.local, rolled_back).kind, installs ? UpdateKind::HeldBack : c.kind) << c.name;
    EXPECT_EQ(decide_update(remote, c.local, facts_of(false, "1.0.1", true)).kind, c.kind) << c.name;
    EXPECT_EQ(decide_update(remote, c.local, facts_of(false, "1.0.0", false)).kind, c.kind) << c.name;
  }
}

// A rollout holds back only an update to another version of an installed game, and only while
// the installation's place is at or above the percent its clock reaches.
TEST(DecideUpdate, RolloutHoldsBackUpdatesOfInstallationsItHasNotReached) {
  const std::string id = "00112233445566778899aabbccddeeff";
  Manifest remote = manifest_of("1.0.1", "duskmere-1.0.1-macos-universal.tar.zst");
  remote.published_at = "2025-03-01T12:00:00Z";
  // The place depends on both the installation and the version, so it is asked for and not written
  // down as a number; the percentages below are then chosen around it.
  const double place = rollout_place(id, remote.version);
  // The cast drops the fraction. For a place of 37.42 this gives 37, which does not reach it, and
  // below + 1 gives 38, which does. A whole place such as 37.00 works too, because a percent equal
  // to the place still holds back.
  const auto below = static_cast<std::uint32_t>(place);  // the percent just not reaching the place
  const std::optional<Manifest> older = manifest_of("1.0.0", "duskmere-1.0.0-macos-universal.tar.zst");
  const std::optional<Manifest> same = manifest_of("1.0.1", "duskmere-1.0.1-macos-universal.tar.zst");
  // Differs from the installed player package in tool type as well as version. Without a rollout
  // this would be a redownload, but it is held like an update.
  const std::optional<Manifest> editor = manifest_of("1.0.0", "duskmere-dmeditor-1.0.0.tar.zst");
  struct Case {
    const char* name;
    std::optional<Manifest> local;
    std::uint32_t percent;
    bool cut_short;
    bool ignore;
    UpdateKind kind;
  };
  // At 0 percent no installation is reached, so the rows that still go ahead there show what a
  // rollout leaves alone: ignoring it, a first install, finishing the same release, and being up
  // to date.
  const Case cases[] = {
      {"not reached", older, below, false, false, UpdateKind::HeldBack},
      {"at 0", older, 0, false, false, UpdateKind::HeldBack},
      {"reached", older, below + 1, false, false, UpdateKind::Update},
      {"at 100", older, 100, false, false, UpdateKind::Update},
      {"ignored", older, 0, false, true, UpdateKind::Update},
      {"a first install gets the game", std::nullopt, 0, false, false, UpdateKind::Redownload},
      {"another tool type of another version", editor, 0, false, false, UpdateKind::HeldBack},
      {"an unfinished apply is finished", same, 0, true, false, UpdateKind::Unfinished},
      {"up to date", same, 0, false, false, UpdateKind::UpToDate},
  };
  for (const Case& c : cases) {
    Rollout rollout;
    // One phase that begins at publication, so the percentage is the same at any later time and is
    // all that varies between rows.
    rollout.phases = {{0, c.percent}};
    remote.rollout = rollout;
    InstallFacts facts = facts_of(c.cut_short, {}, false);
    facts.installation_id = id;
    facts.ignore_rollout = c.ignore;
    // One hour after published_at, well inside that single phase.
    facts.now = *parse_rfc3339("2025-03-01T13:00:00Z");
    const UpdateDecision d = decide_update(remote, c.local, facts);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    // The remaining checks concern the reason for a hold, which a decision that goes ahead does
    // not have.
    if (d.kind != UpdateKind::HeldBack) continue;
    EXPECT_EQ(d.held_by, HoldReason::Rollout) << c.name;
    // Compared exactly, without a tolerance: the decision has to carry the very place computed
    // above, not a rounded one.
    EXPECT_EQ(d.rollout.place, place) << c.name;
    EXPECT_EQ(d.rollout.percent, c.percent) << c.name;
    // The text shows the place with two decimals after shown_place, so the expected line goes
    // through the same function.
    EXPECT_EQ(held_back_line(d, remote.version),
              fmt::format("Not installing 1.0.1 yet: it is rolled out to {}% of players and this installation's "
                          "place is {:.2f} (`update --ignore-rollout` installs it now)",
                          c.percent, shown_place(place)))
        << c.name;
  }
  // The clock moves the release past the installation's place: three days on, the last phase.
  Rollout phased;
  // Each phase is a number of hours after publication and a percentage: nobody at first, everybody
  // from hour 72.
  phased.phases = {{0, 0}, {72, 100}};
  remote.rollout = phased;
  InstallFacts facts = facts_of(false, {}, false);
  facts.installation_id = id;
  // Publication was on 1 March at 12:00, so 72 hours end on 4 March at 12:00. One second earlier
  // the first phase still holds.
  facts.now = *parse_rfc3339("2025-03-04T11:59:59Z");
  EXPECT_EQ(decide_update(remote, older, facts).kind, UpdateKind::HeldBack);
  // Exactly 72 hours: a phase counts from its first second on.
  facts.now = *parse_rfc3339("2025-03-04T12:00:00Z");
  EXPECT_EQ(decide_update(remote, older, facts).kind, UpdateKind::Update);
  // A release rolled back from stays held for that reason, whatever its rollout.
  facts.rolled_back_from = "1.0.1";
  // The clock still stands in the 100 percent phase, so the rollout alone would let this release
  // through and the hold can only come from the rollback.
  const UpdateDecision rolled_back = decide_update(remote, older, facts);
  EXPECT_EQ(rolled_back.kind, UpdateKind::HeldBack);
  EXPECT_EQ(rolled_back.held_by, HoldReason::RolledBack);
}

// A hold never leaves a tree an earlier run left half done: the release its apply was installing is
// finished, another release puts the backup back, and without a backup the release is installed.
TEST(DecideUpdate, AHoldNeverLeavesAnUnfinishedApplyAsItIs) {
  Manifest remote = manifest_of("1.0.1", "duskmere-1.0.1-macos-universal.tar.zst");
  // Zero percent is at or below any place, so the release is held although neither an installation
  // id nor a publication time is set.
  remote.rollout = Rollout{.phases = {{0, 0}}, .paused_percent = {}};
  const std::optional<Manifest> older = manifest_of("1.0.0", "duskmere-1.0.0-macos-universal.tar.zst");
  struct Case {
    const char* name;
    bool cut_short;
    // The release the unfinished apply was installing. Without a value on a cut-short tree there
    // was no target release, as with a repair.
    std::optional<std::string> target;
    bool backup;
    std::optional<std::string> rolled_back_from;
    UpdateKind kind;
  };
  // The target is compared with the published 1.0.1. The same version is finished as an update;
  // 1.0.2 or no target puts the backup back; 1.0.2 without a backup leaves installing the held
  // release as the only way to a whole tree.
  const Case cases[] = {
      {"nothing unfinished", false, std::nullopt, true, std::nullopt, UpdateKind::HeldBack},
      {"the held release itself", true, "1.0.1", true, std::nullopt, UpdateKind::Update},
      {"another release", true, "1.0.2", true, std::nullopt, UpdateKind::PutBack},
      {"a repair", true, std::nullopt, true, std::nullopt, UpdateKind::PutBack},
      {"no backup to put back", true, "1.0.2", false, std::nullopt, UpdateKind::Update},
      {"rolled back from it", true, std::nullopt, true, "1.0.1", UpdateKind::PutBack},
  };
  for (const Case& c : cases) {
    InstallFacts facts = facts_of(c.cut_short, c.rolled_back_from, false);
    facts.unfinished_target = c.target;
    facts.backup_holds_client = c.backup;
    const UpdateDecision d = decide_update(remote, older, facts);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    // Each cut-short row gets past the hold, and the decision says so. The first row is a plain
    // hold with nothing overridden.
    EXPECT_EQ(d.hold_overridden, c.cut_short) << c.name;
    // The reason stays recorded even when the hold is overridden. In the last row both reasons
    // apply, and the rollback is the one named.
    EXPECT_EQ(d.held_by, c.rolled_back_from ? HoldReason::RolledBack : HoldReason::Rollout) << c.name;
  }
}

// The state keeps its rolled_back_from value through all the statuses tried here; only the status
// decides whether it becomes a fact.
TEST(InstallFacts, OnlyARolledBackStateNamesTheReleaseItLeft) {
  TempDir dir;
  UpdateState state;
  state.new_version = "1.0.2";  // an update begun later must not count as the release rolled back from
  state.rolled_back_from = "1.0.1";
  for (UpdateStatus status : {UpdateStatus::Idle, UpdateStatus::Pending, UpdateStatus::Success,
                              UpdateStatus::Downloading, UpdateStatus::RolledBack}) {
    state.status = status;
    const InstallFacts facts = install_facts(dir.path(), state, std::nullopt);
    const bool rolled_back = status == UpdateStatus::RolledBack;
    EXPECT_EQ(facts.rolled_back_from, rolled_back ? std::optional<std::string>("1.0.1") : std::nullopt)
        << status_json_text(status);
  }
}

// Three startup attempts make a loop, two do not, and only while the update is pending: nine
// attempts after a success or during an apply mean nothing. The largest count is there because
// arithmetic that added to it would wrap round to 0.
TEST(CrashLoopVerdict, Table) {
  struct Case {
    UpdateStatus status;
    std::uint32_t attempts;
    bool loop;
  };
  for (const Case& c : {Case{UpdateStatus::Pending, 2, false}, Case{UpdateStatus::Pending, 3, true},
                        Case{UpdateStatus::Pending, UINT32_MAX, true}, Case{UpdateStatus::Success, 9, false},
                        Case{UpdateStatus::Applying, 9, false}}) {
    UpdateState state;
    state.status = c.status;
    state.startup_attempts = c.attempts;
    EXPECT_EQ(crash_loop_detected(state), c.loop) << c.attempts;
  }
}

// Two situations are kept apart: no entry for this platform is a success holding an empty
// optional, while an entry that lacks its digest is an error.
TEST(PlatformPackage, NoPackageIsAValueNotAnError) {
  Manifest m = manifest_of("1.0.0", "duskmere-1.0.0-macos-universal.tar.zst");
  m.files.front().platform = "windows-x64";
  auto found = find_platform_package(m);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  // The platform is put back first, because the missing digest only matters for an entry that is
  // found.
  m.files.front().platform = std::string(kPlatformKey);
  m.files.front().sha256.reset();
  EXPECT_EQ(find_platform_package(m).error().message, "Missing sha256 in manifest");
}

// Two dots count only as a whole path component, so "a..b" is accepted. A component of ".." is
// refused even in "a/..", which climbs no higher than the starting directory, and an empty path is
// refused too.
TEST(PathRules, UrlsStayInsideTheirDirectory) {
  for (const char* inside : {"a.tar.zst", "releases/1.0.0/a.tar.zst", "./a", "a..b"}) EXPECT_TRUE(stays_inside(inside));
  for (const char* outside : {"", "/etc/passwd", "../a", "releases/../../a", "a/.."})
    EXPECT_FALSE(stays_inside(outside));
}

TEST(PackageDownload, PathBelowStagingOrRefused) {
  TempDir dir;
  // The subdirectory in the url is kept below staging, and the call itself creates the staging
  // directory.
  auto ok = prepare_package_download({"releases/a.tar.zst", std::string(64, 'a'), 1}, "dev", dir.path());
  ASSERT_TRUE(ok) << ok.error().joined();
  EXPECT_EQ(ok->path, dir.path() / kStagingDirName / "releases/a.tar.zst");
  EXPECT_TRUE(ok->url.ends_with("/releases/a.tar.zst")) << ok->url;
  EXPECT_TRUE(fs::is_directory(dir.path() / kStagingDirName));
  // The last one neither is absolute nor climbs; it names no file, and is refused with the same
  // message.
  for (const char* bad : {"/tmp/a.tar.zst", "../a.tar.zst", "releases/"}) {
    auto refused = prepare_package_download({bad, std::string(64, 'a'), 1}, "dev", dir.path());
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message,
              std::string("Refusing package url with an absolute path or '..' component: ") + bad);
  }
}

// Both outcomes must be settled from the manifest and the disk alone. The flag is set by the
// reporter's callback and has to stay false through both calls.
TEST(AssetBundle, OutcomesWithoutATransfer) {
  TempDir dir;
  Manifest m = manifest_of("1.0.0", "duskmere-1.0.0-macos-universal.tar.zst");
  bool asked = false;
  const StepReporter reporter{log::get(log::kMain), [&](std::string_view) { asked = true; }, {}, {}};
  // This manifest has no asset url yet, which is enough for the answer.
  EXPECT_EQ(sync_asset_bundle(m, "dev", dir.path(), reporter, HttpOptions{}), AssetOutcome::NotInRelease);

  write_file(dir.path() / kAssetBundleName, "bundle");
  m.asset_url = "assets.dmpak";
  // The digest is taken from the same six bytes that were written to disk, and the size matches
  // them, so the file already is the release's bundle.
  Sha256 sha;
  sha.update("bundle", 6);
  m.asset_sha256 = sha.final_hex();
  m.asset_size_bytes = 6;
  EXPECT_EQ(sync_asset_bundle(m, "dev", dir.path(), reporter, HttpOptions{}), AssetOutcome::AlreadyCurrent);
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace dm::test
