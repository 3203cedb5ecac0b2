// The loopback server every local host is built on, and the scripted test host's own checks.
#include "support/test_server.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "download/http.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

// Checks the test servers themselves, so that a failing download test points at the downloader and
// not at its host. Target splitting and file answers are called directly, without a socket, while
// the range cases go through a real HTTP client to a running LoopbackServer. The last tests script
// a TestServer in three steps: serve a reply, state how many requests are expected, then fetch and
// compare the counts. Where that comparison must fail, a gtest-spi macro catches the failure, so
// the test passes exactly when the server complains with the expected text.
TEST(RequestTarget, SplitsOriginAndProxyForms) {
  struct Case {
    std::string target;
    std::string host_header;
    tools::RequestTarget want;
  };
  // An absolute URL supplies the host itself, so the header value "ignored" must not show up in
  // the result; the origin form has to take its host from the header. A URL without a path gets
  // "/".
  const std::vector<Case> cases = {
      {"/file.bin", "127.0.0.1:8080", {"127.0.0.1:8080", "/file.bin", false}},
      {"http://assetdev.example/dir/file?x=1", "ignored", {"assetdev.example", "/dir/file?x=1", true}},
      {"https://h.example:8443/x", "", {"h.example:8443", "/x", true}},
      {"http://h.example", "", {"h.example", "/", true}},
  };
  for (const Case& c : cases) {
    const tools::RequestTarget got = tools::split_target(c.target, c.host_header);
    EXPECT_EQ(got.host, c.want.host) << c.target;
    EXPECT_EQ(got.path, c.want.path) << c.target;
    EXPECT_EQ(got.proxy_form, c.want.proxy_form) << c.target;
  }
  EXPECT_EQ(tools::without_port("h.example:8443"), "h.example");
  EXPECT_EQ(tools::without_port("h.example"), "h.example");
}

TEST(LoopbackServer, AppliesOneRangeToSuccessfulAnswersOnly) {
  // The handler returns the full ten bytes whatever was asked; cutting them to the range is left
  // to the server, which is what the table tests.
  tools::LoopbackServer server([](const tools::ServedRequest& request) {
    tools::Answer answer{200, {}, tools::Body::text("0123456789"), "application/octet-stream", {}};
    if (request.path == "/error") answer.status = 500;
    if (request.path == "/whole") answer.delivery.honor_range = false;
    return answer;
  });
  ASSERT_TRUE(server.start());
  struct Case {
    std::string path;
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The body has offsets 0 to 9. An end past it is clamped, so 8-99 yields "89" as 8-9/10, while a
  // start of 10 leaves nothing to send and gives 416. The suffix form -3 is answered in full with
  // 200.
  const std::vector<Case> cases = {
      {"/file", "", 200, "0123456789", ""},
      {"/file", "bytes=3-", 206, "3456789", "bytes 3-9/10"},
      {"/file", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"/file", "bytes=8-99", 206, "89", "bytes 8-9/10"},
      {"/file", "bytes=10-", 416, "", ""},
      {"/file", "bytes=-3", 200, "0123456789", ""},
      {"/whole", "bytes=3-", 200, "0123456789", ""},
      {"/error", "bytes=3-", 500, "0123456789", ""},
  };
  httplib::Client client("127.0.0.1", server.port());
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    const auto got = client.Get(c.path, headers);
    ASSERT_TRUE(got) << c.path << " " << c.range;
    EXPECT_EQ(got->status, c.status) << c.path << " " << c.range;
    EXPECT_EQ(got->body, c.body) << c.path << " " << c.range;
    EXPECT_EQ(got->get_header_value("Content-Range"), c.content_range) << c.path << " " << c.range;
    // One request is made at a time, so the last log entry belongs to this case. It must hold the
    // status after range handling, such as 206, and not the handler's 200.
    EXPECT_EQ(server.requests().back().status, c.status) << c.path << " " << c.range;
    EXPECT_EQ(server.requests().back().range, c.range);
  }
}

TEST(LoopbackServer, FileAnswersServeOnlyRegularFilesInsideTheRoot) {
  TempDir dir;
  write_file(dir / "root" / "a.txt", "abc");
  write_file(dir / "secret.txt", "outside");
  ASSERT_EQ(::mkfifo((dir / "root" / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "secret.txt", dir / "root" / "link");
  struct Case {
    std::string path;
    int status;
    std::uint64_t size;
  };
  // Refusals carry a ten-byte error body, so their size cannot be mistaken for the 3 bytes of
  // a.txt or the 7 of secret.txt reached through the link.
  const std::vector<Case> cases = {
      {"/a.txt", 200, 3},    {"/../secret.txt", 404, 10},
      {"/missing", 404, 10}, {"/pipe", 404, 10},  // a FIFO would block the reader forever
      {"/", 404, 10},        {"/link", 200, 7},   // links inside the root are the publisher's business
  };
  for (const Case& c : cases) {
    const tools::Answer answer = tools::file_answer(dir / "root", c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body.size, c.size) << c.path;
  }
}

// Clears the proxy settings first, because a proxy taken from the environment could receive the
// requests meant for the local server.
class TestServerChecks : public ::testing::Test {
 protected:
  TestServerChecks() { env_.clear_proxies(); }
  // A body the client reads to the end, so the request has surely been handled.
  static bool fetch(const std::string& url) {
    return http_get(
               HttpRequest{url, std::nullopt}, TestServer::options(), [](const HttpResponse&) -> Status { return {}; },
               [](std::span<const char>) -> Status { return {}; })
        .has_value();
  }
  ScopedEnv env_;
};

TEST_F(TestServerChecks, ExpectedRequestThatNeverCameFailsTheTest) {
  // The server lives inside the macro's statement, so its destructor, which makes the check, runs
  // while failures are still being caught.
  EXPECT_NONFATAL_FAILURE(
      {
        TestServer server;
        server.serve("/must", Reply::ok("x"));
        server.expect("/must");
      },
      "expected 1 request(s) for /must, got 0");
}

TEST_F(TestServerChecks, TooFewRequestsFailVerify) {
  TestServer server;
  server.serve("/twice", Reply::ok("x"));
  server.expect("/twice", 2);
  ASSERT_TRUE(fetch(server.url("/twice")));
  EXPECT_NONFATAL_FAILURE(server.verify(), "expected 2 request(s) for /twice, got 1");
  // Reported once: the destructor has nothing left to check.
}

TEST_F(TestServerChecks, TooManyRequestsFailVerify) {
  TestServer server;
  server.serve("/once", Reply::ok("x"));
  server.expect("/once");
  // Extra requests are still answered normally; the surplus is reported when the counts are
  // compared.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(server.url("/once")));
  EXPECT_NONFATAL_FAILURE(server.verify(), "expected 1 request(s) for /once, got 3");
}

TEST_F(TestServerChecks, MetExpectationsPass) {
  TestServer server;
  server.serve("/must", Reply::ok("x"));
  server.expect("/must", 2);
  ASSERT_TRUE(fetch(server.url("/must")));
  ASSERT_TRUE(fetch(server.url("/must")));
  server.verify();
}

TEST_F(TestServerChecks, UnexpectedRequestFailsTheTest) {
  TestServer server;
  // Starts as true so that the check below also proves the fetch ran and failed.
  bool fetched = true;
  // The plain macro catches failures from the current thread alone, and the server may report this
  // one from a thread of its own.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(fetched = fetch(server.url("/nobody")), "unexpected request for /nobody");
  EXPECT_FALSE(fetched);  // answered 404
}

}  // namespace
}  // namespace dm::test
