// The updater killed (SIGKILL) in the middle of its work: the next run recovers, the state file
// always parses, and the backup keeps the last good installation.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "install/layout.hpp"
#include "install/tree.hpp"
#include "platform/atomic_file.hpp"
#include "support/e2e_env.hpp"
#include "support/file_gate.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPadding = 3 * 1024 * 1024;

TEST(E2eInterrupt, KilledDuringDownloadResumesOnTheNextRun) {
  UpdaterEnv env;
  const BuiltRelease& release = built_release("1.0.0", kPadding);
  env.serve(env.stage(release));
  env.host().set_bytes_per_second(512 * 1024);
  const fs::path partial = env.install_dir() / kStagingDirName / tools::default_package_url("1.0.0");
  {
    BackgroundProcess updater(env.command({"update", "--no-launch"}), env.env(), env.home() / "first-run.log");
    ASSERT_TRUE(wait_until([&] { return size_or_zero(partial) > 0; })) << read_file(env.home() / "first-run.log");
    updater.kill_now();
  }
  const std::uint64_t kept = size_or_zero(partial);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, release.digest.size);
  EXPECT_EQ(env.state().status, UpdateStatus::Downloading);

  env.host().set_bytes_per_second(0);
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Resuming download from byte"));
  const auto requests = env.requests_for("/" + tools::default_package_url("1.0.0"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range.rfind("bytes=", 0), 0u);
  EXPECT_EQ(env.installed_version(), "1.0.0");
  EXPECT_TRUE(SameTree(unpacked_over({}, release), env.unpacked()));
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
}

// Installs 1.0.0 and then 2.0.0, so the backup holds 1.0.0 and the installation 2.0.0, and publishes 3.0.0.
void install_two_versions(UpdaterEnv& env) {
  for (const char* version : {"1.0.0", "2.0.0"}) {
    env.publish(version);
    ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
    write_file(env.install_dir() / kStateFileName, R"({"status": "success"})");
  }
  env.publish("3.0.0");
}

// `tree` with every directory given owner read, write and search, as the installation is while
// tar unpacks into it (read-only directories of the release are opened for the owner first).
TreeSnapshot opened_for_owner(TreeSnapshot tree) {
  for (auto& [path, entry] : tree) {
    if (entry.kind == TreeEntry::Kind::Directory) entry.mode |= 0700;
  }
  return tree;
}

TEST(E2eInterrupt, KilledDuringApplyKeepsTheBackupAndTheNextRunFinishes) {
  for (const bool unpack_first : {false, true}) {
    SCOPED_TRACE(unpack_first ? "killed after unpacking" : "killed before unpacking");
    UpdaterEnv env;
    install_two_versions(env);
    const TreeSnapshot before = env.installation();
    const TreeSnapshot updated = updated_from(before, built_release("2.0.0"), built_release("3.0.0"));
    ASSERT_NO_FATAL_FAILURE(cut_apply(env, unpack_first));
    EXPECT_EQ(env.state().status, UpdateStatus::Applying);
    EXPECT_EQ(env.installed_version(), unpack_first ? "3.0.0" : "2.0.0");
    if (unpack_first) {
      // Killed in tar: what only 2.0.0 had goes only after the unpacking.
      EXPECT_TRUE(SameTree(unpacked_over(before, built_release("3.0.0")), env.unpacked()));
    } else {
      EXPECT_TRUE(SameTree(opened_for_owner(before), env.installation()));
    }
    EXPECT_TRUE(SameTree(before, env.backup()));

    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(env.installed_version(), "3.0.0");
    EXPECT_TRUE(SameTree(updated, env.unpacked()));
    EXPECT_TRUE(SameTree(before, env.backup())) << "the backup must still be the last good installation";
    EXPECT_EQ(env.state().status, UpdateStatus::Pending);
  }
}

// A read-only directory, with a read-only one inside, that is the same in every version of
// sealed_release: a delta between two versions does not name it.
const std::string kSealedDir = "Duskmere.app/Contents/Resources/sealed";

