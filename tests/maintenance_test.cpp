#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "install/layout.hpp"
#include "install/restore.hpp"
#include "main/maintenance.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/crash_guard.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Timestamp at(std::string_view rfc3339) { return parse_rfc3339(rfc3339).value(); }

TEST(StatusReport, TextWithoutStateFile) {
  EXPECT_EQ(status_report(UpdateState{}, OutputFormat::Text, built_signing_keys()).value(),
            "Status: Idle\n"
            "Startup attempts: 0\n"
            "\n"
            "Signing keys:\n"
            "  int: development placeholder (verification disabled)\n"
            "  gmt: development placeholder (verification disabled)\n"
            "  ptr: development placeholder (verification disabled)\n"
            "  prod: development placeholder (verification disabled)\n"
            "  dev: verification always skipped\n");
}

TEST(StatusReport, TextWithEveryField) {
  UpdateState state;
  state.status = UpdateStatus::RolledBack;
  state.new_version = "2.0.0";
  state.old_version = "1.0.0";
  state.applied_at = at("2025-03-01T12:34:56.789012Z");
  state.startup_attempts = 3;
  state.first_startup_in_window = at("2025-03-01T12:35:00Z");
  state.error = "Rollback performed due to crash loop or manual request";
  const std::string text = status_report(state, OutputFormat::Text, built_signing_keys()).value();
  EXPECT_EQ(text.substr(0, text.find("\n\n")),
            "Status: RolledBack\nNew version: 2.0.0\nOld version: 1.0.0\n"
            "Applied at: 2025-03-01 12:34:56.789012 UTC\nStartup attempts: 3\n"
            "Error: Rollback performed due to crash loop or manual request");
}

TEST(StatusReport, JsonIsSortedAndOmitsAbsentFields) {
  UpdateState state;
  state.status = UpdateStatus::Pending;
  state.new_version = "2.0.0";
  state.applied_at = at("2025-03-01T14:00:00+02:00");
  const std::string json = status_report(state, OutputFormat::Json, built_signing_keys()).value();
  EXPECT_EQ(json.back(), '\n');
  EXPECT_EQ(json.find("null"), std::string::npos);
  EXPECT_EQ(json.find("first_startup_in_window"), std::string::npos);
  const auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["applied_at"], "2025-03-01T12:00:00Z");
  EXPECT_EQ(doc["status"], "pending");
  EXPECT_EQ(doc["startup_attempts"], 0);
  EXPECT_EQ(doc["signature_verification"]["prod"]["enabled"], false);
  EXPECT_EQ(doc["signature_verification"]["dev"]["status"], "dev: verification always skipped");
  // Byte order at every level, two-space indent.
  EXPECT_LT(json.find("\"applied_at\""), json.find("\"new_version\""));
  EXPECT_LT(json.find("\"new_version\""), json.find("\"signature_verification\""));
  EXPECT_LT(json.find("\"signature_verification\""), json.find("\"startup_attempts\""));
  EXPECT_LT(json.find("\"dev\""), json.find("\"gmt\""));
  EXPECT_LT(json.find("\"prod\""), json.find("\"ptr\""));
  EXPECT_NE(json.find("\n  \"status\": \"pending\"\n}"), std::string::npos);
}

// Keeps the installation one level below the temporary directory, so a test can also place files
// outside it. The installation stays empty until a test writes to it, which allows cases without a
// backup or a state file.
class InstallDirTest : public ::testing::Test {
 protected:
  fs::path install() const { return dir_ / "install"; }
  // Lies inside the installation, so a rollback that clears out installed files must still leave a
  // readable state file.
  fs::path state_path() const { return install() / kStateFileName; }

