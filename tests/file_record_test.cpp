// The file record: what it vouches for survives a round trip, and any change to a file (even one
// that keeps its size and modification time) ends the record's word for it.

#include "install/file_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "install/layout.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(FileRecord, RoundTripAndUnreadableRecordsKnowNothing) {
  TempDir dir;
  write_file(dir.path() / "a file", "content");
  FileRecord record;
  note_file(record, "sub dir/a file", stat_of(dir.path() / "a file"), sha256_hex("content"));
  ASSERT_TRUE(save_file_record(dir.path(), record));
  const FileRecord loaded = load_file_record(dir.path());
  ASSERT_EQ(loaded.files.size(), 1u);
  EXPECT_EQ(digest_hex(loaded.files.at("sub dir/a file").sha256), sha256_hex("content"));
  EXPECT_EQ(known_sha256(loaded, "sub dir/a file", stat_of(dir.path() / "a file")), sha256_hex("content"));

  const std::string text = read_file(dir.path() / kFileRecordName);
  for (const std::string& bad : {text.substr(0, text.size() - 8), std::string("dm-file-record 2\n"),
                                 text + "not-a-digest 1 2 3 4 5 path\n", std::string()}) {
    write_file(dir.path() / kFileRecordName, bad);
    EXPECT_TRUE(load_file_record(dir.path()).files.empty()) << bad;
  }
}

// Each row changes the file after it was recorded; the record must no longer vouch for it.
TEST(FileRecord, AnyChangeEndsTheRecordsWord) {
  const std::function<void(const fs::path&)> changes[] = {
      [](const fs::path& p) {  // same size, modification time put back
        const struct stat st = stat_of(p);
        const UniqueFd fd(::open(p.c_str(), O_WRONLY));
        ASSERT_EQ(::pwrite(fd.get(), "X", 1, 0), 1);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
      },
      [](const fs::path& p) {  // replaced by a copy
        write_file(p.string() + ".new", read_file(p));
        fs::rename(p.string() + ".new", p);
      },
      [](const fs::path& p) { write_file(p, "content and more"); },
  };
  for (std::size_t row = 0; row < std::size(changes); ++row) {
    TempDir dir;
    const fs::path file = dir.path() / "f";
    write_file(file, "content");
    FileRecord record;
    const UniqueFd fd(::open(file.c_str(), O_RDONLY));
    const Result<std::string> digest = record_digest(record, fd.get(), "f", file.string());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256_hex("content"));
    ASSERT_EQ(known_sha256(record, "f", stat_of(file)), sha256_hex("content")) << "hashed, so noted";
    // Kernels that stamp files from a coarse clock need a new tick to tell a change from the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    changes[row](file);
    EXPECT_EQ(known_sha256(record, "f", stat_of(file)), std::nullopt) << "row " << row;
    EXPECT_EQ(known_sha256(record, "other", stat_of(file)), std::nullopt);
  }
}

}  // namespace
}  // namespace dm::test
