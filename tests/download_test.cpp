/*
 * Exercises resumable downloads: the file at the destination and a small sidecar beside it
 * together decide whether the next call resumes, restarts or fetches nothing. The early tests take
 * the helpers one at a time: the sidecar's path, its parsing, the count of bytes still to fetch,
 * and hashing. The DownloadTest fixture then scripts replies on a test server, optionally plants a
 * file and sidecar, runs the download, and compares the Range headers the server saw with the
 * file, sidecar, progress calls and log left behind. Planting and scripting have to come before
 * the call, since one call both reads the old state and replaces it. The last test runs the whole
 * path, from transfer through digest check to the caller's content check.
 */
#include "download/download.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/tmpfs.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::TestServer;

// By default not a multiple of the 64 KiB chunk, so the last chunk is a short one.
std::string make_body(std::size_t size = 200'000) {
  std::string body(size, '\0');
  // The i / 7 term stretches the pattern's period from 256 bytes to 896. Because 64 KiB is not a
  // multiple of 896, a chunk written twice or skipped puts different bytes at the following
  // offsets, so comparing contents finds it. With i * 131 alone, data shifted by a whole chunk
  // would look identical.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return body;
}

TEST(DownloadMetaPath, ReplacesTheLastExtension) {
  // What counts as an extension follows the file name alone: a dot in a directory name is ignored,
  // and a leading dot starts a hidden name, so ".hidden" gains a suffix while ".a.b" loses ".b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir/name.tar.zst", "dir/name.tar.download-meta"},
      {"assets.dmpak", "assets.download-meta"},
      {"noext", "noext.download-meta"},
      {".hidden", ".hidden.download-meta"},
      {"dir.d/file", "dir.d/file.download-meta"},
      {".a.b", ".a.download-meta"},
  };
  for (const auto& [dest, meta] : cases) EXPECT_EQ(download_meta_path(dest), fs::path(meta)) << dest;
}