  // An installation of version `v`, and a backup of version "old".
  void make_install(std::string_view v) {
    // The version text is the file content, so reading one file back tells which copy is
    // installed. Pass a version other than "old", or a restore cannot be seen.
    test::write_file(install() / "Duskmere.app/Contents/MacOS/Duskmere", std::string(v));
    test::write_file(install() / "manifest.json", std::string(v));
    test::write_file(install() / ".staging/pkg.tar.zst", "partial");
    test::write_file(install() / ".backup/Duskmere.app/Contents/MacOS/Duskmere", "old");
    test::write_file(install() / ".backup/manifest.json", "old");
  }

  test::TempDir dir_;
};

TEST_F(InstallDirTest, RollbackRestoresTheBackupAndKeepsReservedEntries) {
  make_install("new");
  test::write_file(install() / "only-in-new.txt", "x");
  // A recursive delete that followed the link would take keep.txt with it.
  test::write_file(dir_ / "outside/keep.txt", "keep");
  fs::create_directory_symlink(dir_ / "outside", install() / "link-to-outside");
  StateStore store{state_path(), {}};
  store.state.status = UpdateStatus::Pending;
  store.state.new_version = "new";

  for (int round = 0; round < 2; ++round) {  // a second rollback restores the same copy again
    // The store is reused, so the second round starts from the state the first one left and must
    // succeed without being set to Pending again.
    ASSERT_TRUE(run_rollback(install(), store));
    EXPECT_EQ(test::read_file(install() / "Duskmere.app/Contents/MacOS/Duskmere"), "old");
    EXPECT_EQ(test::read_file(install() / "manifest.json"), "old");
    EXPECT_FALSE(fs::exists(install() / "only-in-new.txt"));
    EXPECT_FALSE(fs::exists(install() / "link-to-outside"));
    EXPECT_EQ(test::read_file(dir_ / "outside/keep.txt"), "keep");  // link removed, target untouched
    EXPECT_EQ(test::read_file(install() / ".staging/pkg.tar.zst"), "partial");
    EXPECT_TRUE(fs::exists(install() / ".backup/manifest.json"));
    // Read from disk rather than from the store, to prove that the rollback saved its result.
    const UpdateState saved = load_state(state_path()).value();
    EXPECT_EQ(saved.status, UpdateStatus::RolledBack);
    EXPECT_EQ(saved.error, "Rollback performed due to crash loop or manual request");
    EXPECT_EQ(saved.new_version, "new");
  }
}

TEST_F(InstallDirTest, RollbackUsesABackupAnInterruptedApplySetAside) {
  make_install("new");
  // Recreates the moment when the only backup is named .backup.old and the marker still stands.
  // The rollback has to find it there and leave it as .backup.
  fs::rename(install() / ".backup", install() / ".backup.old");
  test::write_file(install() / ".apply-in-progress", "");
  StateStore store{state_path(), {}};
  store.state.status = UpdateStatus::Pending;
  ASSERT_TRUE(run_rollback(install(), store));
  EXPECT_EQ(test::read_file(install() / "manifest.json"), "old");
  EXPECT_TRUE(fs::exists(install() / ".backup/manifest.json"));
  EXPECT_FALSE(fs::exists(install() / ".backup.old"));
  EXPECT_FALSE(fs::exists(install() / ".apply-in-progress"));  // the next apply backs up afresh
}

TEST_F(InstallDirTest, RollbackWithoutBackupChangesNothing) {
  test::write_file(install() / "manifest.json", "current");
  StateStore store{state_path(), {}};
  store.state.status = UpdateStatus::Pending;
  // The missing backup has to be noticed before anything is touched, in memory or on disk.
  const auto result = run_rollback(install(), store);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "No backup available for rollback");
  EXPECT_EQ(store.state.status, UpdateStatus::Pending);
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(test::read_file(install() / "manifest.json"), "current");
}

