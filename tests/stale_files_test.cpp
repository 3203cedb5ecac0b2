// Removing what the previous release installed and the new one no longer lists.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/stale_files.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;
using Kind = FileListEntry::Kind;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

FileListEntry file(std::string path, const std::string& content) {
  return FileListEntry{.path = std::move(path),
                       .kind = Kind::File,
                       .mode = 0644,
                       .size = content.size(),
                       .sha256 = *digest_bytes(sha256_hex(content)),
                       .stored_size = 0,
                       .target = {}};
}
FileListEntry dir(std::string path) {
  return FileListEntry{.path = std::move(path),
                       .kind = Kind::Directory,
                       .mode = 0755,
                       .size = 0,
                       .sha256 = {},
                       .stored_size = 0,
                       .target = {}};
}
FileListEntry link(std::string path, std::string target) {
  return FileListEntry{.path = std::move(path),
                       .kind = Kind::Symlink,
                       .mode = 0,
                       .size = 0,
                       .sha256 = {},
                       .stored_size = 0,
                       .target = std::move(target)};
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

TEST(StaleEntries, RemovesOnlyWhatIsStillAsTheOldReleaseInstalledIt) {
  TempDir root;
  const fs::path install = root / "install";
  // The tree as the old release left it, then changed by the player here and there.
  write(install / "keep.txt", "kept by both");
  write(install / "old.lua", "old code");
  write(install / "edited.cfg", "the player's settings");
  write(install / "Old/a.txt", "a");
  write(install / "Old/b.txt", "b");
  write(install / "Mixed/x.txt", "x");
  write(install / "Mixed/player-notes.txt", "mine");
  write(install / "Case.TXT", "case");
  fs::create_symlink("keep.txt", install / "old-link");
  fs::create_symlink("elsewhere", install / "moved-link");
  // A link where the old release had a directory: never followed into.
  const fs::path outside = root / "outside";
  write(outside / "victim.txt", "victim");
  fs::create_symlink(outside, install / "Gone");

  FileList previous{
      .version = "1.0.0",
      .entries = {file("Case.TXT", "case"), dir("Gone"), file("Gone/victim.txt", "victim"), dir("Mixed"),
                  file("Mixed/x.txt", "x"), dir("Old"), file("Old/a.txt", "a"), file("Old/b.txt", "b"),
                  file("edited.cfg", "defaults"), file("keep.txt", "kept by both"), link("moved-link", "keep.txt"),
                  link("old-link", "keep.txt"), file("old.lua", "old code")}};
  // macOS names: case.txt of the new release is Case.TXT of the old one.
  FileList next{.version = "1.0.1", .entries = {file("case.txt", "case"), file("keep.txt", "kept by both")}};

  LogCapture capture;
  Result<StaleEntries> done = remove_stale_entries(install, std::span(&previous, 1), next, log::get(log::kMain));
  ASSERT_TRUE(done) << done.error().joined();
  for (const char* gone : {"old.lua", "Old/a.txt", "Old/b.txt", "Old", "Mixed/x.txt", "old-link"})
    EXPECT_FALSE(present(install / gone)) << gone;
  for (const char* kept : {"keep.txt", "Case.TXT", "edited.cfg", "Mixed/player-notes.txt", "moved-link", "Gone"})
    EXPECT_TRUE(present(install / kept)) << kept;
  EXPECT_TRUE(present(outside / "victim.txt")) << "a link was followed";
  EXPECT_EQ(done->kept, (std::vector<std::string>{"moved-link", "edited.cfg", "Mixed", "Gone"}));
  EXPECT_TRUE(capture.contains(
      "WARN dm_updater: Keeping edited.cfg: the new release no longer has it, but it changed after it was installed"));

  // Repeated (a run cut short does it again): nothing more to do, nothing fails.
  Result<StaleEntries> again = remove_stale_entries(install, std::span(&previous, 1), next, log::get(log::kMain));
  ASSERT_TRUE(again) << again.error().joined();
  EXPECT_TRUE(again->removed.empty());
}

// An installed release and an apply cut short over it (whose files are there too): what either
// installed and the new release lacks goes, a directory once the entries of both are out of it, a
// path both list while it holds what one of them installed there.
TEST(StaleEntries, RemovesWhatAnyOfSeveralEarlierReleasesInstalled) {
  TempDir root;
  const fs::path install = root / "install";
  write(install / "Shared/installed.txt", "installed");
  write(install / "Shared/cut.txt", "cut");
  write(install / "both.txt", "as the cut apply wrote it");
  write(install / "edited.txt", "the player's");
  const FileList lists[] = {
      {.version = "1.0.0",
       .entries = {file("Shared", "was a file"), file("both.txt", "as installed"), file("edited.txt", "installed")}},
      {.version = "2.0.0",
       .entries = {dir("Shared"), file("Shared/cut.txt", "cut"), file("Shared/installed.txt", "installed"),
                   file("both.txt", "as the cut apply wrote it"), file("edited.txt", "cut")}}};
  const FileList next{.version = "3.0.0", .entries = {}};

  LogCapture capture;
  Result<StaleEntries> done = remove_stale_entries(install, lists, next, log::get(log::kMain));
  ASSERT_TRUE(done) << done.error().joined();
  for (const char* gone : {"Shared", "both.txt"}) EXPECT_FALSE(present(install / gone)) << gone;
  EXPECT_EQ(done->kept, (std::vector<std::string>{"edited.txt"}));
  EXPECT_TRUE(capture.contains("INFO dm_updater: Removed 4 entries of 1.0.0 and 2.0.0 that 3.0.0 no longer has"));
}

}  // namespace
}  // namespace dm::test
