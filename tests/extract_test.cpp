// Package extraction on real archives built by the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "common/unique_fd.hpp"
#include "extract/extract.hpp"
#include "extract/tar_reader.hpp"
#include "platform/process.hpp"
#include "support/package_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs.hpp"
#include "support/xattrs.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// --- Hand-made tar blocks, for headers no well-behaved tar writes ------------------------------

void set_checksum(std::string& block) {
  std::memset(block.data() + 148, ' ', 8);
  unsigned long sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(block.data() + 148, 8, "%06lo", sum);
}

// One header block; `raw_size` replaces the octal size field when set.
std::string block(const std::string& name, char type = '0', std::uint64_t size = 0, const std::string& link = "",
                  const std::string& prefix = "", const std::string& raw_size = "", bool gnu_magic = false) {
  std::string b(512, '\0');
  std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(b.data() + 100, 8, "%07o", 0644);
  if (raw_size.empty())
    std::snprintf(b.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  else
    std::memcpy(b.data() + 124, raw_size.data(), std::min<std::size_t>(raw_size.size(), 12));
  b[156] = type;
  std::memcpy(b.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(b.data() + 257, gnu_magic ? "ustar  \0" : "ustar\00000", 8);
  std::memcpy(b.data() + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
  set_checksum(b);
  return b;
}

std::string padded(std::string data) {
  data.append((512 - data.size() % 512) % 512, '\0');
  return data;
}

// A header of `type` carrying `data`, padded.
std::string with_data(char type, const std::string& data, const std::string& name = "././@LongLink") {
  return block(name, type, data.size()) + padded(data);
}

std::string pax_record(const std::string& key, const std::string& value) {
  const std::size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

const std::string kEnd(1024, '\0');

// Every member of `bytes`, fed `chunk` bytes at a time.
Result<std::vector<TarMember>> read_members(std::string_view bytes, std::size_t chunk) {
  TarReader reader;
  std::vector<TarMember> all;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    auto members = reader.feed(bytes.substr(at, chunk));
    if (!members) return members;
    all.insert(all.end(), members->begin(), members->end());
  }
  return all;
}

using Summary = std::tuple<char, std::string, std::string>;  // type, name, link

std::vector<Summary> summary(const std::vector<TarMember>& members) {
  std::vector<Summary> out;
  for (const auto& m : members) out.emplace_back(m.type, m.name, m.link);
  return out;
}

// --- The streaming reader ------------------------------------------------------------------------

// Real archives with names and link targets beyond the 100 bytes of a ustar field, split into
// pieces of every kind of size: the members are the same however the bytes arrive.
TEST(TarReaderTest, SystemTarLongNamesInEachFormat) {
  test::TempDir dir;
  const std::string long_dir(120, 'd');
  const std::string long_file(90, 'f');
  write_file(dir / "src" / "top" / long_dir / long_file, "data");
  fs::create_symlink(long_dir + "/" + long_file, dir / "src" / "top" / "sym");
  std::vector<Summary> expected{{'0', "top/" + long_dir + "/" + long_file, ""},
                                {'2', "top/sym", long_dir + "/" + long_file},
                                {'5', "top/", ""},
                                {'5', "top/" + long_dir + "/", ""}};
  for (const char* format : {"gnu", "oldgnu", "pax"}) {
    SCOPED_TRACE(format);
    const fs::path tar = dir / (std::string(format) + ".tar");
    test::run_ok({"tar", std::string("--format=") + format, "-cf", tar.string(), "-C", (dir / "src").string(), "top"});
    const std::string bytes = read_file(tar);
    auto whole = read_members(bytes, bytes.size());
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    auto got = summary(*whole);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    for (std::size_t chunk : {1, 100, 511, 513, 4096}) {
      auto pieces = read_members(bytes, chunk);
      ASSERT_TRUE(pieces.has_value()) << chunk << ": " << pieces.error().message;
      EXPECT_EQ(*pieces, *whole) << chunk;
    }
  }
}

TEST(TarReaderTest, NamesAndLinksAsTarTakesThem) {
  const struct {
    const char* what;
    std::string bytes;
    Summary member;
    std::vector<std::string> other_names;
  } cases[] = {
      {"ustar prefix", block("f.txt", '0', 0, "", "top/dir"), {'0', "top/dir/f.txt", ""}, {}},
      {"no prefix in GNU headers", block("f.txt", '0', 0, "", "top/dir", "", true), {'0', "f.txt", ""}, {}},
      {"GNU long name and link",
       with_data('L', "top/long-name") + with_data('K', "long-target") + block("top/short", '2', 0, "t"),
       {'2', "top/long-name", "long-target"},
       {"top/short"}},
      {"pax path over long name",
       with_data('x', pax_record("path", "top/pax") + pax_record("linkpath", "pax-target")) +
           with_data('L', "top/long") + block("top/short", '2'),
       {'2', "top/pax", "pax-target"},
       {"top/long", "top/short"}},
      {"GNU.sparse.name",
       with_data('x', pax_record("GNU.sparse.name", "top/real")) + block("top/GNUSparse"),
       {'0', "top/real", ""},
       {"top/GNUSparse"}},
      {"empty pax path falls back", with_data('x', pax_record("path", "")) + block("top/f"), {'0', "top/f", ""}, {}},
      {"global path, local over it",
       with_data('g', pax_record("path", "top/global")) + with_data('x', pax_record("path", "top/local")) +
           block("top/f"),
       {'0', "top/local", ""},
       {"top/global", "top/f"}},
      {"trailing NULs in pax data",
       with_data('x', pax_record("path", "top/p") + std::string(7, '\0')) + block("top/f"),
       {'0', "top/p", ""},
       {"top/f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto members = read_members(c.bytes + kEnd, 512);
    ASSERT_TRUE(members.has_value()) << members.error().message;
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ(summary(*members).front(), c.member);
    EXPECT_EQ(members->front().other_names, c.other_names);
  }
}

// Data is skipped by the size tar uses, so the member after it is found in every case.
TEST(TarReaderTest, SkipsDataBySizeInEachEncoding) {
  std::string base256(12, '\0');
  base256[0] = '\x80';
  base256[10] = 0x02;
  base256[11] = 0x58;  // 600
  std::string sparse = block("top/sparse", 'S', 10);
  sparse[482] = 1;  // an extension block follows
  set_checksum(sparse);
  std::string extension(512, '\0');
  extension[504] = 1;  // and another
  const struct {
    const char* what;
    std::string bytes;
    std::uint64_t size;
  } cases[] = {
      {"base-256", block("top/big", '0', 0, "", "", base256) + padded(std::string(600, 'x')), 600},
      {"pax size", with_data('x', pax_record("size", "700")) + block("top/big") + padded(std::string(700, 'x')), 700},
      {"old GNU sparse", sparse + extension + std::string(512, '\0') + padded(std::string(10, 'x')), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto members = read_members(c.bytes + block("top/next") + kEnd, 100);
    ASSERT_TRUE(members.has_value()) << members.error().message;
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ(members->front().size, c.size);
    EXPECT_EQ(members->back().name, "top/next");
  }
}

TEST(TarReaderTest, UnreadableHeadersAreErrors) {
  std::string bad_sum = block("top/f");
  bad_sum[148] = '7';
  std::string zero_with_sum(512, '\0');
  set_checksum(zero_with_sum);
  const struct {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"checksum", block("top/ok") + bad_sum, "Checksum mismatch in the header at byte 512"},
      {"size field", block("top/f", '0', 0, "", "", "12x"), "Invalid size field in the header at byte 0"},
      {"negative base-256", block("top/f", '0', 0, "", "", std::string(12, '\xff')),
       "Invalid size field in the header at byte 0"},
      {"symbolic link with data", block("top/l", '2', 512, "t"),
       "Member top/l of type '2' declaring 512 bytes of data in the header at byte 0"},
      {"hard link with data", block("top/h", '1', 1, "top/f"),
       "Member top/h of type '1' declaring 1 bytes of data in the header at byte 0"},
      {"pax without newline", with_data('x', "12 path=top/"), "pax record without its final newline"},
      {"pax length beyond data", with_data('x', "99 path=top/p\n"), "pax header ends inside a record"},
      {"pax length too short", with_data('x', "5 path=top/p\n"), "pax record longer than its length"},
      {"pax size", with_data('x', pax_record("size", "12a")), "Invalid pax size 12a"},
      {"long name", block("././@LongLink", 'L', 70000), "GNU long name of 70000 bytes in the header at byte 0"},
      {"end block with a checksum", zero_with_sum, "End-of-archive block with a checksum in the header at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto members = read_members(c.bytes + kEnd, 512);
    ASSERT_FALSE(members.has_value());
    EXPECT_NE(members.error().message.find(c.message), std::string::npos) << members.error().message;
  }
}

// tar stops at the first zero block; what follows is neither read nor judged.
TEST(TarReaderTest, StopsAtTheEndBlock) {
  TarReader reader;
  auto members = reader.feed(block("top/f") + std::string(512, '\0') + block("top/.backup/x") + "garbage");
  ASSERT_TRUE(members.has_value()) << members.error().message;
  EXPECT_EQ(summary(*members), (std::vector<Summary>{{'0', "top/f", ""}}));
  EXPECT_TRUE(reader.at_end());
}

// Pseudo-random bytes: zstd cannot shrink them, so a package of them is as long as its content.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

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

  // A package of `top` compressed as a stream: its frame header states no size.
  fs::path stream_package() {
    test::make_tar(src_, "top", dir_ / "release.tar");
    const fs::path pkg = dir_ / "release.tar.zst";
    test::run_ok({"sh", "-c", "zstd -q -c < \"$0\" > \"$1\"", (dir_ / "release.tar").string(), pkg.string()});
    return pkg;
  }

  // `bytes` as one zstd frame.
  std::string compressed(std::string_view bytes) {
    write_file(dir_ / "frame", std::string(bytes));
    test::zstd_compress(dir_ / "frame", dir_ / "frame.zst");
    return read_file(dir_ / "frame.zst");
  }

  // Puts a program named tar first on PATH: a shell script whose text gets "$TAR" replaced by the
  // path of the real one.
  void use_tar(std::string script) {
    if (real_tar_.empty()) {
      const auto real = platform::find_in_path("tar");
      ASSERT_TRUE(real.has_value());
      real_tar_ = real->string();
    }
    for (std::size_t at; (at = script.find("$TAR")) != std::string::npos;) script.replace(at, 4, real_tar_);
    write_file(dir_ / "bin" / "tar", "#!/bin/sh\n" + script + "\n");
    fs::permissions(dir_ / "bin" / "tar", fs::perms::owner_all);
    env_.set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  }

  test::TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  fs::path src_ = dir_ / "src";
  test::ScopedEnv env_;
  std::string real_tar_;
};

TEST(TarArgumentsTest, ExactVector) {
  EXPECT_EQ(tar_arguments("/inst"),
            (std::vector<std::string>{"-xf", "-", "-b", "256", "-C", "/inst", "--strip-components=1", "--xattrs"}));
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

// Something tar refuses that the header check lets through: a member below a regular file.
TEST_F(ExtractTest, TarFailureQuotesTarsMessage) {
  write_file(dir_ / "conflict.tar",
             test::ustar_archive({{"top/f", '0', "data", ""}, {"top/f/g.txt", '0', "data", ""}}));
  test::zstd_compress(dir_ / "conflict.tar", dir_ / "conflict.tar.zst");
  // What this system's tar says about the same bytes, run the same way.
  fs::create_directories(dir_ / "peer");
  platform::ProcessOptions tar{{"tar"}};
  for (auto& arg : tar_arguments(dir_ / "peer")) tar.argv.push_back(std::move(arg));
  const std::string tar_bytes = read_file(dir_ / "conflict.tar");
  tar.stdin_source = [&](const platform::StdinWriter& write) { return write(tar_bytes); };
  auto peer = platform::run_process(tar);
  ASSERT_TRUE(peer.has_value());
  ASSERT_NE(peer->exit_code, 0);
  ASSERT_FALSE(peer->stderr_text.empty());

  auto result = extract_package(dir_ / "conflict.tar.zst", dir_ / "inst");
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

// Nothing of the package goes through the temporary directory: with TMPDIR naming a file, under
// which nothing can be created, it still unpacks.
TEST_F(ExtractTest, NeedsNoTemporaryDirectory) {
  const fs::path pkg = standard_package();
  write_file(dir_ / "not-a-dir", "");
  env_.set("TMPDIR", (dir_ / "not-a-dir").string());
  auto result = extract_package(pkg, dir_ / "inst");
  ASSERT_TRUE(result.has_value()) << result.error().joined();
  EXPECT_EQ(test::tree_listing(dir_ / "inst"), (std::vector<std::string>{"a.txt", "dir/b.txt", "run.sh"}));
  EXPECT_EQ(read_file(dir_ / "not-a-dir"), "");
}

// The package is read a second time while tar unpacks it. This tar rewrites the package's second
// zstd frame in place before it reads a byte; the first frame is far longer than what that read
// can take in before tar reads, so it meets the new frame, which the checks see before tar does.
TEST_F(ExtractTest, PackageRewrittenBetweenTheReadsIsNotUnpackedWhole) {
  const std::vector<test::TarMember> head{{"top/", '5', "", ""}, {"top/big.bin", '0', noise(8 << 20), ""}};
  const std::string head_tar = test::ustar_archive(head);
  const std::size_t split = head_tar.size() - kEnd.size();
  const std::string first_frame = compressed(std::string_view(head_tar).substr(0, split));
  const auto package = [&](const test::TarMember& last) {
    std::vector<test::TarMember> members = head;
    members.push_back(last);
    return first_frame + compressed(test::ustar_archive(members).substr(split));
  };
  const struct {
    test::TarMember last;
    std::string message;
  } cases[] = {
      {{"top/LATE.txt", '0', "late", ""}, "Package changed while it was being unpacked"},
      {{"top/.backup/x", '0', "late", ""}, "Package contains a reserved name: top/.backup/x"},
  };
  const fs::path pkg = dir_ / "release.tar.zst";
  const fs::path dest = dir_ / "inst";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string changed = package(c.last);
    write_file(pkg, package({"top/late.txt", '0', "late", ""}));
    write_file(dir_ / "changed.tar.zst", changed);
    use_tar(fmt::format(
        "dd if=\"{0}\" of=\"{1}\" bs=65536 skip={2} seek={2} iflag=skip_bytes oflag=seek_bytes conv=notrunc "
        "status=none && truncate -s {3} \"{1}\" && exec $TAR \"$@\"",
        (dir_ / "changed.tar.zst").string(), pkg.string(), first_frame.size(), changed.size()));
    auto result = extract_package(pkg, dest);
    ASSERT_EQ(read_file(pkg), changed) << "the package was not rewritten";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(fs::exists(dest / "late.txt"));
    EXPECT_FALSE(fs::exists(dest / ".backup"));
  }
}

// A tar that stops reading before the end of the archive, whether it says why or not, fails the
// extraction; the feed does not wait for it.
TEST_F(ExtractTest, TarThatStopsReadingEarlyIsAnError) {
  write_file(src_ / "top" / "big.bin", noise(4 << 20));
  test::make_package(src_, "top", dir_ / "big.tar.zst");
  const std::string stopped = "tar extraction failed: tar stopped reading before the end of the package";
  const struct {
    std::string script;
    std::string message;
  } cases[] = {
      {"exit 0", stopped},
      {"head -c 1000 > /dev/null", stopped},
      {"echo 'tar: cannot go on' >&2; exit 2", "tar extraction failed: tar: cannot go on\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    use_tar(c.script);
    auto result = extract_package(dir_ / "big.tar.zst", dir_ / "inst");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST_F(ExtractTest, ExtendedAttributesAreRestored) {
  write_file(src_ / "top" / "tagged.txt", "x");
  const std::string no_xattrs = test::set_xattr_or_why_not(src_ / "top" / "tagged.txt", "user.dm.test", "v1");
  if (!no_xattrs.empty()) GTEST_SKIP() << no_xattrs;
  test::make_package(src_, "top", dir_ / "x.tar.zst");
  ASSERT_TRUE(extract_package(dir_ / "x.tar.zst", dir_ / "inst").has_value());
  char value[16] = {};
  const ssize_t n = ::getxattr((dir_ / "inst" / "tagged.txt").c_str(), "user.dm.test", value, sizeof value);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::string(value, 2), "v1");
}

// tar refuses or defuses each hostile member; the package still unpacks what is fine in it, and
// nothing lands outside the destination.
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
  auto result = extract_package(dir_ / "hostile.tar.zst", dest);

  ASSERT_FALSE(result.has_value()) << "tar reports the members it refused";
  EXPECT_EQ(result.error().message.rfind("tar extraction failed: ", 0), 0u) << result.error().message;
  EXPECT_EQ(read_file(dest / "fine.txt"), "fine");
  EXPECT_TRUE(fs::is_empty(outside));
  for (const auto& entry : test::tree_listing(root)) {
    EXPECT_EQ(entry.rfind("a/b/inst/", 0), 0u) << "landed outside: " << entry;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape-root.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escape-dots.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escape-abs.txt"));
  EXPECT_TRUE(temp_is_empty());
}

// A package must never write to the updater's own entries: the whole package is refused before
// tar runs, so nothing of it lands, not even the good members before the bad one.
TEST_F(ExtractTest, ReservedNamesAreRefusedBeforeAnythingLands) {
  const fs::path dest = dir_ / "inst";
  write_file(dest / ".backup" / "kept", "backup");
  const std::vector<std::string> before = test::tree_listing(dest);
  const auto reserved = [](const std::string& name) { return "Package contains a reserved name: " + name; };
  const auto outside = [](const std::string& name) { return "Package member lands outside the destination: " + name; };
  const struct {
    std::vector<test::TarMember> members;
    std::string message;
  } cases[] = {
      {{{"top/.backup/x", '0', "x", ""}}, reserved("top/.backup/x")},
      {{{"top/.Backup/x", '0', "x", ""}}, reserved("top/.Backup/x")},
      {{{"top/.backup/", '5', "", ""}}, reserved("top/.backup/")},
      {{{"top/.staging/p", '0', "x", ""}}, reserved("top/.staging/p")},
      {{{"top/update-state.json", '0', "x", ""}}, reserved("top/update-state.json")},
      {{{"top/UPDATE-STATE.JSON", '0', "x", ""}}, reserved("top/UPDATE-STATE.JSON")},
      {{{"top/update-state.json.tmp4711", '0', "x", ""}}, reserved("top/update-state.json.tmp4711")},
      {{{"top/.dm-updater.lock", '0', "x", ""}}, reserved("top/.dm-updater.lock")},
      {{{"top/.apply-in-progress", '0', "", ""}}, reserved("top/.apply-in-progress")},
      {{{"top/.dm-updater.loc\xE2\x84\xAA", '0', "x", ""}},
       reserved("top/.dm-updater.loc\xE2\x84\xAA")},  // Kelvin sign
      // Names HFS+ reads as reserved ones: an ignorable code point, a long s.
      {{{"top/.back\u200Cup/x", '0', "x", ""}}, reserved("top/.back\u200Cup/x")},
      {{{"top/.\u017Ftaging/p", '0', "x", ""}}, reserved("top/.\u017Ftaging/p")},
      {{{"top/l", '2', "", ".BACK\uFEFFUP/x"}}, reserved("top/l")},
      // Cleaned or counted differently by different tars.
      {{{"./.backup/x", '0', "x", ""}}, reserved("./.backup/x")},
      {{{"top/.//.staging/p", '0', "x", ""}}, reserved("top/.//.staging/p")},
      // GNU tar writes "top//x" to "/x".
      {{{"top//.staging/p", '0', "x", ""}}, outside("top//.staging/p")},
      {{{".//top/x", '0', "x", ""}}, outside(".//top/x")},
      {{{"top/h", '1', "", "top//etc/passwd"}}, outside("top/h")},
      {{{"/top/.backup/x", '0', "x", ""}}, reserved("/top/.backup/x")},
      {{{"./top/../.backup/x", '0', "x", ""}}, reserved("./top/../.backup/x")},
      {{{"a/../top/.backup/x", '0', "x", ""}}, reserved("a/../top/.backup/x")},
      // Links into reserved entries, and a link onto the destination itself that a later member
      // would write through.
      {{{"top/link", '2', "", ".backup"}, {"top/link/x", '0', "x", ""}}, reserved("top/link")},
      {{{"top/a/b", '2', "", "../.backup"}}, reserved("top/a/b")},
      {{{"top/up", '2', "", "."}, {"top/up/.backup/x", '0', "x", ""}}, reserved("top/up")},
      {{{"top/abs", '2', "", (dest / ".backup").string()}}, reserved("top/abs")},
      {{{"top/h", '1', "", "top/.backup/kept"}}, reserved("top/h")},
      // The records the updater keeps beside the release: a tree copied from an installation holds them.
      {{{"top/manifest.json", '0', "{}", ""}}, reserved("top/manifest.json")},
      {{{"top/Manifest.json", '0', "{}", ""}}, reserved("top/Manifest.json")},
      {{{"top/installed-files.json.zst", '0', "x", ""}}, reserved("top/installed-files.json.zst")},
      {{{"top/installed-files.record", '0', "x", ""}}, reserved("top/installed-files.record")},
      {{{"top/updater.log", '0', "x", ""}}, reserved("top/updater.log")},
      {{{"top/updater.log.1", '0', "x", ""}}, reserved("top/updater.log.1")},
      {{{"top/.repair-in-progress", '0', "", ""}}, reserved("top/.repair-in-progress")},
      {{{"top/.restore-in-progress", '0', "", ""}}, reserved("top/.restore-in-progress")},
      {{{"top/.dm-installation-id", '0', "x", ""}}, reserved("top/.dm-installation-id")},
      {{{"top/.backup.new/x", '0', "x", ""}}, reserved("top/.backup.new/x")},
      {{{"top/a/m", '2', "", "../manifest.json"}}, reserved("top/a/m")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<test::TarMember> members{{"top/", '5', "", ""}, {"top/good.txt", '0', "good", ""}};
    members.insert(members.end(), c.members.begin(), c.members.end());
    write_file(dir_ / "bad.tar", test::ustar_archive(members));
    test::zstd_compress(dir_ / "bad.tar", dir_ / "bad.tar.zst");
    auto result = extract_package(dir_ / "bad.tar.zst", dest);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(test::tree_listing(dest), before);
    EXPECT_TRUE(temp_is_empty());
  }
}

// The reserved name lies beyond the first 100 bytes, so only the GNU long name or the pax path
// shows it.
TEST_F(ExtractTest, ReservedNamesInLongNamesAreSeen) {
  const std::string top(120, 't');
  write_file(src_ / top / ".backup" / "x", "x");
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    const fs::path tar = dir_ / "long.tar";
    test::run_ok({"tar", std::string("--format=") + format, "-cf", tar.string(), "-C", src_.string(), top});
    test::zstd_compress(tar, dir_ / "long.tar.zst");
    auto result = extract_package(dir_ / "long.tar.zst", dir_ / "inst");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.rfind("Package contains a reserved name: " + top + "/.backup", 0), 0u)
        << result.error().message;
    EXPECT_TRUE(fs::is_empty(dir_ / "inst"));
  }
}

// The bundled mode ships the asset bundle in the package.
TEST_F(ExtractTest, AnAssetBundleInThePackageIsUnpacked) {
  write_file(src_ / "top" / "assets.dmpak", "bundle");
  test::make_package(src_, "top", dir_ / "bundled.tar.zst");
  ASSERT_TRUE(extract_package(dir_ / "bundled.tar.zst", dir_ / "inst").has_value());
  EXPECT_EQ(read_file(dir_ / "inst" / "assets.dmpak"), "bundle");
}

// Only the top of the destination is the updater's; the same names deeper down are the game's.
TEST_F(ExtractTest, ReservedNamesDeeperDownAreFine) {
  write_file(src_ / "top" / "Duskmere.app" / "Contents" / ".backup" / "x", "deep");
  write_file(src_ / "top" / "Duskmere.app" / "Contents" / "update-state.json", "{}");
  test::make_package(src_, "top", dir_ / "deep.tar.zst");
  ASSERT_TRUE(extract_package(dir_ / "deep.tar.zst", dir_ / "inst").has_value());
  EXPECT_EQ(read_file(dir_ / "inst" / "Duskmere.app" / "Contents" / ".backup" / "x"), "deep");
}

TEST_F(ExtractTest, UnreadableHeaderRefusesThePackage) {
  std::string tar_bytes = test::ustar_archive({{"top/f.txt", '0', "data", ""}, {"top/g.txt", '0', "data", ""}});
  tar_bytes[1024 + 148] = '9';  // the second header's checksum no longer matches
  write_file(dir_ / "damaged.tar", tar_bytes);
  test::zstd_compress(dir_ / "damaged.tar", dir_ / "damaged.tar.zst");
  auto result = extract_package(dir_ / "damaged.tar.zst", dir_ / "inst");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Cannot read package member headers");
  EXPECT_TRUE(fs::is_empty(dir_ / "inst"));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ExtractTest, ReportsDirectoriesInArchiveOrder) {
  write_file(dir_ / "dirs.tar", test::ustar_archive({
                                    {"top/", '5', "", ""},
                                    {"top/b/", '5', "", ""},
                                    {"top/a", '5', "", ""},
                                    {"top/a/f.txt", '0', "f", ""},
                                    {"top/a/x/./", '5', "", ""},
                                    {"top/plain/", '0', "", ""},
                                }));
  test::zstd_compress(dir_ / "dirs.tar", dir_ / "dirs.tar.zst");
  auto contents = extract_package(dir_ / "dirs.tar.zst", dir_ / "inst");
  ASSERT_TRUE(contents.has_value()) << contents.error().joined();
  EXPECT_EQ(contents->directories, (std::vector<fs::path>{"b", "a", "a/x", "plain"}));
  for (const fs::path& d : contents->directories) EXPECT_TRUE(fs::is_directory(dir_ / "inst" / d)) << d;
}

// A run of an earlier version, killed while it extracted, left its archive.tar behind; a run now
// removes it, but never the directory of an extraction still running in another process.
TEST_F(ExtractTest, RemovesTemporaryDirectoriesOfEndedRunsOnly) {
  const fs::path pkg = standard_package();
  for (const char* name : {"dm-extract-dead01", "dm-extract-live01"}) {
    write_file(tmp_ / name / "lock", "");
    write_file(tmp_ / name / "archive.tar", "");
    fs::resize_file(tmp_ / name / "archive.tar", 64 << 20);
  }
  // flock locks belong to an open file description: this one stands for another process's.
  UniqueFd held(::open((tmp_ / "dm-extract-live01" / "lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // Without a lock file only an old directory counts as left behind.
  fs::create_directories(tmp_ / "dm-extract-old001");
  fs::last_write_time(tmp_ / "dm-extract-old001", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::create_directories(tmp_ / "dm-extract-new001");
  // A link of that name is not followed, and other names are not touched.
  write_file(dir_ / "elsewhere" / "lock", "");
  fs::create_directory_symlink(dir_ / "elsewhere", tmp_ / "dm-extract-link01");
  write_file(tmp_ / "other" / "archive.tar", "");

  ASSERT_TRUE(extract_package(pkg, dir_ / "inst").has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dm-extract-link01", "dm-extract-live01", "dm-extract-new001", "other"}));
  EXPECT_TRUE(fs::exists(tmp_ / "dm-extract-live01" / "archive.tar"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "lock"));
}

TEST_F(ExtractTest, StatedSizeBeyondFreeSpaceFailsEarly) {
  // A zstd frame header stating 2^60 bytes of content; nothing after it is decoded.
  std::string frame{'\x28', '\xB5', '\x2F', '\xFD', '\xC0', '\x00'};
  for (int i = 0; i < 8; ++i) frame += static_cast<char>(i == 7 ? 0x10 : 0);
  frame += "not a block";
  write_file(dir_ / "huge.tar.zst", frame);
  auto result = extract_package(dir_ / "huge.tar.zst", dir_ / "inst");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message.rfind("Not enough disk space: need ", 0), 0u) << result.error().message;
  EXPECT_TRUE(temp_is_empty());
}

// A package compressed as a stream states no size in its frame header: the first read knows what
// it unpacks, so a destination without room for that refuses it before tar writes anything.
TEST_F(ExtractTest, PackageWithoutStatedSizeThatDoesNotFitIsRefusedBeforeTar) {
  const fs::path dest = dir_ / "small";
  test::ScopedTmpfs disk(dest, "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  write_file(src_ / "top" / "data.bin", std::string(3 << 20, 'd'));
  const fs::path pkg = stream_package();
  auto result = extract_package(pkg, dest);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message.rfind(
                fmt::format("Not enough disk space: need {} bytes in {}, ", (3 << 20) + 2 * 4096, dest.string()), 0),
            0u)
      << result.error().joined();
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_TRUE(temp_is_empty());
}

// A file of the installation the package replaces gives back its room: the same package fits over
// an installation that already holds most of it.
TEST_F(ExtractTest, RoomCountsWhatTheReplacedFilesGiveBack) {
  const fs::path dest = dir_ / "small";
  test::ScopedTmpfs disk(dest, "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  write_file(src_ / "top" / "data.bin", std::string(600 << 10, 'd'));
  const fs::path pkg = stream_package();
  write_file(dest / "data.bin", std::string(600 << 10, 'o'));
  const Result<CheckedPackage> checked = check_package(pkg, dest);
  ASSERT_TRUE(checked) << checked.error().joined();
  EXPECT_EQ(checked->space_needed, 2u * 4096);
  auto result = extract_package(pkg, dest);
  ASSERT_TRUE(result) << result.error().joined();
  EXPECT_EQ(read_file(dest / "data.bin"), std::string(600 << 10, 'd'));
}

// The disk fills between the check and the unpacking (another program wrote to it): tar runs into
// it, and the error names the cause the way the check up front does.
TEST_F(ExtractTest, DiskFilledWhileTarUnpacksIsReportedAsNotEnoughSpace) {
  const fs::path dest = dir_ / "small";
  test::ScopedTmpfs disk(dest, "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  write_file(src_ / "top" / "data.bin", std::string(3 << 20, 'd'));
  const fs::path pkg = stream_package();
  const Result<CheckedPackage> checked = check_package(pkg, dest);
  ASSERT_TRUE(checked) << checked.error().joined();
  ASSERT_TRUE(ensure_room_to_unpack(*checked, dest));
  write_file(dest / "filler", std::string(2 << 20, 'f'));
  auto result = unpack_checked_package(*checked, dest);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message.rfind(fmt::format("Not enough disk space: need {} bytes in {}, ",
                                                     fs::file_size(dir_ / "release.tar"), dest.string()),
                                         0),
            0u)
      << result.error().joined();
  ASSERT_EQ(result.error().causes.size(), 1u);
  EXPECT_EQ(result.error().causes[0].rfind("tar extraction failed: ", 0), 0u) << result.error().causes[0];
  EXPECT_TRUE(temp_is_empty());
}

}  // namespace
}  // namespace dm