TEST_F(InstallDirTest, CleanupRemovesStagingAndOptionallyBackup) {
  make_install("new");
  test::LogCapture capture;
  ASSERT_TRUE(run_cleanup(install(), CleanupScope::Staging, {}));
  EXPECT_FALSE(fs::exists(install() / ".staging"));
  EXPECT_TRUE(fs::exists(install() / ".backup"));
  // Staging is already gone, so the next run logs only the backup step, and that one line covers
  // both .backup and .backup.old.
  test::write_file(install() / ".backup.old/x", "work copy of an interrupted apply");
  ASSERT_TRUE(run_cleanup(install(), CleanupScope::All, {}));
  EXPECT_FALSE(fs::exists(install() / ".backup"));
  EXPECT_FALSE(fs::exists(install() / ".backup.old"));
  EXPECT_TRUE(fs::exists(install() / "manifest.json"));
  // A directory that does not exist counts as already clean: success, with only the opening and
  // closing lines logged.
  ASSERT_TRUE(run_cleanup(dir_ / "nothing-here", CleanupScope::All, {}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "INFO dm_updater: Cleaning up...",
                                 "INFO dm_updater: Removing staging directory...",
                                 "INFO dm_updater: Cleanup complete.",
                                 "INFO dm_updater: Cleaning up...",
                                 "INFO dm_updater: Removing backup directory...",
                                 "INFO dm_updater: Cleanup complete.",
                                 "INFO dm_updater: Cleaning up...",
                                 "INFO dm_updater: Cleanup complete.",
                             }));
}

