// Package extraction on real archives built by the test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>

#include "extract/extract.hpp"
#include "platform/process.hpp"
#include "support/package_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Each test gets its own TMPDIR, so "no temporary directory left behind" can be checked exactly.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    env_.set("TMPDIR", tmp_.string());
  }
  bool temp_is_empty() const { return fs::is_empty(tmp_); }

  // A package of `top` with a file, a nested file and an executable.
  fs::path standard_package() {
    write_file(src_ / "top" / "a.txt", "alpha");
    write_file(src_ / "top" / "dir" / "b.txt", "beta");
    write_file(src_ / "top" / "run.sh", "#!/bin/sh\n");
    fs::permissions(src_ / "top" / "run.sh", static_cast<fs::perms>(0751));
    const fs::path pkg = dir_ / "release.tar.zst";
    test::make_package(src_, "top", pkg);
    return pkg;
  }

  test::TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  fs::path src_ = dir_ / "src";
  test::ScopedEnv env_;
};

TEST(TarArgumentsTest, ExactVector) {
  EXPECT_EQ(tar_arguments("/t/archive.tar", "/inst"),
            (std::vector<std::string>{"-xf", "/t/archive.tar", "-C", "/inst", "--strip-components=1", "--xattrs"}));
}

TEST_F(ExtractTest, StripsTopDirectoryIntoNewNestedDestination) {
  const fs::path pkg = standard_package();
  const fs::path dest = dir_ / "x" / "y" / "inst";
  ASSERT_TRUE(extract_package(pkg, dest).has_value());
  EXPECT_EQ(test::tree_listing(dest), (std::vector<std::string>{"a.txt", "dir/b.txt", "run.sh"}));
  EXPECT_EQ(read_file(dest / "dir" / "b.txt"), "beta");
  EXPECT_EQ(fs::status(dest / "run.sh").permissions(), static_cast<fs::perms>(0751));
  EXPECT_TRUE(fs::exists(pkg)) << "the package is never removed";
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ExtractTest, KeepsUnrelatedFilesAndReplacesSamePaths) {
  const fs::path pkg = standard_package();
  const fs::path dest = dir_ / "inst";
  write_file(dest / "a.txt", "old alpha");
  write_file(dest / "keep.txt", "kept");
  ASSERT_TRUE(extract_package(pkg, dest).has_value());
  EXPECT_EQ(read_file(dest / "a.txt"), "alpha");
  EXPECT_EQ(read_file(dest / "keep.txt"), "kept");
}

TEST_F(ExtractTest, SkipsTopLevelEntries) {
  write_file(src_ / "top" / "in.txt", "in");
  write_file(src_ / "loose.txt", "loose");
  const fs::path tar = dir_ / "mixed.tar";
  test::run_ok({"tar", "-cf", tar.string(), "-C", src_.string(), "top", "loose.txt"});
  test::zstd_compress(tar, dir_ / "mixed.tar.zst");
  ASSERT_TRUE(extract_package(dir_ / "mixed.tar.zst", dir_ / "inst").has_value());
  EXPECT_EQ(test::tree_listing(dir_ / "inst"), std::vector<std::string>{"in.txt"});
}

TEST_F(ExtractTest, ConcatenatedFramesAreAllDecoded) {
  const std::string tar_bytes =
      test::ustar_archive({{"top/one.txt", '0', "1", ""}, {"top/two.txt", '0', std::string(70000, 'z'), ""}});
  // Split the tar in the middle of a member: two frames that only make sense together.
  write_file(dir_ / "part1", tar_bytes.substr(0, 700));
  write_file(dir_ / "part2", tar_bytes.substr(700));
  test::zstd_compress(dir_ / "part1", dir_ / "p1.zst");
  test::zstd_compress(dir_ / "part2", dir_ / "p2.zst");
  write_file(dir_ / "both.tar.zst", read_file(dir_ / "p1.zst") + read_file(dir_ / "p2.zst"));
  ASSERT_TRUE(extract_package(dir_ / "both.tar.zst", dir_ / "inst").has_value());
  EXPECT_EQ(read_file(dir_ / "inst" / "two.txt"), std::string(70000, 'z'));
}

