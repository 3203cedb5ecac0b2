// Writing trusted files: unique exclusive temporary names, the mode, which step failed, and that
// nothing is left behind or written through a link.

#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "platform/durable.hpp"
#include "support/temp_dir.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Sorts the names because directory_iterator gives no fixed order; callers compare whole listings
// as vectors. Only the top level is listed, so a change inside a subdirectory does not show.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Fifty files are created from one prefix and none is removed during the loop, so each new name
// has to avoid those already on disk.
TEST(CreateUniqueFile, NamesArePrefixPlusSixLettersOrDigitsAndNeverReused) {
  TempDir dir;
  std::set<fs::path> seen;
  for (int i = 0; i < 50; ++i) {
    auto file = create_unique_file(dir / "x.tmp-");
    ASSERT_TRUE(file) << file.error().joined();
    const std::string name = file->path.filename().string();
    // The prefix "x.tmp-" has 6 characters, and the 6 generated ones make 12.
    ASSERT_EQ(name.size(), 12u) << name;
    EXPECT_TRUE(name.starts_with("x.tmp-")) << name;
    // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    for (char c : name.substr(6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    // insert reports false in second when the path was already in the set, so a reused name fails
    // here.
    EXPECT_TRUE(seen.insert(file->path).second) << name;
    EXPECT_EQ(fs::status(file->path).permissions(), static_cast<fs::perms>(0600));
  }
}

TEST(WriteFileAtomically, WritesContentWithExactlyTheGivenMode) {
  TempDir dir;
  // Under mask 077 a file created with 0644 would end up as 0600, so the 0644 and 0755 rounds pass
  // only if the mode is set apart from creation. The mask belongs to the whole process, so the old
  // one is put back after the loop.
  const ::mode_t old_mask = ::umask(077);  // the mode must not depend on the umask
  // Every round writes the same path, so the second and third also show that a replaced file takes
  // the new mode, not the old one. The content holds the mode in decimal: 0600 is written as
  // "content 384".
  for (const ::mode_t mode : {0600, 0644, 0755}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(write_file_atomically(dir / "f.json", "content " + std::to_string(mode), mode));
    EXPECT_EQ(read_file(dir / "f.json"), "content " + std::to_string(mode));
    EXPECT_EQ(fs::status(dir / "f.json").permissions(), static_cast<fs::perms>(mode));
  }
  ::umask(old_mask);
  // After three writes only the target is left, so no round left its temporary behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.json"});
}

// Both kinds of link give a second way to the victim's bytes. Opening the path and writing in
// place would change the victim through either, while renaming a new file over the path only
// replaces the directory entry.
TEST(WriteFileAtomically, ReplacesALinkOrHardLinkAtThePathNotWhatItLeadsTo) {
  const struct {
    const char* name;
    void (*plant)(const fs::path& victim, const fs::path& at);
  } cases[] = {
      {"symbolic link", [](const fs::path& v, const fs::path& at) { fs::create_symlink(v, at); }},
      {"hard link", [](const fs::path& v, const fs::path& at) { fs::create_hard_link(v, at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "outside" / "victim", "precious");
    fs::create_directories(dir / "inst");
    c.plant(dir / "outside" / "victim", dir / "inst" / "f.json");
    ASSERT_TRUE(write_file_atomically(dir / "inst" / "f.json", "new"));
    EXPECT_EQ(read_file(dir / "outside" / "victim"), "precious");
    // symlink_status looks at the entry itself; status would follow a surviving link and report a
    // regular file as well.
    EXPECT_EQ(fs::symlink_status(dir / "inst" / "f.json").type(), fs::file_type::regular);
    EXPECT_EQ(read_file(dir / "inst" / "f.json"), "new");
  }
}

TEST(WriteFileAtomically, FailuresNameTheStepKeepTheOldFileAndLeaveNoTemporary) {
  // The name of 245 characters is itself within the usual limit of 255, but the temporary adds
  // ".tmp-" and six characters, 256 in all, so the write fails before the target is touched.
  const struct {
    const char* name;
    std::string file;  // written to, inside the test directory
    void (*prepare)(const fs::path& dir);
    AtomicWriteStep step;
  } cases[] = {
      {"missing directory", "no/such/f.json", [](const fs::path&) {}, AtomicWriteStep::Temporary},
      {"temporary name too long", std::string(245, 'n'), [](const fs::path&) {}, AtomicWriteStep::Temporary},
      // A non-empty directory cannot be renamed over, not even by root.
      {"directory at the path", "busy", [](const fs::path& d) { write_file(d / "busy" / "keep", "old"); },
       AtomicWriteStep::Replace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "f.json", "old");
    c.prepare(dir.path());
    // Taken after prepare, so that whatever the case planted belongs to the expected listing.
    const auto before = names_in(dir.path());
    auto written = write_file_atomically_detailed(dir / c.file, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, c.step);
    EXPECT_FALSE(written.error().error.message.empty());
    // An equal listing rules out a leftover temporary and also shows that the missing parent "no"
    // was not created.
    EXPECT_EQ(names_in(dir.path()), before);
    // No case writes to f.json; it stands for a neighbour that a failed write must leave alone.
    EXPECT_EQ(read_file(dir / "f.json"), "old");
    // The plain form reports the same file-system error.
    auto plain = write_file_atomically(dir / c.file, "new");
    ASSERT_FALSE(plain);
    EXPECT_FALSE(plain.error().message.empty());
  }
}

// A name qualifies when it is the file's own name, ".tmp-" and exactly six characters. "toolong"
// has seven and stays; "linked" and "subdir" have six, so for them the kind of entry decides: the
// link goes, the directory stays.
TEST(RemoveStaleTemporaries, RemovesOnlyTheTemporaryNamesOfThatFile) {
  TempDir dir;
  write_file(dir / "victim", "kept");
  for (const char* name : {"state.json.tmp-Ab3xYz", "state.json.tmp-000000"}) write_file(dir / name, "");
  fs::create_symlink(dir / "victim", dir / "state.json.tmp-linked");
  for (const char* name : {"state.json", "state.json.tmp", "state.json.tmp-toolong", "other.json.tmp-Ab3xYz"})
    write_file(dir / name, "x");
  fs::create_directory(dir / "state.json.tmp-subdir");
  remove_stale_temporaries(dir / "state.json");
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"victim", "state.json", "state.json.tmp", "state.json.tmp-toolong",
                                         "other.json.tmp-Ab3xYz", "state.json.tmp-subdir"}));
  // Removing the link must delete the link itself, not the file it points to.
  EXPECT_EQ(read_file(dir / "victim"), "kept");
}

TEST(Durable, FlushesFilesDirectoriesAndFileSystems) {
  TempDir dir;
  write_file(dir / "f", "x");
  EXPECT_TRUE(platform::make_directory_durable(dir.path()));
  EXPECT_TRUE(platform::make_file_system_durable(dir / "f"));
  auto not_dir = platform::make_directory_durable(dir / "f");
  ASSERT_FALSE(not_dir);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // system's reason after it open.
  EXPECT_EQ(not_dir.error().message.rfind("Cannot open directory " + (dir / "f").string(), 0), 0u);
  // Descriptor -1 is never open, so the flush must fail; the path shows up only in the message.
  auto bad_fd = platform::make_file_durable(-1, dir / "f");
  ASSERT_FALSE(bad_fd);
  EXPECT_EQ(bad_fd.error().message.rfind("Cannot flush " + (dir / "f").string(), 0), 0u);
  EXPECT_FALSE(platform::make_file_system_durable(dir / "missing"));
}

}  // namespace
}  // namespace dm
