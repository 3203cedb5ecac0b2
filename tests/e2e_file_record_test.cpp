// What an update may take on trust, through the built updater against the local update host: the
// record of installed files spares reading files nobody touched, but a file the player edited (even
// keeping its size and times) is still found, and every backup holds the installation as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "install/file_record.hpp"
#include "install/layout.hpp"
#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShared = 256 * 1024;
const fs::path kData = "Duskmere.app/Contents/Resources/data.bin";

void mark_started(const UpdaterEnv& env) { write_file(env.install_dir() / kStateFileName, R"({"status": "success"})"); }

void update_to(UpdaterEnv& env, const BuiltRelease& release, const BuiltRelease* from = nullptr) {
  Manifest manifest = env.stage(release);
  if (from) env.add_delta(manifest, *from, release);
  env.serve(manifest);
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("not usable"), std::string::npos) << r.out;
  mark_started(env);
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Overwrites the file's first bytes in place and gives it back its modification time: only the
// change time, which no program can set, tells the edit.
void edit_in_place_keeping_times(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "edited", 6, 0), 6);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Installs 1.0.0, then updates to 1.0.1: the installation and its backup are both recorded.
void reach_second_release(UpdaterEnv& env) {
  update_to(env, built_release("1.0.0", kShared, 4096));
  update_to(env, built_release("1.0.1", kShared, 4096));
}

TEST(E2eFileRecord, TheBackupLinksWhatThePreviousBackupHoldsAndCopiesWhatMoved) {
  UpdaterEnv env;
  const BuiltRelease& v1 = built_release("1.0.1", kShared, 4096);
  const BuiltRelease& v2 = built_release("1.0.2", kShared, 4096);
  reach_second_release(env);
  const fs::path backup = env.install_dir() / kBackupDirName;
  ASSERT_TRUE(fs::exists(backup / kFileRecordName)) << "the backup of a recorded installation records itself";
  const ino_t shared = inode_of(backup / kData);
  const fs::path version = "Duskmere.app/Contents/Resources/version.txt";
  const ino_t changed = inode_of(backup / version);
  const TreeSnapshot installed = env.installation();

  update_to(env, v2, &v1);
  EXPECT_EQ(inode_of(backup / kData), shared) << "data.bin is the same in 1.0.0 and 1.0.1: linked, not copied";
  EXPECT_EQ(fs::hard_link_count(backup / kData), 1u) << "the previous backup is gone";
  EXPECT_NE(inode_of(backup / version), changed);
  EXPECT_TRUE(SameTree(installed, env.backup()));
}

// Whether the tree's own record knows the file at `path` as it is now: a backup that needs no
// hashing to be linked from next time.
bool recorded_as_it_is(const fs::path& tree, const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat((tree / path).c_str(), &st), 0) << tree / path;
  return known_sha256(load_file_record(tree), path.string(), st).has_value();
}

// Many files the player added: copying and flushing them takes the backup past the clock tick in
// which it linked data.bin (so removing the previous backup moves its change time for sure), and
// a kill right after the link lands while the backup is still being made.
void add_many_files(const fs::path& dir) {
  for (int i = 0; i < 500; ++i) write_file(dir / ("f" + std::to_string(i / 100)) / std::to_string(i), "x");
}

// Removing the previous backup unlinks the names the new one shares with it, which moves their
// change time: every update after that, through the package or a delta, still links data.bin,
// and the backup's record knows it without hashing.
TEST(E2eFileRecord, EveryConsecutiveBackupLinksWhatDidNotChange) {
  UpdaterEnv env;
  reach_second_release(env);
  add_many_files(env.install_dir() / "many");
  const fs::path backup = env.install_dir() / kBackupDirName;
  const ino_t shared = inode_of(backup / kData);
  const BuiltRelease* from = &built_release("1.0.1", kShared, 4096);
  const struct {
    const char* version;
    bool delta;
  } updates[] = {{"1.0.2", false}, {"1.0.3", false}, {"1.0.4", true}, {"1.0.5", true}, {"1.0.6", false}};
  for (const auto& u : updates) {
    SCOPED_TRACE(u.version);
    const BuiltRelease& to = built_release(u.version, kShared, 4096);
    const TreeSnapshot installed = env.installation();
    update_to(env, to, u.delta ? from : nullptr);
    EXPECT_EQ(inode_of(backup / kData), shared) << "linked from the previous backup, not copied";
    EXPECT_EQ(fs::hard_link_count(backup / kData), 1u) << "the previous backup is gone";
    EXPECT_TRUE(recorded_as_it_is(backup, kData)) << "the backup's record still knows data.bin";
    EXPECT_TRUE(recorded_as_it_is(env.install_dir(), kData));
    EXPECT_TRUE(SameTree(installed, env.backup()));
    from = &to;
  }
}

