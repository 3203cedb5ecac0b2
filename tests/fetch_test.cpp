/*
 * Runs fetch_manifest against a test server that the fixture builds anew for each test. A test
 * usually registers a reply with serve, fetches its URL and then checks the parsed manifest or the
 * error. The error's message tells which stage stopped the fetch, namely the request, reading the
 * body or parsing the JSON, and its causes carry the detail.
 */
#include "manifest/fetch.hpp"

#include <gtest/gtest.h>

#include "support/binary_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace dm {
namespace {

using test::Reply;
using test::TestServer;

// This is 10485760 bytes, the number the error texts below spell out. The bound is exclusive: a
// body of kLimit - 1 bytes is read, while one of exactly kLimit is refused.
constexpr std::size_t kLimit = 10 * 1024 * 1024;
const std::string kManifest =
    R"({"version":"1.2.3","channel":"dev","build_number":7,"published_at":"2024-05-01T10:00:00Z","files":[]})";

class FetchTest : public ::testing::Test {
 protected:
  // The body runs once both members exist and before the test starts, so no request is made while
  // proxy settings from the surrounding environment still apply.
  FetchTest() { env_.clear_proxies(); }
  test::ScopedEnv env_;
  TestServer server_;
};

TEST_F(FetchTest, ParsesTheServedManifest) {
  server_.serve("/manifest.json", Reply::ok(kManifest));
  auto manifest = fetch_manifest(server_.url("/manifest.json"), TestServer::options());
  ASSERT_TRUE(manifest) << manifest.error().joined();
  EXPECT_EQ(manifest->version, "1.2.3");
  EXPECT_EQ(manifest->build_number, 7u);
}

TEST_F(FetchTest, FollowsRedirectToAnotherHost) {
  // Both paths are on the same server, so only the host name and the path change. The fetch
  // succeeds only if the second request is made.
  server_.serve("/manifest.json", Reply::redirect(server_.url_for_host("localhost", "/cdn/manifest.json")));
  server_.serve("/cdn/manifest.json", Reply::ok(kManifest));
  auto manifest = fetch_manifest(server_.url("/manifest.json"), TestServer::options());
  ASSERT_TRUE(manifest) << manifest.error().joined();
  EXPECT_EQ(manifest->channel, "dev");
}

TEST_F(FetchTest, ErrorStatusesFailTheRequest) {
  // Serving the same path again must replace the earlier reply, because the second pass looks for
  // 500 in the cause, not 404.
  for (const int status : {404, 500}) {
    server_.serve("/manifest.json", Reply::with_status(status));
    auto manifest = fetch_manifest(server_.url("/manifest.json"), TestServer::options());
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, "HTTP request failed");
    ASSERT_EQ(manifest.error().causes.size(), 1u);
    EXPECT_NE(manifest.error().causes[0].find(std::to_string(status)), std::string::npos);
  }
}

TEST_F(FetchTest, BodyFailuresAreReadFailures) {
  struct Case {
    std::string name;
    Reply reply;
    std::string cause;  // expected start of the first cause
  };
  Reply cut = Reply::ok(kManifest);
  cut.cut_after = 10;
  // The two bodies of spaces are valid UTF-8, so size is the only reason to refuse them while
  // reading. The UTF-16 body gives its length, 6, because a plain literal would end at its first
  // NUL, after three bytes.
  std::vector<Case> cases = {
      {"exactly the limit", Reply::ok(std::string(kLimit, ' ')),
       "the response body is larger than request limit: 10485760"},
      {"over the limit", Reply::ok(std::string(kLimit + 5000, ' ')),
       "the response body is larger than request limit: 10485760"},
      {"invalid UTF-8", Reply::ok("{\"version\":\"\xff\xfe\"}"), "stream did not contain valid UTF-8"},
      {"UTF-16", Reply::ok(std::string("\xff\xfe{\0}\0", 6)), "stream did not contain valid UTF-8"},
      {"cut off", cut, ""},
  };
  for (const auto& c : cases) {
    server_.serve("/manifest.json", c.reply);
    auto manifest = fetch_manifest(server_.url("/manifest.json"), TestServer::options());
    ASSERT_FALSE(manifest) << c.name;
    EXPECT_EQ(manifest.error().message, "Failed to read response body") << c.name;
    ASSERT_FALSE(manifest.error().causes.empty()) << c.name;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and the rest of the cause may vary.
    EXPECT_EQ(manifest.error().causes[0].rfind(c.cause, 0), 0u) << c.name << ": " << manifest.error().causes[0];
  }
}