TEST_F(ExtractTest, BadInputFailsAndLeavesNoTempDirectory) {
  const fs::path pkg = standard_package();
  const std::string good = read_file(pkg);
  write_file(src_ / "plain" / "f.txt", "plain");
  test::make_tar(src_, "plain", dir_ / "plain.tar");
  write_file(dir_ / "truncated.tar.zst", good.substr(0, good.size() / 2));
  write_file(dir_ / "cut-at-end.tar.zst", good.substr(0, good.size() - 1));
  const struct {
    fs::path archive;
    std::string message;
  } cases[] = {
      {dir_ / "plain.tar", "Failed to decompress archive"},
      {dir_ / "truncated.tar.zst", "Failed to decompress archive"},
      {dir_ / "cut-at-end.tar.zst", "Failed to decompress archive"},
      {dir_ / "missing.tar.zst", "Failed to open archive: " + (dir_ / "missing.tar.zst").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.string());
    auto result = extract_package(c.archive, dir_ / "inst");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(ExtractTest, DamagedTarQuotesTarsMessage) {
  std::string tar_bytes = test::ustar_archive({{"top/f.txt", '0', "data", ""}});
  tar_bytes[148] = '9';  // header checksum no longer matches
  write_file(dir_ / "damaged.tar", tar_bytes);
  test::zstd_compress(dir_ / "damaged.tar", dir_ / "damaged.tar.zst");
  // What this system's tar says about the same bytes, run the same way.
  fs::create_directories(dir_ / "peer");
  auto peer = platform::run_process({"tar", "-xf", (dir_ / "damaged.tar").string(), "-C", (dir_ / "peer").string(),
                                     "--strip-components=1", "--xattrs"});
  ASSERT_TRUE(peer.has_value());
  ASSERT_NE(peer->exit_code, 0);
  ASSERT_FALSE(peer->stderr_text.empty());

  auto result = extract_package(dir_ / "damaged.tar.zst", dir_ / "inst");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "tar extraction failed: " + peer->stderr_text);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ExtractTest, MissingTarCannotBeExecuted) {
  const fs::path pkg = standard_package();
  fs::create_directories(dir_ / "empty-bin");
  env_.set("PATH", (dir_ / "empty-bin").string());
  auto result = extract_package(pkg, dir_ / "inst");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to execute tar command");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ExtractTest, UncreatableTempDirectory) {
  const fs::path pkg = standard_package();
  write_file(dir_ / "not-a-dir", "");
  env_.set("TMPDIR", (dir_ / "not-a-dir").string());
  auto result = extract_package(pkg, dir_ / "inst");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to create temp directory");
}

TEST_F(ExtractTest, ExtendedAttributesAreRestored) {
  write_file(src_ / "top" / "tagged.txt", "x");
  const std::string file = (src_ / "top" / "tagged.txt").string();
  if (::setxattr(file.c_str(), "user.dm.test", "v1", 2, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  test::make_package(src_, "top", dir_ / "x.tar.zst");
  ASSERT_TRUE(extract_package(dir_ / "x.tar.zst", dir_ / "inst").has_value());
  char value[16] = {};
  const ssize_t n = ::getxattr((dir_ / "inst" / "tagged.txt").c_str(), "user.dm.test", value, sizeof value);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::string(value, 2), "v1");
}

// Whatever tar reports, nothing from a hostile package may land outside the destination.
TEST_F(ExtractTest, HostileMembersStayInsideDestination) {
  const fs::path root = dir_ / "root";
  const fs::path dest = root / "a" / "b" / "inst";
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  const std::string tar_bytes = test::ustar_archive({
      {"top/../../escape-dots.txt", '0', "x", ""},
      {"/top/../../../escape-abs.txt", '0', "x", ""},
      {"/escape-root.txt", '0', "x", ""},
      {"top/abs-link", '2', "", outside.string()},
      {"top/abs-link/through-abs.txt", '0', "x", ""},
      {"top/rel-link", '2', "", "../../../outside"},
      {"top/rel-link/through-rel.txt", '0', "x", ""},
      {"top/fine.txt", '0', "fine", ""},
  });
  write_file(dir_ / "hostile.tar", tar_bytes);
  test::zstd_compress(dir_ / "hostile.tar", dir_ / "hostile.tar.zst");
  (void)extract_package(dir_ / "hostile.tar.zst", dest);

  EXPECT_TRUE(fs::is_empty(outside));
  for (const auto& entry : test::tree_listing(root)) {
    EXPECT_EQ(entry.rfind("a/b/inst/", 0), 0u) << "landed outside: " << entry;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape-root.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escape-dots.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escape-abs.txt"));
}

}  // namespace
}  // namespace dm
