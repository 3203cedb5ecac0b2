// Checking an installation against its file list, on a real tree damaged in every way the check
// tells apart: nothing is followed, nothing blocks, and the updater's own files are never reported.

#include "update/tree_comparison.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "install/unpacked_mode.hpp"
#include "support/e2e_env.hpp"
#include "support/temp_dir.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using Kind = FileListEntry::Kind;

// The permission bits an unpack does not put on disk. The list keeps the full mode and the disk
// gets the mode less these bits, so the comparison has to allow for the difference or even the
// intact tree would show wrong modes.
mode_t cleared() { return cleared_mode_bits(); }

// Each listed entry as given, and on disk as an unpack leaves it.
struct Tree {
  FileList list{"2.0.0", {}};
  fs::path root;

  // Creates one level only, so a parent has to be added before what it holds. The chmod is needed
  // because the mode given at creation depends on the umask of whoever runs the tests.
  void dir(const std::string& path, unsigned mode = 0755) {
    fs::create_directory(root / path);
    ::chmod((root / path).c_str(), mode & ~cleared());
    list.entries.push_back({path, Kind::Directory, mode});
  }
  void file(const std::string& path, const std::string& content, unsigned mode = 0644) {
    write_file(root / path, content);
    ::chmod((root / path).c_str(), mode & ~cleared());
    // Size and digest are both taken from the content just written, so list and disk agree until a
    // case damages the disk.
    list.entries.push_back({path, Kind::File, mode, content.size(), *digest_bytes(sha256_hex(content)), 1, ""});
  }
  void link(const std::string& path, const std::string& target) {
    fs::create_symlink(target, root / path);
    // The target is kept as plain text, relative to the directory of the link: "data.txt" for
    // app/link means app/data.txt. A link has no mode, size or digest of its own to compare, hence
    // the zeros.
    list.entries.push_back({path, Kind::Symlink, 0, 0, {}, 0, target});
  }
};

// A list that a case does not name stays empty and is still compared, so a case also fails when
// its damage turns up in a second list.
struct Expected {
  std::vector<std::string> missing = {};
  std::vector<std::string> changed = {};
  std::vector<std::string> wrong_type = {};
  std::vector<std::string> wrong_mode = {};
  std::vector<std::string> unlisted = {};
};

struct Case {
  std::string name;
  // Runs on the finished tree, after SetUp, and changes the disk only; the list stays as it was.
  std::function<void(const fs::path& root, const fs::path& outside)> damage;
  Expected expected;
};

class InstalledFiles : public ::testing::TestWithParam<Case> {
 protected:
  // Builds seven entries, each directory before its contents. The results are compared as ordered
  // vectors, so the expected paths of a case follow this same order.
  void SetUp() override {
    tree_.root = dir_ / "install";
    fs::create_directory(tree_.root);
    tree_.dir("app");
    tree_.file("app/bin", "#!/bin/sh\n", 0755);
    tree_.file("app/data.txt", "hello data");
    tree_.link("app/link", "data.txt");
    tree_.dir("app/sub");
    tree_.file("app/sub/deep.txt", "deep content");
    tree_.file("top.txt", "top");
    // The same content outside the installation, where a planted link would lead.
    fs::create_directories(outside());
    write_file(outside() / "deep.txt", "deep content");
  }

  // Lies beside the installation and not in it, so its files cannot show up as unlisted.
  fs::path outside() const { return dir_ / "outside"; }

  test::TempDir dir_;
  Tree tree_;
};

// Reduces the findings to their paths in the order found, so that they compare directly with the
// plain lists in Expected.
std::vector<std::string> paths_of(const std::vector<WrongType>& found) {
  std::vector<std::string> out;
  for (const WrongType& w : found) out.push_back(w.path);
  return out;
}

std::vector<std::string> paths_of(const std::vector<WrongMode>& found) {
  std::vector<std::string> out;
  for (const WrongMode& w : found) out.push_back(w.path);
  return out;
}

