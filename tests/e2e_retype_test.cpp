// Releases that turn a directory into a link or a file, through the real updater: the full package
// and the delta end in the same tree, a player's file in such a directory refuses the update
// before anything changes, and an installation an older updater left stuck half-unpacked over
// such a directory is finished by the next run.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "extract/extract.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

struct Route {
  std::string name;
  bool delta = false;
};

class E2eRetype : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    first_ = retyping_release(env_.home(), "1.0.0");
    second_ = retyping_release(env_.home(), "2.0.0");
    env_.serve(env_.stage(first_));
    RunResult r = env_.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    write_file(env_.install_dir() / kStateFileName, R"({"status": "success"})");
  }

  void publish_second() {
    Manifest manifest = env_.stage(second_);
    if (GetParam().delta) env_.add_delta(manifest, first_, second_);
    env_.serve(manifest);
  }

  // What the delta and the package must both leave: 2.0.0, and nothing of 1.0.0's directories.
  TreeSnapshot expected(const TreeSnapshot& before) const { return updated_from(before, first_, second_); }

  UpdaterEnv env_;
  BuiltRelease first_, second_;
};

TEST_P(E2eRetype, ADirectoryBecomesALinkAndAFile) {
  const TreeSnapshot before = env_.unpacked();
  publish_second();
  RunResult r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Removing the directory " + kRetypedLink + ": 2.0.0 has a link there"));
  EXPECT_TRUE(Contains(r.out, "Removing the directory " + kRetypedFile + ": 2.0.0 has a file there"));
  EXPECT_EQ(r.out.find("Delta update not usable"), std::string::npos) << r.out;
  EXPECT_TRUE(SameTree(expected(before), env_.unpacked()));
  EXPECT_EQ(fs::read_symlink(env_.install_dir() / kRetypedLink), "A");
  EXPECT_EQ(read_file(env_.install_dir() / kRetypedFile), "config 2.0.0");
  EXPECT_EQ(env_.state().status, UpdateStatus::Pending);
  EXPECT_EQ(env_.backup_version(), "1.0.0");
  EXPECT_TRUE(SameTree(before, snapshot_tree(env_.install_dir() / kBackupDirName,
                                             {kManifestFileName, kFileListCopyName, kAssetBundleName})));
  r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_P(E2eRetype, APlayersFileInTheDirectoryRefusesTheUpdateBeforeAnythingChanges) {
  const fs::path mod = env_.install_dir() / kRetypedLink / "mods/my.mod";
  const fs::path ini = env_.install_dir() / kRetypedFile / "player.ini";
  write_file(mod, "the player's mod");
  write_file(ini, "the player's settings");
  // An edited file of the release is the player's too: the new release no longer has it.
  write_file(env_.install_dir() / kRetypedFile / "a.txt", "edited");
  const TreeSnapshot before = env_.installation();
  publish_second();

  RunResult r = env_.run({"update", "--no-launch"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Cannot install 2.0.0 over directories holding files the release did not install"));
  EXPECT_TRUE(Contains(r.err, kRetypedLink + " is a directory where 2.0.0 has a link: " + kRetypedLink +
                                  " holds 1 entry the release did not install: " + kRetypedLink + "/mods/my.mod"));
  EXPECT_TRUE(Contains(r.err, kRetypedFile + " is a directory where 2.0.0 has a file: " + kRetypedFile +
                                  " holds 2 entries the release did not install: " + kRetypedFile + "/a.txt, " +
                                  kRetypedFile + "/player.ini"));
  EXPECT_TRUE(SameTree(before, env_.installation()));
  EXPECT_NE(env_.state().status, UpdateStatus::Applying);
  EXPECT_FALSE(entry_present(env_.install_dir() / kApplyMarkerName));

  // Once the player has moved them, the update goes through.
  ASSERT_TRUE(remove_tree(mod.parent_path()));
  ASSERT_TRUE(remove_tree(ini));
  write_file(env_.install_dir() / kRetypedFile / "a.txt", "a");
  r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(env_.install_dir() / kRetypedFile), "config 2.0.0");
}

// An older updater backed up, saved `applying` and unpacked the package as it unpacked packages,
// which put all of 2.0.0 in place but what tar cannot put where a directory stands: every later
// run failed the same way.
TEST_P(E2eRetype, AnApplyLeftStuckOverTheDirectoriesIsFinished) {
  const fs::path install = env_.install_dir();
  const TreeSnapshot before = env_.unpacked();
  ASSERT_TRUE(remove_tree(install / kBackupDirName));
  ASSERT_TRUE(copy_dir_recursive(install, env_.home() / "backup", kReservedNames));
  fs::rename(env_.home() / "backup", install / kBackupDirName);
  write_file(install / kStateFileName, R"({"status": "applying", "new_version": "2.0.0", "old_version": "1.0.0"})");
  write_file(install / kApplyMarkerName, "");
  {
    Result<std::vector<DirMode>> opened = open_directories_for_writing(install, kReservedNames);
    ASSERT_TRUE(opened);
    const Result<PackageContents> unpacked = extract_package(second_.package, install);
    restore_directory_modes(*opened);
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(Contains(unpacked.error().joined(), "File exists"));
  }
  ASSERT_EQ(read_file(install / "only-2.0.0.txt"), "2.0.0");
  publish_second();

  RunResult r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Previous apply did not finish; keeping the existing backup"));
  EXPECT_TRUE(SameTree(expected(before), env_.unpacked()));
  EXPECT_EQ(env_.state().status, UpdateStatus::Pending);
  EXPECT_EQ(env_.backup_version(), "1.0.0");
  EXPECT_FALSE(entry_present(install / kApplyMarkerName));
  EXPECT_EQ(env_.run({"-q", "verify"}).exit_code, 0);
}

// 1.0.0 has the link and the file, 2.0.0 directories there, 3.0.0 the link and the file again.
// The apply of 2.0.0 is killed once tar has unpacked it: the directories hold 2.0.0's files, which
// neither the installed release's list nor 3.0.0's names. They are still no player's: the update
// to 3.0.0 removes them, but a player's file put there since refuses it, named.
class E2eRetypeBack : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    first_ = retyping_release(env_.home(), "1.0.0", Retyped::LinkAndFile);
    second_ = retyping_release(env_.home(), "2.0.0", Retyped::Directories);
    third_ = retyping_release(env_.home(), "3.0.0", Retyped::LinkAndFile);
    env_.serve(env_.stage(first_));
    RunResult r = env_.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    write_file(env_.install_dir() / kStateFileName, R"({"status": "success"})");
  }

  UpdaterEnv env_;
  BuiltRelease first_, second_, third_;
};