// The test client of `version` with kSealedDir, and a level.bin of 16 MiB of its own (a delta
// apply building it takes long enough to be killed inside).
const BuiltRelease& sealed_release(std::string_view version) {
  static TempDir store;
  static std::map<std::string, BuiltRelease, std::less<>> cache;
  if (auto it = cache.find(version); it != cache.end()) return it->second;
  const fs::path tree = store / fmt::format("client-{}", version);
  const Status copied = copy_dir_recursive(built_release(version, 0, 16 * 1024 * 1024).tree, tree, {});
  EXPECT_TRUE(copied) << copied.error().joined();
  const fs::path sealed = tree / kSealedDir;
  write_file(sealed / "inner" / "notes.txt", "the same in every version");
  EXPECT_EQ(::chmod((sealed / "inner" / "notes.txt").c_str(), 0444), 0);
  EXPECT_EQ(::chmod((sealed / "inner").c_str(), 0555), 0);
  EXPECT_EQ(::chmod(sealed.c_str(), 0555), 0);
  const fs::path package = store / fmt::format("{}.tar.zst", version);
  return cache.emplace(std::string(version), package_tree(tree, version, package)).first->second;
}

// Whether a file of the client is being built from a delta (its temporary is there).
bool building_from_delta(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kDeltaTempPrefix)) return true;
  }
  return false;
}

struct KilledApply {
  std::string name;
  bool killed_in_delta;  // the killed run applies the delta (else the package, killed in tar)
  bool next_delta;       // the next run applies the delta (else the package)
};
void PrintTo(const KilledApply& c, std::ostream* os) { *os << c.name; }

class E2eKilledApplyModes : public ::testing::TestWithParam<KilledApply> {};

// The killed run opened the release's read-only directories for writing. The next run finishes
// the apply and leaves every listed directory with its listed mode, the ones its delta or package
// does not set included; `verify` finds nothing wrong.
TEST_P(E2eKilledApplyModes, TheNextRunLeavesTheListedModes) {
  const KilledApply& c = GetParam();
  const BuiltRelease& from = sealed_release("1.0.0");
  const BuiltRelease& to = sealed_release("1.0.1");
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 10) << "the kill never landed inside the delta apply";
    UpdaterEnv env;
    env.serve(env.stage(from));
    ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
    write_file(env.install_dir() / kStateFileName, R"({"status": "success"})");
    const TreeSnapshot before = env.installation();
    Manifest with_delta = env.stage(to);
    env.add_delta(with_delta, from, to);
    const Manifest without_delta = env.stage(to);

    env.serve(c.killed_in_delta ? with_delta : without_delta);
    if (c.killed_in_delta) {
      const fs::path resources = env.install_dir() / "Duskmere.app/Contents/Resources";
      if (!kill_when(env, {"update", "--no-launch"}, [&] { return building_from_delta(resources); })) continue;
    } else {
      ASSERT_NO_FATAL_FAILURE(cut_apply(env, false));
    }
    ASSERT_EQ(env.state().status, UpdateStatus::Applying);
    ASSERT_EQ(env.installation().at(kSealedDir).mode, 0755u) << "the killed run opened it for writing";

    env.serve(c.next_delta ? with_delta : without_delta);
    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.next_delta ? "Applying delta" : "Extracting"));
    EXPECT_TRUE(SameTree(updated_from(before, from, to), env.unpacked()));
    RunResult verify = env.run({"verify"});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, E2eKilledApplyModes,
                         ::testing::Values(KilledApply{"DeltaThenDelta", true, true},
                                           KilledApply{"PackageThenDelta", false, true},
                                           KilledApply{"DeltaThenPackage", true, false}),
                         CaseName());

// A tree an apply cut short holds parts of two releases: `launch` does not start it, says why, and
// starts the client once the updater has finished the apply.
TEST(E2eInterrupt, LaunchRefusesATreeAnApplyLeftHalfDone) {
  UpdaterEnv env;
  install_two_versions(env);
  ASSERT_NO_FATAL_FAILURE(cut_apply(env, true));
  RunResult r = env.run({"launch"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err,
                       "Not starting the client: The update to 3.0.0 did not finish; running the updater "
                       "(`update`) finishes it"));
  EXPECT_EQ(env.state().status, UpdateStatus::Applying) << "nothing changes";

  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  ASSERT_EQ(env.run({"launch"}).exit_code, 0);
  EXPECT_EQ(env.wait_for_client(), "Duskmere client started 3.0.0\n");
}