// No bundle digest is passed, so the list alone decides what is checked.
TEST_P(InstalledFiles, ReportsEachDamageApart) {
  GetParam().damage(tree_.root, outside());
  const Result<TreeComparison> check = compare_with_list(tree_.list, tree_.root, std::nullopt);
  ASSERT_TRUE(check) << check.error().joined();
  const Expected& want = GetParam().expected;
  EXPECT_EQ(check->missing, want.missing);
  EXPECT_EQ(check->changed, want.changed);
  EXPECT_EQ(paths_of(check->wrong_type), want.wrong_type);
  EXPECT_EQ(paths_of(check->wrong_mode), want.wrong_mode);
  EXPECT_EQ(check->unlisted, want.unlisted);
  // Entries that are gone count as checked too: with app/sub removed this is still 7.
  EXPECT_EQ(check->checked, tree_.list.entries.size());
  // Unlisted entries are left out of the sum: three of them give a damage count of 0 and an intact
  // tree. A link in place of app/sub gives 2, one wrong type and one missing file.
  const std::size_t damage =
      want.missing.size() + want.changed.size() + want.wrong_type.size() + want.wrong_mode.size();
  EXPECT_EQ(check->damage_count(), damage);
  EXPECT_EQ(check->intact(), damage == 0);
}

// The old entry has to go first, since create_directory fails where a file already has the name.
void replace_with_dir(const fs::path& path) {
  fs::remove_all(path);
  fs::create_directory(path);
}