TEST(DownloadMeta, ReadsTolerantlyAndTreatsMalformedAsAbsent) {
  test::TempDir dir;
  // The first line is kept in the case it was written in; the second has to be one unsigned
  // decimal number with nothing before or after it except an optional plus sign.
  // 18446744073709551615 is the largest 64-bit value, so the next number overflows and the whole
  // sidecar counts as absent rather than being clamped. A byte that is not valid UTF-8 has the
  // same effect.
  const std::vector<std::pair<std::string, std::optional<DownloadMeta>>> cases = {
      {"abc\n42\n", DownloadMeta{"abc", 42}},
      {"abc\r\n42\r\n", DownloadMeta{"abc", 42}},
      {"abc\n42\nextra\nlines\n", DownloadMeta{"abc", 42}},
      {"abc\n42", DownloadMeta{"abc", 42}},
      {"ABC\n+7\n", DownloadMeta{"ABC", 7}},
      {"abc\n18446744073709551615\n", DownloadMeta{"abc", 18446744073709551615ull}},
      {"abc\n18446744073709551616\n", std::nullopt},
      {"abc\n\n", std::nullopt},
      {"abc\n", std::nullopt},
      {"abc\n-1\n", std::nullopt},
      {"abc\n 42\n", std::nullopt},
      {"abc\n4x2\n", std::nullopt},
      {"abc\n+\n", std::nullopt},
      {"", std::nullopt},
      {"ab\xff\n42\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    test::write_file(dir / "m.download-meta", text);
    EXPECT_EQ(read_download_meta(dir / "m.download-meta"), expected) << text;
  }
  // A missing file and a malformed one give the same answer, so a caller has one case to handle:
  // no usable sidecar.
  EXPECT_EQ(read_download_meta(dir / "missing.download-meta"), std::nullopt);
}

TEST(DownloadMeta, WritesTwoLinesAndRemovesQuietly) {
  test::TempDir dir;
  const auto path = dir / "m.download-meta";
  ASSERT_TRUE(write_download_meta(path, DownloadMeta{"AbC", 1234}));
  // The digest is written in the case it was given, not normalised, so comparisons have to ignore
  // case instead. With no finished digest set, there is no third line.
  EXPECT_EQ(test::read_file(path), "AbC\n1234\n");
  remove_download_meta(path);
  EXPECT_FALSE(fs::exists(path));
  remove_download_meta(path);  // already gone: nothing to report
  // Missing parent directories are not created; the write reports failure, so the directory has to
  // exist beforehand.
  EXPECT_FALSE(write_download_meta(dir / "no/such/dir/m.download-meta", DownloadMeta{"a", 1}));
}

// What a download still costs before it starts: only bytes a sidecar vouches for count as fetched.
TEST(BytesToFetch, CountsOnlyBytesWhoseSidecarNamesTheDownload) {
  struct Case {
    const char* name;
    std::size_t on_disk;  // bytes of a file at dest (none when 0)
    std::optional<DownloadMeta> sidecar;
    std::uint64_t expected;
  };
  // Each case asks about digest "ab" and size 100. With 40 bytes vouched for, 100 - 40 = 60
  // remain. At 140 bytes the file cannot be a prefix of the download, so none of it counts and the
  // full 100 are due, although the sidecar matches.
  const Case cases[] = {
      {"nothing there", 0, std::nullopt, 100},
      {"partial with its sidecar", 40, DownloadMeta{"ab", 100}, 60},
      {"finished and recorded", 100, DownloadMeta{"ab", 100, "cd"}, 0},
      {"sidecar in another case", 40, DownloadMeta{"AB", 100}, 60},
      {"no sidecar", 40, std::nullopt, 100},
      {"sidecar of another download", 40, DownloadMeta{"ef", 100}, 100},
      {"longer than expected", 140, DownloadMeta{"ab", 100}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path dest = dir / "pkg.tar.zst";
    // Zero means no file at all here, not an empty one, so the first case covers a destination
    // that does not exist.
    if (c.on_disk != 0) test::write_file(dest, std::string(c.on_disk, 'x'));
    if (c.sidecar) {
      ASSERT_TRUE(write_download_meta(download_meta_path(dest), *c.sidecar));
    }
    EXPECT_EQ(bytes_to_fetch(dest, "ab", 100), c.expected);
  }
}

TEST(VerifyFileSha256, ComparesIgnoringCaseAndQuotesBothDigests) {
  test::TempDir dir;
  test::write_file(dir / "f", "hello");
  const std::string lower = sha256_hex("hello");
  std::string upper = lower;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_file_sha256(dir / "f", lower));
  EXPECT_TRUE(verify_file_sha256(dir / "f", upper));

  // Mixed case in the wrong digest shows that the message quotes the expected value as the caller
  // gave it, while the computed one is in lower case.
  const std::string wrong = "ABCDEF" + lower.substr(6);
  auto mismatch = verify_file_sha256(dir / "f", wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "SHA-256 mismatch: expected " + wrong + ", got " + lower);
  // Dropping the first character leaves 63 digits, which has to count as a mismatch and not be
  // accepted as a partial match.
  EXPECT_FALSE(verify_file_sha256(dir / "f", lower.substr(1)));

  auto missing = verify_file_sha256(dir / "missing", lower);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to open file for verification");
}

TEST(VerifyFileSha256, RefusesWhatIsNotARegularFileInsteadOfReadingIt) {
  test::TempDir dir;
  // Each of these would go wrong if simply opened and read: a FIFO blocks until a writer appears,
  // /dev/zero never ends, and a directory cannot be read as bytes. The symlink also shows that the
  // type is judged on what the link leads to.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "dir");
  for (const char* name : {"fifo", "zero", "dir"}) {
    auto result = verify_file_sha256(dir / name, sha256_hex(""));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message, "Failed to open file for verification");
    EXPECT_EQ(result.error().causes, std::vector<std::string>{(dir / name).string() + " is not a regular file"});
  }
}

TEST(DigestFile, CountsEveryBlockAndRefusesWhatIsNotARegularFile) {
  test::TempDir dir;
  // Past two read blocks and not a multiple of one, so a lost or repeated block shows.
  const std::string body = make_body(2 * 1024 * 1024 + 12345);
  test::write_file(dir / "f", body);
  const Result<FileDigest> digest = digest_file(dir / "f");
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(digest->sha256, sha256_hex(body));
  EXPECT_EQ(digest->size, body.size());

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Here the file type problem is the main message, whereas verify_file_sha256 reports it as a
  // cause beneath its own message.
  const Result<FileDigest> fifo = digest_file(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, (dir / "fifo").string() + " is not a regular file");
}

// Takes every free byte of the file system holding path, as another program writing there would.
void fill_up(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.is_open());
  const std::string block(4096, 'f');
  // The loop body is empty because the write is the condition: blocks go out until one fails.
  // Nothing may run between that failure and the check below, or errno could be overwritten.
  while (write_all(fd.get(), block.data(), block.size())) {
  }
  // Confirms that the loop ended because the file system is full and not through some other write
  // error, which would leave room and make the calling test meaningless.
  ASSERT_EQ(errno, ENOSPC);
}

