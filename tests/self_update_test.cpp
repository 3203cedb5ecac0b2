// Self-update: hashing, replacing a file in place, and the whole step run from a copy of this
// test program (the only way to have a running executable outside the build tree).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/process.hpp"
#include "self_update/self_update.hpp"
#include "support/binary_runner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr const char* kChildInstallDir = "DM_SELF_UPDATE_CHILD_INSTALL_DIR";
constexpr const char* kChildResult = "DM_SELF_UPDATE_CHILD_RESULT";

std::vector<std::string> temp_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".__temp__") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Makes a directory immutable (refused even to root); false when the file system or the
// privileges do not allow it.
bool make_immutable(const fs::path& dir, bool on) {
  auto r = platform::run_process({"chattr", on ? "+i" : "-i", dir.string()});
  return r && r->exited && r->exit_code == 0;
}

TEST(SamePathTest, ComparesComponentsLexically) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/opt/dm/dm-updater", "/opt/dm/dm-updater", true},
      {"/opt//dm/./dm-updater", "/opt/dm/dm-updater", true},
      {"/opt/dm/", "/opt/dm", true},
      {"rel/dm-updater", "rel/./dm-updater", true},
      {"/opt/x/../dm/dm-updater", "/opt/dm/dm-updater", false},
      {"rel/dm-updater", "/rel/dm-updater", false},
      {"/opt/dm/dm-updater", "/opt/dm/Dm-updater", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(HashFileTest, DigestAndErrors) {
  test::TempDir dir;
  write_file(dir / "abc", "abc");
  EXPECT_EQ(hash_file(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write_file(dir / "big", std::string(200000, 'q'));  // several reads of 64 KiB
  EXPECT_EQ(hash_file(dir / "big").value().size(), 64u);

  auto missing = hash_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to open file for hashing: " + (dir / "missing").string());
  // Refused at the open, before any read: only a regular file is hashed.
  auto directory = hash_file(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "Failed to open file for hashing: " + dir.path().string());
  EXPECT_EQ(directory.error().causes, std::vector<std::string>{dir.path().string() + " is not a regular file"});
}

TEST(ReplaceExecutableTest, KeepsOldModeAndLeavesNoTempFile) {
  test::TempDir dir;
  write_file(dir / "bin" / "dm-updater", "old build");
  fs::permissions(dir / "bin" / "dm-updater", static_cast<fs::perms>(0751));
  write_file(dir / "new", "new build");
  fs::permissions(dir / "new", static_cast<fs::perms>(0600));
  ASSERT_TRUE(replace_executable(dir / "bin" / "dm-updater", dir / "new").has_value());
  EXPECT_EQ(read_file(dir / "bin" / "dm-updater"), "new build");
  EXPECT_EQ(fs::status(dir / "bin" / "dm-updater").permissions(), static_cast<fs::perms>(0751));
  EXPECT_TRUE(temp_names(dir / "bin").empty());
}

TEST(ReplaceExecutableTest, RelativeSymlinkReplacesItsTargetNotTheLink) {
  test::TempDir dir;
  write_file(dir / "real" / "dm-updater-1", "old build");
  fs::create_directories(dir / "bin");
  fs::create_symlink("../real/dm-updater-1", dir / "bin" / "dm-updater");
  write_file(dir / "new", "new build");
  ASSERT_TRUE(replace_executable(dir / "bin" / "dm-updater", dir / "new").has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "bin" / "dm-updater"));
  EXPECT_EQ(read_file(dir / "real" / "dm-updater-1"), "new build");
  EXPECT_TRUE(temp_names(dir / "real").empty());
  EXPECT_TRUE(temp_names(dir / "bin").empty());
}

TEST(ReplaceExecutableTest, FailuresLeaveOldFileAndNoTempFile) {
  test::TempDir dir;
  write_file(dir / "bin" / "dm-updater", "old build");
  write_file(dir / "new", "new build");
  // A non-empty directory cannot be renamed over, even by root.
  write_file(dir / "bin" / "busy" / "inside", "");

  auto missing_build = replace_executable(dir / "bin" / "dm-updater", dir / "no-such-build");
  EXPECT_FALSE(missing_build.has_value());
  EXPECT_EQ(read_file(dir / "bin" / "dm-updater"), "old build");
  auto over_dir = replace_executable(dir / "bin" / "busy", dir / "new");
  EXPECT_FALSE(over_dir.has_value());
  EXPECT_TRUE(temp_names(dir / "bin").empty());

  auto no_parent = replace_executable("dm-updater-nowhere", dir / "new");
  EXPECT_FALSE(no_parent.has_value());
}

TEST(ReplaceExecutableTest, ReadOnlyDirectoryFails) {
  test::TempDir dir;
  write_file(dir / "bin" / "dm-updater", "old build");
  write_file(dir / "new", "new build");
  if (!make_immutable(dir / "bin", true)) GTEST_SKIP() << "cannot make a directory read-only for root here";
  auto result = replace_executable(dir / "bin" / "dm-updater", dir / "new");
  make_immutable(dir / "bin", false);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(read_file(dir / "bin" / "dm-updater"), "old build");
  EXPECT_TRUE(temp_names(dir / "bin").empty());
}

// Runs only inside the copied program started by SelfUpdateRunTest: self_update with the install
// directory it is given, the outcome written to a file.
TEST(SelfUpdateChild, DISABLED_Run) {
  const char* install_dir = std::getenv(kChildInstallDir);
  const char* result_file = std::getenv(kChildResult);
  ASSERT_TRUE(install_dir != nullptr && result_file != nullptr);
  test::LogCapture capture;
  auto result = self_update(install_dir);
  std::string report = result ? "ok" : result.error().joined();
  for (const auto& line : capture.lines()) report += "\n" + line;
  write_file(result_file, report);
}

class SelfUpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(test::copy_test_program(runner_)); }

  // The copied program's self_update on `install_dir`; returns its report ("hung" when it did not
  // finish: the wait is only a guard, a FIFO or a device in the install dir must not stall it).
  std::string run_child(const fs::path& install_dir) {
    const fs::path result = dir_ / "result.txt";
    fs::remove(result);
    test::BackgroundProcess child(
        test::single_test_command(runner_, "SelfUpdateChild.DISABLED_Run"),
        {{kChildInstallDir, install_dir.string()}, {kChildResult, result.string()}, {"PATH", "/usr/bin:/bin"}},
        dir_ / "child.log");
    if (!test::wait_until([&] { return child.exited(); }, std::chrono::seconds(60))) return "hung";
    EXPECT_TRUE(fs::exists(result)) << read_file(dir_ / "child.log");
    return fs::exists(result) ? read_file(result) : "no report";
  }

  ino_t runner_inode() const {
    struct stat st {};
    ::stat(runner_.c_str(), &st);
    return st.st_ino;
  }

  test::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path runner_ = bin_ / "dm-updater";
  fs::path install_ = dir_ / "inst";
};