// Each case starts from a fresh tree. The two content cases differ in what gives them away: "HELLO
// data" has the 10 bytes of the original, so only the digest tells, while "top, longer" has 11
// bytes instead of 3.
INSTANTIATE_TEST_SUITE_P(
    Damage, InstalledFiles,
    ::testing::Values(
        Case{"Intact", [](const fs::path&, const fs::path&) {}, {}},
        Case{"MissingFile", [](const fs::path& r, const fs::path&) { fs::remove(r / "app/data.txt"); },
             {.missing = {"app/data.txt"}}},
        Case{"MissingDirectoryAndWhatItHeld", [](const fs::path& r, const fs::path&) { fs::remove_all(r / "app/sub"); },
             {.missing = {"app/sub", "app/sub/deep.txt"}}},
        Case{"ChangedSameSize", [](const fs::path& r, const fs::path&) { write_file(r / "app/data.txt", "HELLO data"); },
             {.changed = {"app/data.txt"}}},
        Case{"ChangedOtherSize", [](const fs::path& r, const fs::path&) { write_file(r / "top.txt", "top, longer"); },
             {.changed = {"top.txt"}}},
        Case{"LinkTargetChanged",
             [](const fs::path& r, const fs::path&) {
               // The new target exists as well, so the link is not broken; only the text of its
               // target differs from the list.
               fs::remove(r / "app/link");
               fs::create_symlink("bin", r / "app/link");
             },
             {.changed = {"app/link"}}},
        Case{"DirectoryWhereAFileIs", [](const fs::path& r, const fs::path&) { replace_with_dir(r / "top.txt"); },
             {.wrong_type = {"top.txt"}}},
        Case{"FileWhereALinkIs",
             [](const fs::path& r, const fs::path&) {
               // The file holds just what the link led to, so reading through the path would show
               // no difference; only the type does.
               fs::remove(r / "app/link");
               write_file(r / "app/link", "hello data");
             },
             {.wrong_type = {"app/link"}}},
        Case{"FifoWhereAFileIs",
             [](const fs::path& r, const fs::path&) {
               // Opening a fifo for reading waits until somebody writes to it. The type has to be
               // known before any open, or this case would hang.
               fs::remove(r / "app/data.txt");
               ASSERT_EQ(::mkfifo((r / "app/data.txt").c_str(), 0644), 0);
             },
             {.wrong_type = {"app/data.txt"}}},
        Case{"LinkToTheSameFileWhereAFileIs",
             [](const fs::path& r, const fs::path&) {
               // The link leads to a regular file, so a check that followed it would see the
               // listed type and go on to compare contents.
               fs::remove(r / "top.txt");
               fs::create_symlink("app/data.txt", r / "top.txt");
             },
             {.wrong_type = {"top.txt"}}},
        // The link leads to a directory outside holding the right content: it is never followed.
        Case{"LinkOutsideWhereADirectoryIs",
             [](const fs::path& r, const fs::path& outside) {
               fs::remove_all(r / "app/sub");
               fs::create_directory_symlink(outside, r / "app/sub");
             },
             {.missing = {"app/sub/deep.txt"}, .wrong_type = {"app/sub"}}},
        Case{"FileMode", [](const fs::path& r, const fs::path&) { ::chmod((r / "app/bin").c_str(), 0700); },
             {.wrong_mode = {"app/bin"}}},
        Case{"DirectoryMode", [](const fs::path& r, const fs::path&) { ::chmod((r / "app/sub").c_str(), 0700); },
             {.wrong_mode = {"app/sub"}}},
        // A changed file is fetched again with its mode: it is reported once.
        Case{"ChangedAndMode",
             [](const fs::path& r, const fs::path&) {
               // "TOP" is as long as "top", so the digest has to tell. The mode is wrong too, yet
               // wrong_mode is expected to stay empty.
               write_file(r / "top.txt", "TOP");
               ::chmod((r / "top.txt").c_str(), 0600);
             },
             {.changed = {"top.txt"}}},
        Case{"UnlistedEntries",
             [](const fs::path& r, const fs::path&) {
               // An unlisted directory is reported by its topmost name only: "saves" stands for
               // slot1 and the saved game inside. The link to /etc is reported as itself and not
               // entered.
               write_file(r / "app/extra.txt", "mine");
               fs::create_directories(r / "saves/slot1");
               write_file(r / "saves/slot1/game.sav", "progress");
               fs::create_symlink("/etc", r / "app/sub/elsewhere");
             },
             {.unlisted = {"app/extra.txt", "app/sub/elsewhere", "saves"}}},
        Case{"UpdatersOwnNamesAreNotReported",
             [](const fs::path& r, const fs::path&) {
               // Besides the fixed names this covers temporary names with a random-looking ending,
               // and one that lies in a listed directory instead of at the root.
               for (const char* name : {"manifest.json", "installed-files.json.zst", "updater.log", "updater.log.1",
                                        "assets.dmpak", "update-state.json", ".dm-updater.lock", ".repair-in-progress",
                                        "manifest.json.tmp-abc123", "installed-files.json.zst.tmp-abc123",
                                        "app/.dm-delta-abc123"})
                 write_file(r / name, "x");
               // These directories have contents, which must stay unreported as well.
               fs::create_directories(r / ".staging/store");
               fs::create_directories(r / ".backup/app");
             },
             {}}),
    test::CaseName{});

// The list is empty here, so the bundle is the only thing checked and the count is 1. It takes
// part only because a digest is passed.
TEST(InstalledFilesAsset, BundleIsCheckedAgainstTheManifestsDigest) {
  test::TempDir dir;
  const FileList list{"2.0.0", {}};
  const std::string digest = sha256_hex("bundle");
  Result<TreeComparison> check = compare_with_list(list, dir.path(), digest);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->missing, std::vector<std::string>{"assets.dmpak"});
  EXPECT_TRUE(check->asset_damaged);
  EXPECT_EQ(check->checked, 1u);

  // One letter differs and the size is still 6 bytes, so only the digest can find it.
  write_file(dir / "assets.dmpak", "bundlE");
  check = compare_with_list(list, dir.path(), digest);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->changed, std::vector<std::string>{"assets.dmpak"});
  EXPECT_FALSE(check->intact());

  write_file(dir / "assets.dmpak", "bundle");
  check = compare_with_list(list, dir.path(), digest);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->intact());
  // The bundle is not in the list, but must not be reported as a stray file either.
  EXPECT_TRUE(check->unlisted.empty());
}

}  // namespace
}  // namespace dm