// A host that compresses the manifest whatever the request says: it is refused, naming the
// coding, and never decoded; "identity" is no coding at all.
TEST_F(FetchTest, AContentEncodingTheUpdaterDidNotAskForIsNamed) {
  test::TempDir dir;
  test::write_file(dir / "manifest.json", kManifest);
  // The option -n leaves the file name and time out of the gzip header, so the output depends on
  // the content alone.
  const test::RunResult gzip =
      test::run_program({test::program_path("gzip"), "-c", "-n", (dir / "manifest.json").string()}, {});
  ASSERT_EQ(gzip.exit_code, 0) << gzip.err;
  ASSERT_EQ(gzip.out.substr(0, 2), "\x1f\x8b");
  struct Case {
    std::string encoding;
    std::string body;
  };
  // Only the first body matches its header. "br" carries gzip data and "GZIP" carries plain JSON
  // that would parse, so the refusal must come from the header, whose spelling the cause repeats
  // unchanged.
  for (const Case& c : {Case{"gzip", gzip.out}, Case{"br", gzip.out}, Case{"GZIP", kManifest}}) {
    SCOPED_TRACE(c.encoding);
    Reply reply = Reply::ok(c.body);
    reply.headers = {{"Content-Encoding", c.encoding}};
    server_.serve("/manifest.json", reply);
    auto manifest = fetch_manifest(server_.url("/manifest.json"), TestServer::options());
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, "Failed to read response body");
    EXPECT_EQ(manifest.error().causes, std::vector<std::string>{"the host sent the manifest with Content-Encoding: " +
                                                                c.encoding + ", which this updater does not request"});
  }
  Reply identity = Reply::ok(kManifest);
  identity.headers = {{"Content-Encoding", "identity"}};
  server_.serve("/manifest.json", identity);
  auto manifest = fetch_manifest(server_.url("/manifest.json"), TestServer::options());
  ASSERT_TRUE(manifest) << manifest.error().joined();
  EXPECT_EQ(manifest->version, "1.2.3");
}

TEST_F(FetchTest, BodyOneByteUnderTheLimitIsRead) {
  std::string body = kManifest;
  // JSON allows whitespace after the value, so the padding brings the body to 10485759 bytes
  // without changing what it parses to.
  body.resize(kLimit - 1, ' ');
  server_.serve("/manifest.json", Reply::ok(body));
  auto manifest = fetch_manifest(server_.url("/manifest.json"), TestServer::options());
  ASSERT_TRUE(manifest) << manifest.error().joined();
  EXPECT_EQ(manifest->version, "1.2.3");
}

TEST_F(FetchTest, UnparsableBodiesFailToParse) {
  // These bodies are short, valid UTF-8, so they pass the reading stage and fail in the parser.
  // The second is a good manifest behind a byte order mark, which is not skipped.
  for (const std::string& body : {std::string("<html><body>Service unavailable</body></html>"),
                                  std::string("\xef\xbb\xbf") + kManifest, std::string()}) {
    server_.serve("/manifest.json", Reply::ok(body));
    auto manifest = fetch_manifest(server_.url("/manifest.json"), TestServer::options());
    ASSERT_FALSE(manifest) << body;
    EXPECT_EQ(manifest.error().message, "Failed to parse manifest JSON") << body;
    EXPECT_FALSE(manifest.error().causes.empty());
  }
}

TEST_F(FetchTest, UnreachableHostFailsTheRequest) {
  // This relies on nothing listening on loopback port 1. A failed connection gives the same
  // message as an error status.
  auto manifest = fetch_manifest("http://127.0.0.1:1/manifest.json", TestServer::options());
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message, "HTTP request failed");
}

}  // namespace
}  // namespace dm