// Gives the full error chain for a failure message. The success branch is needed because a result
// that holds a value has no error to read.
template <typename T>
std::string why(const Result<T>& result) {
  return result ? std::string() : result.error().joined();
}

// Shares one server, one destination and one expected body among the tests below. Request records
// and log lines accumulate over a whole test, while progress_ is reset by each download() call, so
// a test that downloads repeatedly has to allow for the difference.
class DownloadTest : public ::testing::Test {
 protected:
  // Proxy settings inherited from the environment could otherwise send the requests somewhere
  // other than the test server.
  DownloadTest() { env_.clear_proxies(); }

  // Expects sha_ and the size of body_, whatever the server has been told to send; tests bring
  // about mismatches by changing the replies or the planted files. On success the result is the
  // digest of the file's bytes.
  Result<std::string> download(const std::string& path = "/pkg.tar.zst") {
    progress_.clear();
    return download_file(
        server_.url(path), dest_, sha_, body_.size(), [this](double p) { progress_.push_back(p); },
        TestServer::options());
  }
  void put_partial(std::string_view bytes, const DownloadMeta& meta) {
    // The file goes first because write_file also creates the staging directory, which does not
    // exist at the start, and write_download_meta would fail without it.
    test::write_file(dest_, bytes);
    ASSERT_TRUE(write_download_meta(meta_, meta));
  }
  // The sidecar a finished transfer of `bytes` leaves for this download.
  DownloadMeta finished(const std::string& bytes) const { return DownloadMeta{sha_, body_.size(), sha256_hex(bytes)}; }
  // Gives one bracket pair per request in order of arrival, empty when no Range header was sent: a
  // full fetch followed by a resume reads "[][bytes=70000-]". An empty string therefore means that
  // the server was never asked.
  std::string ranges() const {
    std::string out;
    for (const auto& request : server_.requests()) out += "[" + request.range + "]";
    return out;
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  TestServer server_;
  test::LogCapture log_;
  // Declaration order matters from here on: members are initialised from top to bottom, so body_
  // has to precede sha_, and dir_ has to precede both paths built from it.
  const std::string body_ = make_body();
  const std::string sha_ = sha256_hex(body_);
  const fs::path dest_ = dir_ / "staging" / "pkg.tar.zst";
  const fs::path meta_ = dir_ / "staging" / "pkg.tar.download-meta";
  std::vector<double> progress_;
};

TEST_F(DownloadTest, FreshDownloadStreamsTheFileAndRecordsItFinished) {
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  const auto result = download();
  ASSERT_TRUE(result) << why(result);
  EXPECT_EQ(test::read_file(dest_), body_);
  EXPECT_EQ(read_download_meta(meta_), finished(body_));
  EXPECT_EQ(ranges(), "[]");
  ASSERT_EQ(progress_.size(), 4u);  // three 64 KiB chunks and the rest
  // 200000 bytes are 3 * 65536 = 196608 plus a last chunk of 3392, so the first call reports
  // 0.32768 and the fourth exactly 1.
  EXPECT_DOUBLE_EQ(progress_.front(), 65536.0 / 200000.0);
  EXPECT_DOUBLE_EQ(progress_.back(), 1.0);
}

TEST_F(DownloadTest, CutOffTransferKeepsItsBytesAndResumesNextTime) {
  Reply cut = Reply::ok(body_);
  // 70000 is one full chunk plus 4464 bytes, so the size check below also shows that a partly
  // filled last chunk reaches the file when the connection breaks.
  cut.cut_after = 70'000;
  server_.serve("/pkg.tar.zst", {cut, Reply::ok(body_)});
  auto first = download();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Failed to read from response");
  EXPECT_EQ(fs::file_size(dest_), 70'000u);
  // The third field stays unset: the sidecar says which download the bytes belong to, but not that
  // the transfer finished. That is enough to resume from.
  EXPECT_EQ(read_download_meta(meta_), (DownloadMeta{sha_, body_.size()}));

  ASSERT_TRUE(download());
  EXPECT_EQ(ranges(), "[][bytes=70000-]");
  EXPECT_EQ(test::read_file(dest_), body_);
  EXPECT_EQ(read_download_meta(meta_), finished(body_));
  ASSERT_FALSE(progress_.empty());
  // Progress covers the whole file, not just this transfer, so a resumed download starts above
  // 70000 / 200000 = 0.35 and does not fall back to zero.
  EXPECT_GT(progress_.front(), 70'000.0 / 200'000.0);
  EXPECT_TRUE(log_.contains("DEBUG dm_updater::download: Download metadata matches, can resume from 70000 bytes"));
  EXPECT_TRUE(log_.contains("INFO dm_updater::download: Resuming download from byte 70000"));
}

TEST_F(DownloadTest, StalledTransferTimesOutAndLeavesTheBytesForResume) {
  Reply stall = Reply::ok(body_);
  stall.stall_after = 70'000;
  server_.serve("/pkg.tar.zst", stall);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to read from response");
  ASSERT_FALSE(result.error().causes.empty());
  // rfind with position 0 is a prefix test, so the wording after the timeout text may vary.
  EXPECT_EQ(result.error().causes[0].rfind("Timeout was reached", 0), 0u) << result.error().joined();
  EXPECT_EQ(fs::file_size(dest_), 70'000u);
  EXPECT_TRUE(fs::exists(meta_));
}

TEST_F(DownloadTest, ServerIgnoringRangeFailsOnSizeThenRestarts) {
  Reply ignoring = Reply::ok(body_);
  // The server sends the whole body despite the Range header, and it is appended to the 1000 bytes
  // already there: 1000 + 200000 = 201000. The size check catches this. The next call finds a file
  // longer than the download, cannot resume it, and starts over without a range.
  ignoring.honor_range = false;
  server_.serve("/pkg.tar.zst", ignoring);
  put_partial(body_.substr(0, 1000), DownloadMeta{sha_, body_.size()});

  auto first = download();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Download size mismatch: expected 200000 bytes, got 201000 bytes");
  EXPECT_TRUE(fs::exists(meta_));

  ASSERT_TRUE(download()) << "second call";
  EXPECT_EQ(ranges(), "[bytes=1000-][]");
  EXPECT_EQ(test::read_file(dest_), body_);
  EXPECT_EQ(read_download_meta(meta_), finished(body_));
}

TEST_F(DownloadTest, EndlessBodyIsCutOffInsteadOfFillingTheDisk) {
  const std::string huge(body_.size() * 4, 'x');
  server_.serve("/pkg.tar.zst", Reply::ok(huge));
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("Download size mismatch: expected 200000 bytes, got ", 0), 0u);
  // The body is 800000 bytes and this bound is 2 * 200000 + 65536 = 465536, so a transfer that
  // simply ran to its end would fail here. The limit leaves room for a full body added to an
  // existing partial file, plus one chunk.
  EXPECT_LE(fs::file_size(dest_), 2 * body_.size() + 65536);
  EXPECT_TRUE(fs::exists(meta_));
}

TEST_F(DownloadTest, ShortBodyFailsOnSizeAndIsResumed) {
  // The first reply ends normally, just too early, so no read error is raised and the size
  // comparison alone reveals the gap. The 150000 bytes are kept as a valid prefix for the second
  // call.
  server_.serve("/pkg.tar.zst", {Reply::ok(body_.substr(0, 150'000)), Reply::ok(body_)});
  auto first = download();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Download size mismatch: expected 200000 bytes, got 150000 bytes");
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges(), "[][bytes=150000-]");
  EXPECT_EQ(test::read_file(dest_), body_);
}

TEST_F(DownloadTest, SidecarForOtherReleaseDataRestarts) {
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  // One sidecar differs in the digest alone, the other in the size by a single byte; either is
  // enough to drop the partial file. Both requests go out without a range.
  const std::vector<DownloadMeta> others = {{sha256_hex("other"), body_.size()}, {sha_, body_.size() + 1}};
  for (const auto& other : others) {
    put_partial(body_.substr(0, 1000), other);
    ASSERT_TRUE(download());
    EXPECT_EQ(test::read_file(dest_), body_);
    EXPECT_EQ(read_download_meta(meta_), finished(body_));
    EXPECT_TRUE(log_.contains(fmt::format(
        "INFO dm_updater::download: Download metadata mismatch (new version?), restarting download. Old: sha={}, "
        "size={}. New: sha={}, size={}",
        other.sha256, other.size, sha_, body_.size())));
  }
  EXPECT_EQ(ranges(), "[][]");
}

TEST_F(DownloadTest, NonEmptyFileWithoutSidecarIsFetchedAgain) {
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  test::write_file(dest_, body_);  // complete and correct, but unproven
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges(), "[]");
  EXPECT_TRUE(log_.contains(
      "INFO dm_updater::download: Partial file exists but no metadata (upgrade from old version?), restarting"));
}

TEST_F(DownloadTest, CompleteFileWithMatchingSidecarIsVerifiedNotFetched) {
  std::string upper = sha_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put_partial(body_, DownloadMeta{upper, body_.size()});  // digest case differs: still a match
  ASSERT_TRUE(download());
  EXPECT_TRUE(server_.requests().empty());
  // No transfer takes place, yet the caller still gets one call with 1.0, so a progress display
  // reaches its end.
  EXPECT_EQ(progress_, std::vector<double>{1.0});
  // Verification leaves the sidecar as it was: the upper-case digest is not rewritten and no
  // finished digest is added.
  EXPECT_EQ(read_download_meta(meta_), (DownloadMeta{upper, body_.size()})) << "kept for the next run";
  EXPECT_TRUE(log_.contains("INFO dm_updater::download: Existing file verified, skipping download"));
}

// A download a run finished is used by the next one as long as its bytes are still those the
// transfer wrote; the digest of a store file names its decoded content, which only the caller
// checks, so there the sidecar's record of the finished transfer is what the bytes must hash to.
TEST_F(DownloadTest, AFinishedDownloadIsUsedByTheNextRunUnlessItChangedSince) {
  const std::string content_sha = sha256_hex("what the bytes decode to");
  std::string flipped = body_;
  // Flipping one bit keeps the length the same, so a size comparison cannot notice the edit; the
  // bytes have to be hashed again.
  flipped[150'000] ^= 0x20;
  // With OfBytes the file can be checked against the expected digest itself. With OfContent that
  // digest says nothing about the raw bytes, so reuse depends on the finished digest in the
  // sidecar. In the last case that record is missing, and even untouched bytes are fetched again.
  const struct {
    std::string name;
    ExpectedDigest expected;
    std::function<void()> meanwhile;  // between the two runs
    std::string second_ranges;
  } cases[] = {
      {"bytes, untouched", ExpectedDigest::OfBytes, [] {}, ""},
      {"content, untouched", ExpectedDigest::OfContent, [] {}, ""},
      {"bytes, edited", ExpectedDigest::OfBytes, [&] { test::write_file(dest_, flipped); }, "[]"},
      {"content, edited", ExpectedDigest::OfContent, [&] { test::write_file(dest_, flipped); }, "[]"},
      {"content, sidecar of an unfinished transfer", ExpectedDigest::OfContent,
       [&] {
         ASSERT_TRUE(write_download_meta(meta_, DownloadMeta{content_sha, body_.size()}));
       },
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file and sidecar left by the previous case, so that the first run below is a real
    // transfer.
    remove_download(dest_);
    server_.serve("/pkg.tar.zst", Reply::ok(body_));
    const std::string expected = c.expected == ExpectedDigest::OfBytes ? sha_ : content_sha;
    const auto run = [&] {
      return download_file(server_.url("/pkg.tar.zst"), dest_, expected, body_.size(), nullptr, TestServer::options(),
                           c.expected);
    };
    // The result is the digest of the bytes in both modes, even when the caller expected the
    // digest of the decoded content.
    ASSERT_EQ(run(), sha_);
    EXPECT_EQ(read_download_meta(meta_), (DownloadMeta{expected, body_.size(), sha_}));
    // The server's list covers the earlier cases too, so only the requests from this index on
    // belong to the second run.
    const std::size_t before = server_.requests().size();
    c.meanwhile();
    ASSERT_EQ(run(), sha_);
    std::string second;
    for (std::size_t i = before; i < server_.requests().size(); ++i) second += "[" + server_.requests()[i].range + "]";
    EXPECT_EQ(second, c.second_ranges);
    EXPECT_EQ(test::read_file(dest_), body_);
  }
}

TEST_F(DownloadTest, SidecarKeepsWhatAFinishedTransferWrote) {
  const fs::path path = dir_ / "f.download-meta";
  const DownloadMeta meta{sha_, 1234, sha256_hex("bytes")};
  ASSERT_TRUE(write_download_meta(path, meta));
  EXPECT_EQ(read_download_meta(path), meta);
  // A third line that is not a digest is ignored and the first two still count, so the sidecar
  // reads as that of an unfinished transfer.
  test::write_file(path, sha_ + "\n1234\nsomething else\n");
  EXPECT_EQ(read_download_meta(path), (DownloadMeta{sha_, 1234}));
}

TEST_F(DownloadTest, CompleteFileWithWrongContentIsFetchedAgain) {
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  // The size and sidecar both match, so only hashing tells this file from the real one. Resuming
  // would be pointless with no bytes missing, hence a full fetch.
  put_partial(std::string(body_.size(), 'x'), DownloadMeta{sha_, body_.size()});
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges(), "[]");
  EXPECT_EQ(test::read_file(dest_), body_);
  EXPECT_TRUE(log_.contains("WARN dm_updater::download: Existing complete file has wrong hash, re-downloading"));
}

TEST_F(DownloadTest, ResumesWhenSidecarDigestDiffersOnlyInCase) {
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  std::string upper = sha_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put_partial(body_.substr(0, 5000), DownloadMeta{upper, body_.size()});
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges(), "[bytes=5000-]");
  EXPECT_EQ(test::read_file(dest_), body_);
}

TEST_F(DownloadTest, EmptyDestinationIsOverwrittenFromScratch) {
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  // An empty file has nothing to resume, so the request carries no range although the destination
  // exists.
  test::write_file(dest_, "");
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges(), "[]");
  EXPECT_EQ(test::read_file(dest_), body_);
}

// The digest comes back with the download, so the file need not be read again to check it: it is
// that of the bytes in the file however they got there, which is the expected one only when they
// are the published ones.
TEST_F(DownloadTest, DigestIsThatOfTheFileHoweverItsBytesCame) {
  std::string corrupted = body_;
  corrupted[150'000] ^= 0x20;
  std::string wrong_prefix = body_;
  wrong_prefix.replace(0, 1000, 1000, 'x');
  Reply ignoring_range = Reply::ok(body_);
  ignoring_range.honor_range = false;
  Reply cut = Reply::ok(body_);
  cut.cut_after = 70'000;
  const struct {
    std::string name;
    std::string on_disk;  // with a sidecar for this release; empty: nothing there
    std::vector<Reply> replies;
    std::string file;  // what the file holds at the end
  } cases[] = {
      {"fresh", "", {Reply::ok(body_)}, body_},
      {"cut off, then resumed", "", {cut, Reply::ok(body_)}, body_},
      {"resumed", body_.substr(0, 70'000), {Reply::ok(body_)}, body_},
      {"resumed from wrong bytes", wrong_prefix.substr(0, 1000), {Reply::ok(body_)}, wrong_prefix},
      {"range answered with the whole file", body_.substr(0, 1000), {ignoring_range, Reply::ok(body_)}, body_},
      {"complete already", body_, {}, body_},
      {"corrupted body", "", {Reply::ok(corrupted)}, corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest_);
    remove_download_meta(meta_);
    if (!c.on_disk.empty()) put_partial(c.on_disk, DownloadMeta{sha_, body_.size()});
    server_.serve("/pkg.tar.zst", c.replies);
    Result<std::string> digest = download();
    // Calls again at most once per remaining reply, so the cases whose first reply fails succeed
    // on the second call, while a case with a single reply gets no second chance.
    for (std::size_t retry = 1; !digest && retry < c.replies.size(); ++retry) digest = download();
    ASSERT_TRUE(digest) << why(digest);
    ASSERT_EQ(test::read_file(dest_), c.file);
    EXPECT_EQ(*digest, sha256_hex(c.file));
    const Status checked = check_sha256(sha_, *digest);
    if (c.file == body_) {
      EXPECT_TRUE(checked) << why(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message,
                fmt::format("SHA-256 mismatch: expected {}, got {}", sha_, sha256_hex(c.file)));
    }
  }
}

TEST_F(DownloadTest, FailedRequestsLeaveNothingBehind) {
  for (const int status : {404, 500}) {
    server_.serve("/pkg.tar.zst", Reply::with_status(status));
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "HTTP request failed");
    // An error status leaves neither an empty file nor a sidecar, so the next run does not mistake
    // the failed attempt for a started download.
    EXPECT_FALSE(fs::exists(dest_));
    EXPECT_FALSE(fs::exists(meta_));
  }
}

TEST_F(DownloadTest, UnexpectedStatusLeavesEmptyFileWithSidecar) {
  // 204 is a success status and so is not reported as a failed request, but it brings no body. By
  // the time it is rejected, the empty file and its sidecar already exist.
  server_.serve("/pkg.tar.zst", Reply::with_status(204));
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Unexpected HTTP status: 204");
  EXPECT_EQ(fs::file_size(dest_), 0u);
  EXPECT_EQ(read_download_meta(meta_), (DownloadMeta{sha_, body_.size()}));
}

TEST_F(DownloadTest, DestinationThatIsADirectoryOrFifoFailsBeforeAnyRequest) {
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  // Writing a file below dest_ turns dest_ itself into a directory.
  test::write_file(dest_ / "inside", "x");
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to read metadata of " + dest_.string() + ": Is a directory");

  fs::remove_all(dest_);
  ASSERT_EQ(::mkfifo(dest_.c_str(), 0600), 0);
  // The matching sidecar makes the FIFO look like a download in progress; the type check still has
  // to come first, because opening the FIFO could block.
  ASSERT_TRUE(write_download_meta(meta_, DownloadMeta{sha_, body_.size()}));
  result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to read metadata of " + dest_.string() + ": not a regular file");
  // Covers both attempts above: neither the directory nor the FIFO led to a request.
  EXPECT_TRUE(server_.requests().empty());
}

// A link at the destination is removed, never followed: resuming into it (or truncating it) would
// write the package into whatever file it names.
TEST_F(DownloadTest, LinkAtDestinationIsReplacedWithoutTouchingItsTarget) {
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  const fs::path victim = dir_ / "victim";
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"resumable-looking file", victim},
      {"complete-looking file", victim},
      {"device", "/dev/zero"},
      {"nothing", dir_ / "missing"},
  };
  fs::create_directories(dest_.parent_path());
  for (const auto& [name, target] : cases) {
    // The target is rewritten for every case so that it looks either resumable, with 1000 correct
    // bytes, or complete. Code that followed the link would append to it or accept it as finished.
    test::write_file(victim, name == "complete-looking file" ? body_ : body_.substr(0, 1000));
    // Removes the regular file left by the previous case, since a symlink cannot be created over
    // an existing name.
    fs::remove(dest_);
    fs::create_symlink(target, dest_);
    ASSERT_TRUE(write_download_meta(meta_, DownloadMeta{sha_, body_.size()}));
    const auto result = download();
    ASSERT_TRUE(result) << name << ": " << why(result);
    EXPECT_FALSE(fs::is_symlink(dest_)) << name;
    EXPECT_EQ(test::read_file(dest_), body_) << name;
    EXPECT_EQ(test::read_file(victim).size(), name == "complete-looking file" ? body_.size() : 1000u) << name;
  }
  // Even the link to a complete, correct file leads to a full fetch without a range: bytes behind
  // a link are not counted as downloaded.
  EXPECT_EQ(ranges(), "[][][][]");
  EXPECT_TRUE(log_.contains("WARN dm_updater::download: Download destination " + dest_.string() +
                            " is a symbolic link, removing it"));
}

TEST_F(DownloadTest, SizeBeyondTheFreeSpaceFailsBeforeAnyRequest) {
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  // 2^60 bytes is one exbibyte, far beyond the free space to be expected on a test machine, so the
  // check fails without the disk having to be filled.
  const std::uint64_t huge = std::uint64_t{1} << 60;
  auto result = download_file(server_.url("/pkg.tar.zst"), dest_, sha_, huge, nullptr, TestServer::options());
  ASSERT_FALSE(result);
  const std::string prefix =
      fmt::format("Not enough disk space: need {} bytes in {}, ", huge, dest_.parent_path().string());
  EXPECT_EQ(result.error().message.rfind(prefix, 0), 0u) << result.error().message;
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dest_));
}

// 1 MiB of room: a 1000 KiB download with 600 KiB already on disk fits only because the check
// counts just the bytes still to fetch.
TEST_F(DownloadTest, SpaceCheckCountsOnlyTheBytesStillToFetch) {
  // Of 1024 KiB, the 600 KiB already present leave at most 424 KiB free. The missing 400 KiB fit;
  // the full 1000 KiB would not. The mount has to come before the partial file is written, because
  // mounting over the directory would hide it.
  test::ScopedTmpfs tmpfs(dest_.parent_path(), "1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string body = make_body(1000 * 1024);
  const std::string sha = sha256_hex(body);
  server_.serve("/big", Reply::ok(body));
  put_partial(body.substr(0, 600 * 1024), DownloadMeta{sha, body.size()});
  const auto result = download_file(server_.url("/big"), dest_, sha, body.size(), nullptr, TestServer::options());
  ASSERT_TRUE(result) << why(result);
  EXPECT_EQ(ranges(), "[bytes=614400-]");
  EXPECT_EQ(test::read_file(dest_), body);
}

// The disk fills up during the transfer: the partial file cannot be resumed into a full disk, so it
// goes with its sidecar and the space is free again for the next run.
TEST_F(DownloadTest, DiskFullDuringTransferRemovesThePartialFile) {
  test::ScopedTmpfs tmpfs(dest_.parent_path(), "1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  const fs::path filler = dest_.parent_path() / "filler";
  // Runs from the progress callback, so the space check before the transfer has already passed:
  // 200000 bytes fit into 1 MiB. The first call takes all the remaining room and a later write
  // fails. The existence test keeps further calls from truncating the filler and freeing space
  // again.
  const auto fill_once = [&](double) {
    if (!fs::exists(filler)) fill_up(filler);
  };
  auto result = download_file(server_.url("/pkg.tar.zst"), dest_, sha_, body_.size(), fill_once, TestServer::options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Not enough disk space to download " + dest_.string());
  EXPECT_EQ(result.error().causes,
            std::vector<std::string>{"Failed to write " + dest_.string() + ": " + std::strerror(ENOSPC)});
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_FALSE(fs::exists(meta_));
  // A full disk is not retried within the call; one request is all the server sees.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The one step every caller fetches through: a file that fails its check never comes back as a
// result, is named in the caller's words, and is not found complete and trusted by the next run.
TEST_F(DownloadTest, AVerifiedDownloadReturnsOnlyAFileThatPassedItsCheck) {
  // Has the length and digits of a real digest, so the cases fail on the comparison and not on a
  // malformed value.
  const std::string wrong(64, 'a');
  const std::string mismatch = fmt::format("SHA-256 mismatch: expected {}, got {}", wrong, sha_);
  struct Case {
    const char* name;
    std::string sha256;  // what the request expects
    ExpectedDigest expected;
    bool content_passes;
    bool remove_failed;
    std::string failure;
    std::optional<std::string> error;  // nullopt: the download is returned
    bool file_kept;
    bool sidecar_kept;
  };
  // A failed check removes the sidecar even when remove_failed is false and the file stays, so the
  // next run finds a file nobody vouches for and fetches it again. An empty failure text adds no
  // prefix to the error. With OfContent, the differing digest is not compared with the bytes, and
  // the content callback alone decides.
  const Case cases[] = {
      {"digest matches", sha_, ExpectedDigest::OfBytes, true, true, "Package verification failed", std::nullopt, true,
       true},
      {"digest differs", wrong, ExpectedDigest::OfBytes, true, true, "Delta verification failed",
       "Delta verification failed: " + mismatch, false, false},
      {"digest differs, unnamed", wrong, ExpectedDigest::OfBytes, true, true, "", mismatch, false, false},
      {"digest differs, file kept", wrong, ExpectedDigest::OfBytes, true, false, "Bundle failed",
       "Bundle failed: " + mismatch, true, false},
      {"content passes", wrong, ExpectedDigest::OfContent, true, true, "Stored file", std::nullopt, true, true},
      {"content fails", wrong, ExpectedDigest::OfContent, false, true, "Stored file", "Stored file: not its content",
       false, false},
      {"digest matches, content fails", sha_, ExpectedDigest::OfBytes, false, true, "", "not its content", false,
       false},
  };
  server_.serve("/pkg.tar.zst", Reply::ok(body_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a file kept by one case would be reused by the next, which would then not go
    // through a transfer.
    remove_download(dest_);
    std::vector<std::string> events;
    const DownloadCheck check{.failure = c.failure,
                              .content = [&](const fs::path& path) -> Status {
                                // Records what the file holds at the moment the callback runs,
                                // which shows that the content check sees the complete body and
                                // not a partial one.
                                events.push_back(test::read_file(path) == body_ ? "content" : "other bytes");
                                if (c.content_passes) return {};
                                return fail("not its content");
                              },
                              .checking = [&] { events.push_back("checking"); },
                              .remove_failed = c.remove_failed};
    const Result<std::string> got = download_verified(
        {server_.url("/pkg.tar.zst"), dest_, c.sha256, body_.size(), c.expected}, check,
        [&](double) { events.push_back("progress"); }, TestServer::options());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().joined(), *c.error);
    } else {
      ASSERT_TRUE(got) << why(got);
      EXPECT_EQ(*got, sha_);
    }
    // Every byte first, then the front end hears of the check, then the content is checked.
    const auto checking = std::find(events.begin(), events.end(), "checking");
    ASSERT_NE(checking, events.end());
    // An announcement of the check as the very first event would mean that no progress was
    // reported before it.
    EXPECT_GT(checking - events.begin(), 0);
    EXPECT_EQ(std::count(events.begin(), checking, "progress"), checking - events.begin());
    const std::vector<std::string> after(checking + 1, events.end());
    // A digest mismatch on the bytes ends the check early, so the content callback does not run at
    // all; otherwise it runs exactly once. Comparing the whole remainder also rules out progress
    // calls after the check has begun.
    EXPECT_EQ(after, c.expected == ExpectedDigest::OfBytes && c.sha256 != sha_ ? std::vector<std::string>{}
                                                                               : std::vector<std::string>{"content"});
    EXPECT_EQ(fs::exists(dest_), c.file_kept);
    EXPECT_EQ(fs::exists(meta_), c.sidecar_kept);
  }
}

}  // namespace
}  // namespace dm
