// The last good installation survives what a player's machine does to a run: a rollback killed
// half way, an update that failed after its apply, a second updater, a package naming the
// updater's own entries, links planted where the updater writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "install/layout.hpp"
#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// Installs `version` and marks it started once, so the next update backs it up.
void install(UpdaterEnv& env, std::string_view version) {
  env.publish(version);
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  write_file(env.install_dir() / kStateFileName, R"({"status": "success"})");
}

// Enough files in the installation that removing and copying them back takes a while.
void add_saved_games(const UpdaterEnv& env, int count) {
  for (int i = 0; i < count; ++i)
    write_file(env.install_dir() / "saves" / fmt::format("slot-{}.sav", i), fmt::format("save {}", i));
}

TEST(E2eBackup, RollbackKilledHalfWayIsFinishedByTheNextRun) {
  UpdaterEnv env;
  install(env, "1.0.0");
  add_saved_games(env, 4000);
  install(env, "2.0.0");
  ASSERT_EQ(env.backup_version(), "1.0.0");
  const fs::path marker = env.install_dir() / kRestoreMarkerName;
  bool cut = false;
  for (int attempt = 0; attempt < 5 && !cut; ++attempt) {
    BackgroundProcess rollback(env.command({"rollback"}), env.env(), env.home() / "rollback.log");
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker) || rollback.exited(); }));
    rollback.kill_now();
    cut = fs::exists(marker);
  }
  ASSERT_TRUE(cut) << "no kill landed inside the restore";

  env.publish("3.0.0");
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Previous rollback did not finish; restoring the backup again"));
  EXPECT_EQ(env.installed_version(), "3.0.0");
  EXPECT_EQ(env.backup_version(), "1.0.0") << "the backup must still be the last good installation";
  EXPECT_EQ(read_file(env.install_dir() / kBackupDirName / "saves" / "slot-3999.sav"), "save 3999");
  EXPECT_FALSE(fs::exists(marker));
}

// The run applied 1.0.1 and then failed on the asset bundle: the installation holds an untried
// 1.0.1 that its local manifest copy does not name. The next update, of the same release or of a
// newer one, must keep 1.0.0 as the backup.
TEST(E2eBackup, UpdateAfterOneThatFailedAfterItsApplyKeepsTheBackup) {
  for (const char* next : {"1.0.1", "1.0.2"}) {
    SCOPED_TRACE(next);
    UpdaterEnv env;
    install(env, "1.0.0");
    Manifest manifest = env.stage(built_release("1.0.1"));
    env.add_asset(manifest, "bundle");
    env.serve(manifest);
    fs::remove(env.host_root() / "assets.dmpak");  // the bundle answers 404
    RunResult failed = env.run({"update", "--no-launch"});
    ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    EXPECT_EQ(env.state().status, UpdateStatus::Pending);
    EXPECT_EQ(env.installed_version(), "1.0.1");

    Manifest retry = env.stage(built_release(next));
    env.add_asset(retry, "bundle");
    env.serve(retry);
    RunResult retried = env.run({"update", "--no-launch"});
    ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
    EXPECT_EQ(env.installed_version(), next);
    EXPECT_EQ(env.backup_version(), "1.0.0") << "the untried installation must not become the backup";

    RunResult rolled = env.run({"rollback"});
    ASSERT_EQ(rolled.exit_code, 0) << rolled.out << rolled.err;
    EXPECT_EQ(env.installed_version(), "1.0.0");
  }
}