// While an apply or a restore is unfinished the backup (and any work copy of it) is the only whole
// last good installation: `cleanup --all` frees the staging directory and keeps it, with an error.
TEST_F(InstallDirTest, CleanupAllKeepsTheBackupWhileAnApplyOrRestoreIsUnfinished) {
  // Each row holds a single sign of unfinished work, so the status alone or either marker alone
  // must be enough to keep the backup.
  struct Case {
    const char* name;
    UpdateStatus status;
    const char* marker;  // nullptr: none
  };
  const Case cases[] = {
      {"state applying", UpdateStatus::Applying, nullptr},
      {"apply marker", UpdateStatus::Downloading, ".apply-in-progress"},
      {"restore marker", UpdateStatus::Pending, ".restore-in-progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the last row's marker, which would otherwise block the next row for the wrong reason.
    // In the first row there is nothing to remove, which remove_all accepts.
    fs::remove_all(install());
    make_install("half");
    test::write_file(install() / ".backup.old/Duskmere.app/Contents/MacOS/Duskmere", "older");
    if (c.marker != nullptr) test::write_file(install() / c.marker, "");
    UpdateState state;
    state.status = c.status;
    // The call fails yet still removes staging, so a caller must not read the error as "nothing
    // changed".
    const Status cleaned = run_cleanup(install(), CleanupScope::All, state);
    ASSERT_FALSE(cleaned);
    EXPECT_TRUE(cleaned.error().message.starts_with("Keeping the backup: an update or a rollback did not finish"));
    EXPECT_FALSE(fs::exists(install() / ".staging"));
    EXPECT_EQ(test::read_file(install() / ".backup/Duskmere.app/Contents/MacOS/Duskmere"), "old");
    EXPECT_TRUE(fs::exists(install() / ".backup.old"));
  }
}

TEST(StartupAttempts, CountsWithinTheWindow) {
  const Timestamp t0 = at("2025-03-01T12:00:00Z");
  struct Case {
    const char* name;
    std::optional<Timestamp> window;
    std::uint32_t attempts;
    Timestamp now;
    std::uint32_t want_attempts;
    Timestamp want_window;
  };
  // The window lasts 300 s, end included. With a window at t0 and two attempts, t0 + 300 s gives 3
  // and keeps t0; one nanosecond more starts again at 1 and moves the window to now. A time before
  // the window still counts, so a clock set back does not reset it. Without a window the count
  // goes on, 4 to 5, and a window opens at now.
  const Case cases[] = {
      {"no window opens one", std::nullopt, 0, t0, 1, t0},
      {"inside", t0, 1, t0 + 10s, 2, t0},
      {"exactly 300 s is inside", t0, 2, t0 + 300s, 3, t0},
      {"just past 300 s opens a new one", t0, 2, t0 + 300s + 1ns, 1, t0 + 300s + 1ns},
      {"clock went back counts", t0, 1, t0 - 1h, 2, t0},
      {"no window keeps counting", std::nullopt, 4, t0, 5, t0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateState state;
    state.first_startup_in_window = c.window;
    state.startup_attempts = c.attempts;
    record_startup_attempt(state, c.now);
    EXPECT_EQ(state.startup_attempts, c.want_attempts);
    EXPECT_EQ(state.first_startup_in_window, c.want_window);
  }
}

TEST_F(InstallDirTest, GuardRollsBackOnTheThirdStartInTheWindow) {
  make_install("new");
  UpdateState pending;
  pending.status = UpdateStatus::Pending;
  ASSERT_TRUE(save_state(pending, state_path()));
  const Timestamp t0 = at("2025-03-01T12:00:00Z");

  for (int start = 1; start <= 2; ++start) {
    // Loading afresh acts like a new process: the count reaches the next start only through the
    // state file. The window opens at t0 + 100 s, so the third start, at 300 s, is 200 s into it.
    StateStore store = StateStore::load(state_path());
    GuardOutcome outcome = run_crash_loop_guard(install(), store, t0 + start * 100s);
    ASSERT_FALSE(outcome.stop) << start;
    EXPECT_EQ(store.state.startup_attempts, static_cast<std::uint32_t>(start));
  }
  test::LogCapture capture;
  StateStore third_store = StateStore::load(state_path());
  GuardOutcome third = run_crash_loop_guard(install(), third_store, t0 + 300s);
  ASSERT_TRUE(third.stop);
  // stop ends this start and result tells how the rollback went, so stopping is not in itself a
  // failure.
  EXPECT_TRUE(third.result);
  EXPECT_TRUE(capture.contains("WARN dm_updater: Crash loop detected! Rolling back to previous version..."));
  EXPECT_EQ(load_state(state_path())->status, UpdateStatus::RolledBack);
  EXPECT_EQ(test::read_file(install() / "manifest.json"), "old");
  // Rolled back: later starts are no longer counted.
  StateStore later = StateStore::load(state_path());
  EXPECT_FALSE(run_crash_loop_guard(install(), later, t0 + 301s).stop);
}

TEST_F(InstallDirTest, GuardWithoutBackupFailsEveryStartInTheWindow) {
  UpdateState pending;
  pending.status = UpdateStatus::Pending;
  pending.startup_attempts = 2;
  const Timestamp t0 = at("2025-03-01T12:00:00Z");
  pending.first_startup_in_window = t0;
  ASSERT_TRUE(save_state(pending, state_path()));
  for (int start = 0; start < 2; ++start) {
    StateStore store = StateStore::load(state_path());
    GuardOutcome outcome = run_crash_loop_guard(install(), store, t0 + 60s);
    ASSERT_TRUE(outcome.stop);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message, "No backup available for rollback");
  }
  // The raised count is saved even though the rollback fails: 2 becomes 3, then 4, so the second
  // start meets the limit and the same error again.
  EXPECT_EQ(load_state(state_path())->startup_attempts, 4u);
}

TEST_F(InstallDirTest, GuardIgnoresAnInvalidStateFile) {
  test::write_file(state_path(), "{ not json");
  StateStore store = StateStore::load(state_path());
  GuardOutcome outcome = run_crash_loop_guard(install(), store, at("2025-03-01T12:00:00Z"));
  EXPECT_FALSE(outcome.stop);
  // Broken text acts like a default state, and the guard does not overwrite it, although it saves
  // the state when a start is counted.
  EXPECT_EQ(store.state, UpdateState{});
  EXPECT_EQ(test::read_file(state_path()), "{ not json");
}

}  // namespace
}  // namespace dm