TEST_P(E2eRetypeBack, AnApplyCutShortOverTheDirectoriesIsFinishedByANewerRelease) {
  const fs::path install = env_.install_dir();
  const TreeSnapshot before = env_.unpacked();
  env_.serve(env_.stage(second_));
  ASSERT_NO_FATAL_FAILURE(cut_apply(env_, true));
  ASSERT_EQ(env_.state().status, UpdateStatus::Applying);
  const TreeSnapshot backup = env_.backup();
  ASSERT_TRUE(SameTree(
      before, snapshot_tree(install / kBackupDirName, {kManifestFileName, kFileListCopyName, kAssetBundleName})));
  ASSERT_EQ(read_file(install / kRetypedLink / "Engine"), "engine 2.0.0");
  Manifest manifest = env_.stage(third_);
  if (GetParam().delta) env_.add_delta(manifest, first_, third_);
  env_.serve(manifest);

  const fs::path ini = install / kRetypedFile / "player.ini";
  write_file(ini, "the player's settings");
  RunResult r = env_.run({"update", "--no-launch"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, kRetypedFile + " is a directory where 3.0.0 has a file: " + kRetypedFile +
                                  " holds 1 entry the release did not install: " + kRetypedFile + "/player.ini"));
  EXPECT_EQ(r.err.find(kRetypedLink + " is a directory"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(ini), "the player's settings");

  ASSERT_TRUE(remove_tree(ini));
  r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Previous apply did not finish; keeping the existing backup"));
  // The delta from 1.0.0 leaves the link as 1.0.0 installed it, which the tree no longer holds.
  if (GetParam().delta) {
    EXPECT_TRUE(Contains(r.out, "Installed link differs from the delta's base: " + kRetypedLink));
  }
  EXPECT_TRUE(SameTree(updated_from(before, first_, third_), env_.unpacked()));
  EXPECT_EQ(fs::read_symlink(install / kRetypedLink), "A");
  EXPECT_EQ(read_file(install / kRetypedFile), "config 3.0.0");
  EXPECT_EQ(env_.state().status, UpdateStatus::Pending);
  EXPECT_TRUE(SameTree(backup, env_.backup()));
  EXPECT_EQ(env_.run({"-q", "verify"}).exit_code, 0);
}

// A delta makes no entry it leaves as the installed release has it: a link the player removed
// (or a copying tool turned into a directory) comes back through the full package.
TEST(E2eRetypeDelta, ALinkTheDeltaLeavesInPlaceThatIsNotThereTakesThePackage) {
  struct Case {
    const char* name;
    bool copied;  // the link replaced by a copy of what it leads to, not removed
  };
  for (const Case& c : {Case{"removed", false}, Case{"copied", true}}) {
    SCOPED_TRACE(c.name);
    UpdaterEnv env;
    const BuiltRelease first = retyping_release(env.home(), "2.0.0", Retyped::LinkAndFile);
    const BuiltRelease second = retyping_release(env.home(), "3.0.0", Retyped::LinkAndFile);
    env.serve(env.stage(first));
    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const TreeSnapshot before = env.unpacked();
    const fs::path link = env.install_dir() / kRetypedLink;
    ::chmod(link.parent_path().c_str(), 0755);
    fs::remove(link);
    if (c.copied) {
      ASSERT_TRUE(copy_dir_recursive(link.parent_path() / "A", link, {}));
    }
    ::chmod(link.parent_path().c_str(), 0555);
    Manifest manifest = env.stage(second);
    env.add_delta(manifest, first, second);
    env.serve(manifest);

    r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Installed link differs from the delta's base: " + kRetypedLink));
    EXPECT_EQ(env.requests_for("/" + tools::default_package_url("3.0.0")).size(), 1u);
    EXPECT_EQ(fs::read_symlink(link), "A");
    EXPECT_TRUE(SameTree(updated_from(before, first, second), env.unpacked()));
    EXPECT_EQ(env.run({"-q", "verify"}).exit_code, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, E2eRetypeBack, ::testing::Values(Route{"Package", false}, Route{"Delta", true}),
                         CaseName{});

INSTANTIATE_TEST_SUITE_P(Routes, E2eRetype, ::testing::Values(Route{"Package", false}, Route{"Delta", true}),
                         CaseName{});

}  // namespace
}  // namespace dm::test