TEST(E2eBackup, SecondUpdaterWaitsBrieflyThenStopsWithoutTouchingAnything) {
  UpdaterEnv env;
  install(env, "1.0.0");
  env.serve(env.stage(built_release("2.0.0", 3 * 1024 * 1024)));
  env.host().set_bytes_per_second(128 * 1024);  // slow enough to outlast the three waits below
  BackgroundProcess first(env.command({"update", "--no-launch"}), env.env(), env.home() / "first.log");
  const fs::path partial = env.install_dir() / kStagingDirName / tools::default_package_url("2.0.0");
  ASSERT_TRUE(wait_until([&] { return fs::exists(partial); })) << read_file(env.home() / "first.log");

  // `launch` waits too: the client must never start while an update is under way.
  for (const char* command : {"launch", "update", "cleanup"}) {
    SCOPED_TRACE(command);
    RunResult second = env.run({command});
    EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
    EXPECT_TRUE(
        Contains(second.err, fmt::format("Another dm-updater is already working on {}", env.install_dir().string())));
  }
  RunResult status = env.run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(Contains(status.out, "Status: Downloading"));

  env.host().set_bytes_per_second(0);
  ASSERT_TRUE(wait_until([&] { return first.exited(); }, std::chrono::seconds(60)));
  EXPECT_EQ(first.exit_code(), 0) << read_file(env.home() / "first.log");
  EXPECT_EQ(env.installed_version(), "2.0.0");
  EXPECT_EQ(env.backup_version(), "1.0.0");
  EXPECT_FALSE(fs::exists(env.marker())) << "no client was started during the update";
}

TEST(E2eBackup, PackageNamingTheUpdatersOwnEntriesIsRefused) {
  // The records a backup keeps with the tree are the updater's too: a tree copied from an
  // installation carries them, and a shipped manifest copy would name another release.
  for (std::string reserved :
       {".backup/Duskmere.app/Contents/Resources/version.txt", ".Backup/evil", "update-state.json", ".STAGING/x",
        ".dm-updater.lock", ".dm-installation-id", "manifest.json", "installed-files.json.zst",
        "installed-files.record", "updater.log", "updater.log.1"}) {
    SCOPED_TRACE(reserved);
    UpdaterEnv env;
    install(env, "1.0.0");
    install(env, "1.1.0");
    const fs::path tree = env.home() / "hostile";
    write_client_tree(tree, "2.0.0");
    write_file(tree / reserved, "planted by the package");
    const fs::path package = env.home() / "hostile.tar.zst";
    Result<tools::FileDigest> digest = tools::build_package(tree, package);
    ASSERT_TRUE(digest) << digest.error().joined();
    env.serve(env.stage(BuiltRelease{"2.0.0", package, *digest}));

    RunResult r = env.run({"update", "--no-launch"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "Package contains a reserved name: hostile/" + reserved.substr(0, reserved.find('/'))));
    EXPECT_EQ(env.installed_version(), "1.1.0");
    // Refused as the package is first read, before the backup: that stays as it was.
    EXPECT_EQ(env.backup_version(), "1.0.0");
    EXPECT_FALSE(fs::exists(env.install_dir() / "Duskmere.app" / "Contents" / "Resources" / "only-2.0.0.txt"));
  }
}

TEST(E2eBackup, LinksPlantedWhereTheUpdaterWritesAreNeverFollowed) {
  UpdaterEnv env;
  install(env, "1.0.0");
  const fs::path victim = env.home() / "victim.txt";
  write_file(victim, "precious");
  for (const char* name : {"update-state.json.tmp", "manifest.json.tmp", ".dm-updater.lock"}) {
    fs::remove(env.install_dir() / name);
    fs::create_symlink(victim, env.install_dir() / name);
  }
  env.publish("2.0.0");
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(env.installed_version(), "2.0.0");
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
}

// What stands at the lock's name and cannot be opened as this user's lock file (one another user
// left: here a file this user may not read, which root can; a directory; a link) is replaced; the
// update goes on, and a link's target is never touched.
TEST(E2eBackup, ALockFileThatCannotBeOpenedIsReplaced) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& lock, const fs::path& outside);
  };
  const Case cases[] = {
      {"unreadable file",
       [](const fs::path& lock, const fs::path&) {
         write_file(lock, "");
         fs::permissions(lock, fs::perms::none);
       }},
      {"directory", [](const fs::path& lock, const fs::path&) { write_file(lock / "inside", "x"); }},
      {"link", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterEnv env;
    install(env, "1.0.0");
    const fs::path lock = env.install_dir() / kLockFileName;
    const fs::path outside = env.home() / "outside.txt";
    write_file(outside, "precious");
    fs::remove(lock);
    c.plant(lock, outside);
    env.publish("2.0.0");
    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(env.installed_version(), "2.0.0");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_EQ(read_file(outside), "precious");
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_read, fs::perms::owner_read);
  }
}

}  // namespace
}  // namespace dm::test