// A kill after the backup linked data.bin, and the next run removing the unfinished copy, move the
// change time of the previous backup's data.bin twice: the next backup still links it.
TEST(E2eFileRecord, AKillWhileTheBackupLinksCostsNoLinks) {
  constexpr int kTries = 5;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    UpdaterEnv env;
    reach_second_release(env);
    add_many_files(env.install_dir() / "many");
    const fs::path backup = env.install_dir() / kBackupDirName;
    const ino_t shared = inode_of(backup / kData);
    const TreeSnapshot installed = env.installation();
    env.serve(env.stage(built_release("1.0.2", kShared, 4096)));
    const fs::path linking = env.install_dir() / kBackupTempDirName / kData;
    if (!kill_update_when_present(env, linking)) continue;
    ASSERT_EQ(inode_of(linking), shared) << "killed after data.bin was linked";

    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(inode_of(backup / kData), shared) << "linked from the previous backup, not copied";
    EXPECT_EQ(fs::hard_link_count(backup / kData), 1u);
    EXPECT_TRUE(SameTree(installed, env.backup()));
    return;
  }
  FAIL() << "in " << kTries << " tries no kill landed while the backup was being made";
}

// The player's edit keeps data.bin's size and modification time: the delta's base check still
// finds it, and fetches that file from the store before the backup is made.
TEST(E2eFileRecord, AnEditKeepingSizeAndTimesIsFoundByTheDelta) {
  UpdaterEnv env;
  const BuiltRelease& v1 = built_release("1.0.1", kShared, 4096);
  const BuiltRelease& v2 = built_release("1.0.2", kShared, 4096);
  reach_second_release(env);
  edit_in_place_keeping_times(env.install_dir() / kData);
  Manifest manifest = env.stage(v2);
  env.add_delta(manifest, v1, v2);
  env.serve(manifest);

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO 1 files the delta builds on differ from the installed release; fetching them"))
      << r.out;
  EXPECT_EQ(read_file(env.install_dir() / kData), read_file(v2.tree / kData));
  EXPECT_EQ(read_file(env.install_dir() / kBackupDirName / kData), read_file(v1.tree / kData));
}

// An edit that keeps size and times, in the installation or in the previous backup: the new backup
// is still exactly the installation the update found (the file is copied, never linked).
TEST(E2eFileRecord, TheBackupIsTheInstallationAsFoundWhateverWasEditedInPlace) {
  for (const fs::path& edited : {fs::path(), fs::path(kBackupDirName)}) {
    SCOPED_TRACE("edited in " + (edited.empty() ? std::string("the installation") : edited.string()));
    UpdaterEnv env;
    reach_second_release(env);
    edit_in_place_keeping_times(env.install_dir() / edited / kData);
    const TreeSnapshot before = env.installation();

    update_to(env, built_release("1.0.2", kShared, 4096));
    EXPECT_EQ(env.backup(), before);
  }
}

// A repair after a player's edit that kept size and times finds the file, and its last check
// passes on the repaired tree.
TEST(E2eFileRecord, RepairFindsAnEditKeepingSizeAndTimes) {
  UpdaterEnv env;
  const BuiltRelease& v0 = built_release("1.0.0", kShared, 4096);
  update_to(env, v0);
  edit_in_place_keeping_times(env.install_dir() / kData);

  RunResult r = env.run({"repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, kData.string())) << r.out;
  EXPECT_EQ(read_file(env.install_dir() / kData), read_file(v0.tree / kData));
  EXPECT_EQ(env.run({"verify"}).exit_code, 0);
}

}  // namespace
}  // namespace dm::test