// A player frees space with `cleanup --all` after an apply was cut short: the backup, the only whole
// copy of the last good installation, stays. Removed by hand anyway, the next update never takes
// the half-applied tree it finds for the last good installation.
TEST(E2eInterrupt, CleanupAfterAnApplyCutShortKeepsTheBackup) {
  UpdaterEnv env;
  install_two_versions(env);
  const TreeSnapshot before = env.installation();
  ASSERT_NO_FATAL_FAILURE(cut_apply(env, false));
  write_file(env.install_dir() / "Duskmere.app/Contents/Resources/version.txt", "3.0.0 (half)");

  RunResult cleanup = env.run({"cleanup", "--all"});
  EXPECT_EQ(cleanup.exit_code, 1) << cleanup.out << cleanup.err;
  EXPECT_TRUE(Contains(cleanup.err, "Keeping the backup: an update or a rollback did not finish"));
  EXPECT_FALSE(fs::exists(env.install_dir() / kStagingDirName));
  EXPECT_TRUE(SameTree(before, env.backup()));

  ASSERT_TRUE(remove_tree(env.install_dir() / kBackupDirName));
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Previous apply did not finish and no backup is left; applying without one"));
  EXPECT_EQ(env.installed_version(), "3.0.0");
  EXPECT_FALSE(fs::exists(env.install_dir() / kBackupDirName)) << "a half-applied tree is never a backup";
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
}

// `applying` with a local copy that already names the new release (a power loss after an older
// updater saved the copy first): the next run installs the release again instead of calling it
// up to date, and keeps the backup.
TEST(E2eInterrupt, ApplyingWithACopyNamingTheNewReleaseIsInstalledAgain) {
  UpdaterEnv env;
  install_two_versions(env);
  const TreeSnapshot before = env.installation();
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  write_file(env.install_dir() / "Duskmere.app/Contents/Resources/version.txt", "3.0.0 (half)");
  write_file(env.install_dir() / kApplyMarkerName, "");
  write_file(env.install_dir() / kStateFileName,
             R"({"status": "applying", "new_version": "3.0.0", "old_version": "2.0.0"})");

  RunResult check = env.run({"--quiet", "--json", "check"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_TRUE(Contains(check.out, "\"update_available\": true"));
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "WARN The update to 3.0.0 did not finish; installing it again"));
  EXPECT_EQ(env.installed_version(), "3.0.0");
  EXPECT_TRUE(SameTree(before, env.backup())) << "the backup must still be the last good installation";
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
  EXPECT_FALSE(fs::exists(env.install_dir() / kApplyMarkerName));
  // The release to go back to is the backup's, not the one the copy named.
  EXPECT_TRUE(Contains(env.run({"status"}).out, "New version: 3.0.0\nOld version: 2.0.0\n"));
}

// Many small files, so that copying the installation into the backup takes long enough to be
// caught at; their number does not change what is checked.
void add_many_files(const fs::path& dir) {
  for (int i = 0; i < 500; ++i) write_file(dir / ("f" + std::to_string(i / 100)) / std::to_string(i), "x");
}

TEST(E2eInterrupt, KilledWhileCopyingTheBackupLeavesTheInstallationForAFreshOne) {
  constexpr int kTries = 5;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    UpdaterEnv env;
    install_two_versions(env);
    add_many_files(env.install_dir() / "many");
    const TreeSnapshot before = env.installation();
    const TreeSnapshot previous_backup = env.backup();
    if (!kill_update_when_present(env, env.install_dir() / kBackupTempDirName)) continue;

    EXPECT_EQ(env.state().status, UpdateStatus::Downloading) << "nothing was applied yet";
    EXPECT_TRUE(SameTree(before, env.installation()));
    EXPECT_TRUE(SameTree(previous_backup, env.backup())) << "the previous backup stays until a whole copy replaces it";

    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(env.installed_version(), "3.0.0");
    EXPECT_TRUE(SameTree(updated_from(before, built_release("2.0.0"), built_release("3.0.0")), env.unpacked()));
    EXPECT_TRUE(SameTree(before, env.backup()));
    for (std::string_view work : {kBackupTempDirName, kBackupNewDirName, kBackupOldDirName})
      EXPECT_FALSE(fs::exists(env.install_dir() / work)) << work;
    return;
  }
  FAIL() << "in " << kTries << " tries no kill landed while the backup was being copied";
}