TEST_F(SelfUpdateRunTest, DifferentCandidateReplacesRunningFile) {
  write_file(install_ / "dm-updater", "the new updater build");
  fs::permissions(install_ / "dm-updater", static_cast<fs::perms>(0644));
  const std::string report = run_child(install_);
  EXPECT_EQ(report.substr(0, 2), "ok") << report;
  EXPECT_NE(report.find("INFO dm_updater::self_update: Self-update complete. Restart to use new version."),
            std::string::npos)
      << report;
  EXPECT_EQ(read_file(runner_), "the new updater build");
  EXPECT_EQ(fs::status(runner_).permissions(), static_cast<fs::perms>(0755));
  EXPECT_TRUE(temp_names(bin_).empty());
}

TEST_F(SelfUpdateRunTest, SkipsWithoutReplacing) {
  fs::create_directories(install_);
  fs::copy_file(runner_, install_ / "dm-updater");  // byte-identical
  const struct {
    fs::path install_dir;
    std::string line;
  } cases[] = {
      {install_, "INFO dm_updater::self_update: Updater binary unchanged (SHA-256 match), skipping self-update"},
      {bin_.string() + "//./", "INFO dm_updater::self_update: Updater binary path unchanged, skipping self-update"},
      {dir_ / "empty", "INFO dm_updater::self_update: No updater binary found in install dir (expected " +
                           (dir_ / "empty" / "dm-updater").string() + "), skipping self-update"},
  };
  const ino_t before = runner_inode();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install_dir.string());
    const std::string report = run_child(c.install_dir);
    EXPECT_EQ(report.substr(0, 2), "ok") << report;
    EXPECT_NE(report.find(c.line), std::string::npos) << report;
    EXPECT_EQ(runner_inode(), before);
  }
}

TEST_F(SelfUpdateRunTest, CandidateThatIsNotARegularFileFailsAtOnceAndChangesNothing) {
  const fs::path candidate = install_ / "dm-updater";
  const struct {
    const char* name;
    void (*plant)(const fs::path& at);
    fs::file_type type;
  } cases[] = {
      {"link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, fs::file_type::symlink},
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, fs::file_type::fifo},
  };
  const std::string before = read_file(runner_);
  const ino_t inode = runner_inode();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    c.plant(candidate);
    const std::string report = run_child(install_);
    EXPECT_EQ(report.substr(0, report.find('\n')),
              "Failed to hash candidate updater binary: Failed to open file for hashing: " + candidate.string() + ": " +
                  candidate.string() + " is not a regular file");
    EXPECT_EQ(runner_inode(), inode);
    EXPECT_EQ(read_file(runner_), before);
    EXPECT_TRUE(temp_names(bin_).empty());
    EXPECT_EQ(fs::symlink_status(candidate).type(), c.type);
  }
}

TEST_F(SelfUpdateRunTest, ReadOnlyDirectoryOfRunningFileFails) {
  write_file(install_ / "dm-updater", "the new updater build");
  if (!make_immutable(bin_, true)) GTEST_SKIP() << "cannot make a directory read-only for root here";
  const std::string report = run_child(install_);
  make_immutable(bin_, false);
  EXPECT_EQ(report.substr(0, report.find(':')), "Failed to self-replace updater binary") << report;
  EXPECT_TRUE(temp_names(bin_).empty());
}

}  // namespace
}  // namespace dm
