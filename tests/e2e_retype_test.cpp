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

const std::string kVersions = "Duskmere.app/Contents/Frameworks/Engine.framework/Versions";
const std::string kCurrent = kVersions + "/Current";
const std::string kConfig = "Duskmere.app/Contents/Resources/config";

// 1.0.0 holds Versions/Current and Resources/config as directories (Versions read-only, and a
// read-only directory inside Current); 2.0.0 makes Current a link to A and config a file.
BuiltRelease retyping_release(const fs::path& dir, std::string_view version) {
  const fs::path tree = dir / fmt::format("client-{}", version);
  write_client_tree(tree, version);
  if (version == "1.0.0") {
    write_file(tree / kCurrent / "Engine", "engine 1.0.0");
    write_file(tree / kCurrent / "Resources/info.txt", "info");
    ::chmod((tree / kCurrent / "Resources").c_str(), 0555);
    write_file(tree / kConfig / "a.txt", "a");
  } else {
    write_file(tree / kVersions / "A/Engine", "engine 2.0.0");
    write_file(tree / kVersions / "A/Resources/info.txt", "info");
    fs::create_symlink("A", tree / kCurrent);
    write_file(tree / kConfig, "config 2.0.0");
  }
  ::chmod((tree / kVersions).c_str(), 0555);
  return package_tree(tree, version, dir / fmt::format("{}.tar.zst", version));
}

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
  EXPECT_TRUE(Contains(r.out, "Removing the directory " + kCurrent + ": 2.0.0 has a link there"));
  EXPECT_TRUE(Contains(r.out, "Removing the directory " + kConfig + ": 2.0.0 has a file there"));
  EXPECT_EQ(r.out.find("Delta update not usable"), std::string::npos) << r.out;
  EXPECT_TRUE(SameTree(expected(before), env_.unpacked()));
  EXPECT_EQ(fs::read_symlink(env_.install_dir() / kCurrent), "A");
  EXPECT_EQ(read_file(env_.install_dir() / kConfig), "config 2.0.0");
  EXPECT_EQ(env_.state().status, UpdateStatus::Pending);
  EXPECT_EQ(env_.backup_version(), "1.0.0");
  EXPECT_TRUE(SameTree(before, snapshot_tree(env_.install_dir() / kBackupDirName,
                                             {kManifestFileName, kFileListCopyName, kAssetBundleName})));
  r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_P(E2eRetype, APlayersFileInTheDirectoryRefusesTheUpdateBeforeAnythingChanges) {
  const fs::path mod = env_.install_dir() / kCurrent / "mods/my.mod";
  const fs::path ini = env_.install_dir() / kConfig / "player.ini";
  write_file(mod, "the player's mod");
  write_file(ini, "the player's settings");
  // An edited file of the release is the player's too: the new release no longer has it.
  write_file(env_.install_dir() / kConfig / "a.txt", "edited");
  const TreeSnapshot before = env_.installation();
  publish_second();

  RunResult r = env_.run({"update", "--no-launch"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Cannot install 2.0.0 over directories holding files the release did not install"));
  EXPECT_TRUE(Contains(r.err, kCurrent + " is a directory where 2.0.0 has a link: " + kCurrent +
                                  " holds 1 entry the release did not install: " + kCurrent + "/mods/my.mod"));
  EXPECT_TRUE(Contains(r.err, kConfig + " is a directory where 2.0.0 has a file: " + kConfig +
                                  " holds 2 entries the release did not install: " + kConfig + "/a.txt, " + kConfig +
                                  "/player.ini"));
  EXPECT_TRUE(SameTree(before, env_.installation()));
  EXPECT_NE(env_.state().status, UpdateStatus::Applying);
  EXPECT_FALSE(entry_present(env_.install_dir() / kApplyMarkerName));

  // Once the player has moved them, the update goes through.
  ASSERT_TRUE(remove_tree(mod.parent_path()));
  ASSERT_TRUE(remove_tree(ini));
  write_file(env_.install_dir() / kConfig / "a.txt", "a");
  r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(env_.install_dir() / kConfig), "config 2.0.0");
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

INSTANTIATE_TEST_SUITE_P(Routes, E2eRetype, ::testing::Values(Route{"Package", false}, Route{"Delta", true}),
                         CaseName{});

}  // namespace
}  // namespace dm::test