// The entries under `dir` (links not followed) whose names start with `prefix`.
std::vector<fs::path> entries_named(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// A killed run's temporaries stay through read-only commands and are gone once the next run that
// takes the install directory for its work has started; the records themselves stay.
void expect_swept_only_by_the_next_holder(const UpdaterEnv& env, const std::vector<fs::path>& temporaries) {
  ASSERT_FALSE(temporaries.empty());
  const std::string state = read_file(env.install_dir() / kStateFileName);
  for (const char* reader : {"status", "verify", "check"}) {
    SCOPED_TRACE(reader);
    RunResult r = env.run({reader});
    // Each ran to its own answer (verify and check exit 1 for an intact tree with no update).
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out << r.err;
    EXPECT_FALSE(r.out.empty()) << r.err;
    for (const fs::path& t : temporaries) EXPECT_TRUE(fs::exists(fs::symlink_status(t))) << t;
  }
  RunResult holder = env.run({"cleanup"});
  EXPECT_EQ(holder.exit_code, 0) << holder.out << holder.err;
  for (const fs::path& t : temporaries) EXPECT_FALSE(fs::exists(fs::symlink_status(t))) << t;
  EXPECT_EQ(read_file(env.install_dir() / kStateFileName), state);
  EXPECT_TRUE(fs::exists(env.install_dir() / kManifestFileName));
}

// What runs killed while writing leave, named by the updater's own helpers: a temporary of each
// record published whole, and a delta build's file and link at the top (an asset-bundle patch).
TEST(E2eInterrupt, TheNextLockHolderRemovesTheTemporariesOfKilledRuns) {
  UpdaterEnv env;
  env.publish("1.0.0");
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  write_file(env.install_dir() / kStateFileName, R"({"status": "success"})");
  std::vector<fs::path> temporaries;
  for (std::string_view record : kWholeRecordNames) {
    auto file = create_temporary_for(env.install_dir() / record);
    ASSERT_TRUE(file) << file.error().joined();
    temporaries.push_back(file->path);
  }
  const fs::path victim = env.home() / "victim";
  write_file(victim, "kept");
  const auto delta_link = create_unique_entry(env.install_dir() / kDeltaTempPrefix,
                                              [&](const fs::path& p) { return ::symlink(victim.c_str(), p.c_str()); });
  ASSERT_TRUE(delta_link) << delta_link.error().joined();
  temporaries.push_back(*delta_link);
  auto delta_file = create_unique_file(env.install_dir() / kDeltaTempPrefix);
  ASSERT_TRUE(delta_file) << delta_file.error().joined();
  temporaries.push_back(delta_file->path);

  expect_swept_only_by_the_next_holder(env, temporaries);
  EXPECT_EQ(read_file(victim), "kept");
}

struct KilledWriter {
  std::string name;
  fs::path dir;        // where the killed run creates the temporary, under the install directory
  std::string prefix;  // its name's start
  bool delta;          // 1.0.1 comes as a delta
};
void PrintTo(const KilledWriter& c, std::ostream* os) { *os << c.name; }

class E2eKilledWriter : public ::testing::TestWithParam<KilledWriter> {};

// The update to 1.0.1 killed (SIGKILL) the moment it creates the temporary: a record's, or a delta
// build's deep in the tree while the apply marker is there.
TEST_P(E2eKilledWriter, LeavesTemporariesTheNextLockHolderRemoves) {
  const KilledWriter& c = GetParam();
  UpdaterEnv env;
  env.publish("1.0.0");
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  write_file(env.install_dir() / kStateFileName, R"({"status": "success"})");
  Manifest manifest = env.stage(built_release("1.0.1"));
  if (c.delta) env.add_delta(manifest, built_release("1.0.0"), built_release("1.0.1"));
  env.serve(manifest);

  const fs::path dir = env.install_dir() / c.dir;
  std::atomic<pid_t> pid = -1;
  {
    FileGate gate(
        dir, [&](std::string_view name) { return name.starts_with(c.prefix); },
        [&] {
          wait_until([&] { return pid.load() > 0; });
          ::kill(pid.load(), SIGKILL);
        });
    if (!gate.armed()) GTEST_SKIP() << "fanotify permission events need root";
    BackgroundProcess run(env.command({"update", "--no-launch"}), env.env(), env.home() / "killed-run.log");
    pid = run.pid();
    ASSERT_TRUE(wait_until([&] { return run.exited(); }));
    ASSERT_TRUE(gate.fired()) << read_file(env.home() / "killed-run.log");
  }
  const std::vector<fs::path> left = entries_named(dir, c.prefix);
  ASSERT_EQ(left.size(), 1u);
  if (c.delta) {
    EXPECT_TRUE(fs::exists(env.install_dir() / kApplyMarkerName));
  }
  expect_swept_only_by_the_next_holder(env, left);

  RunResult finished = env.run({"update", "--no-launch"});
  ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  EXPECT_EQ(env.installed_version(), "1.0.1");
}

INSTANTIATE_TEST_SUITE_P(Writers, E2eKilledWriter,
                         ::testing::Values(KilledWriter{"StateFile", "", std::string(kStateFileName) + ".tmp-", false},
                                           KilledWriter{"DeltaBuild",
                                                        fs::path(kAppBundleName) / "Contents" / "Resources",
                                                        std::string(kDeltaTempPrefix), true}),
                         CaseName());

}  // namespace
}  // namespace dm::test
