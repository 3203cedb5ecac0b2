#include "download/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "support/refusing_proxy.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"

namespace dm {
namespace {

using test::RefusingProxy;
using test::Reply;
using test::ScopedEnv;
using test::TestServer;
using namespace std::chrono_literals;

struct Fetched {
  long status = 0;
  std::string content_encoding;
  std::string body;
};

tl::expected<Fetched, HttpFailure> get(const std::string& url, const HttpOptions& options = TestServer::options(),
                                       std::optional<std::uint64_t> range = std::nullopt) {
  Fetched fetched;
  auto done = http_get(
      HttpRequest{url, range}, options,
      [&](const HttpResponse& response) -> Status {
        fetched.status = response.status;
        fetched.content_encoding = response.content_encoding;
        return {};
      },
      [&](std::span<const char> data) -> Status {
        fetched.body.append(data.data(), data.size());
        return {};
      });
  if (!done) return tl::unexpected(std::move(done.error()));
  return fetched;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(ProxySettings, ChoosesVariableBySchemeThenAllProxyLowerCaseFirst) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"http://h/x", {}, ""},
      {"http://h/x", {{"HTTP_PROXY", "http://upper"}}, "http://upper"},
      {"http://h/x", {{"http_proxy", "http://lower"}}, "http://lower"},
      {"http://h/x", {{"HTTP_PROXY", "http://upper"}, {"http_proxy", "http://lower"}}, "http://lower"},
      {"http://h/x", {{"HTTPS_PROXY", "http://tls"}}, ""},
      {"http://h/x", {{"ALL_PROXY", "http://all"}}, "http://all"},
      {"http://h/x", {{"ALL_PROXY", "http://all"}, {"all_proxy", "http://all-lower"}}, "http://all-lower"},
      {"http://h/x", {{"ALL_PROXY", "http://all"}, {"HTTP_PROXY", "http://scheme"}}, "http://scheme"},
      {"http://h/x", {{"http_proxy", ""}, {"HTTP_PROXY", "http://upper"}}, "http://upper"},
      {"https://h/x", {{"HTTP_PROXY", "http://plain"}}, ""},
      {"https://h/x", {{"HTTPS_PROXY", "http://tls"}, {"ALL_PROXY", "http://all"}}, "http://tls"},
      {"HTTPS://h/x", {{"https_proxy", "http://tls"}}, "http://tls"},
      {"https://h/x", {{"ALL_PROXY", "socks5://all"}}, "socks5://all"},
  };
  for (const auto& c : cases) {
    const auto settings = proxy_settings_for(c.url, [&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(settings.proxy, c.proxy) << c.url << " with " << c.env.size() << " variables";
  }
}

TEST(ProxySettings, NoProxyLowerCaseWins) {
  const std::map<std::string, std::string> env = {{"NO_PROXY", "upper.example"}, {"no_proxy", "lower.example"}};
  const auto settings = proxy_settings_for("http://h/x", [&](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_EQ(settings.no_proxy, "lower.example");
}

class HttpTest : public ::testing::Test {
 protected:
  HttpTest() { env_.clear_proxies(); }
  ScopedEnv env_;
  TestServer server_;
};

TEST_F(HttpTest, ErrorStatusesAreFailedRequestsNamingTheStatus) {
  const std::vector<std::pair<int, std::string>> cases = {
      {404, "HTTP status client error (404 Not Found) for url ("},
      {500, "HTTP status server error (500 Internal Server Error) for url ("},
      {418, "HTTP status client error (418) for url ("},
  };
  for (const auto& [status, message] : cases) {
    const std::string path = "/status" + std::to_string(status);
    server_.serve(path, Reply::with_status(status));
    auto got = get(server_.url(path));
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().stage, HttpStage::kRequest);
    EXPECT_EQ(got.error().error.message, message + server_.url(path) + ")");
  }
}

TEST_F(HttpTest, SendsRangeOnlyWhenAsked) {
  server_.serve("/file", Reply::ok("0123456789"));
  server_.expect("/file", 2);
  auto whole = get(server_.url("/file"));
  auto tail = get(server_.url("/file"), TestServer::options(), 4);
  ASSERT_TRUE(whole && tail);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, "456789");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "bytes=4-");
}

TEST_F(HttpTest, FollowsRedirectToAnotherHostName) {
  server_.serve("/start", Reply::redirect(server_.url_for_host("localhost", "/moved")));
  server_.serve("/moved", Reply::ok("here"));
  server_.expect("/moved");
  auto got = get(server_.url("/start"));
  ASSERT_TRUE(got) << got.error().error.message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "here");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].host, "localhost:" + std::to_string(server_.port()));
}

TEST_F(HttpTest, EndlessRedirectsFailTheRequest) {
  server_.serve("/loop", Reply::redirect(server_.url("/loop")));
  auto got = get(server_.url("/loop"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, HttpStage::kRequest);
  EXPECT_TRUE(contains(got.error().error.message, "redirect")) << got.error().error.message;
  EXPECT_EQ(server_.requests().size(), 11u);  // the first request and ten redirects
}

TEST_F(HttpTest, EmptyBodyStillReportsTheResponse) {
  server_.serve("/empty", Reply::with_status(204));
  auto got = get(server_.url("/empty"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 204);
  EXPECT_EQ(got->body, "");
}

TEST_F(HttpTest, CallbackErrorsComeBackUnchanged) {
  server_.serve("/file", Reply::ok(std::string(100000, 'x')));
  auto done = http_get(
      HttpRequest{server_.url("/file"), std::nullopt}, TestServer::options(),
      [](const HttpResponse&) -> Status { return {}; },
      [](std::span<const char>) -> Status { return fail("disk full"); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().stage, HttpStage::kCallback);
  EXPECT_EQ(done.error().error.message, "disk full");
}

TEST_F(HttpTest, BodyCutOffIsABodyFailure) {
  Reply reply = Reply::ok(std::string(100000, 'x'));
  reply.cut_after = 1000;
  server_.serve("/cut", reply);
  auto got = get(server_.url("/cut"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, HttpStage::kBody);
}

TEST_F(HttpTest, StallsTimeOutBeforeAndAfterTheResponseBegins) {
  Reply before;
  before.stall_before_headers = true;
  Reply after = Reply::ok(std::string(100000, 'x'));
  after.stall_after = 1000;
  server_.serve("/before", before);
  server_.serve("/after", after);
  for (const auto& [path, stage] : {std::pair{"/before", HttpStage::kRequest}, std::pair{"/after", HttpStage::kBody}}) {
    auto got = get(server_.url(path));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().stage, stage) << path;
    EXPECT_TRUE(contains(got.error().error.message, "Timeout was reached")) << got.error().error.message;
  }
}

TEST_F(HttpTest, ReportsTheContentEncodingAndPassesTheBodyAsSent) {
  Reply reply = Reply::ok("not really gzip");
  reply.headers = {{"Content-Encoding", "gzip"}};
  server_.serve("/encoded", reply);
  server_.serve("/plain", Reply::ok("plain"));
  auto encoded = get(server_.url("/encoded"));
  auto plain = get(server_.url("/plain"));
  ASSERT_TRUE(encoded && plain);
  EXPECT_EQ(encoded->content_encoding, "gzip");
  EXPECT_EQ(encoded->body, "not really gzip");
  EXPECT_EQ(plain->content_encoding, "");
}

// Feeds `check` a sample every `step` until `until`, with the byte count `bytes(t)` at each time t
// (seconds since the start); returns the first time it reports a stall.
std::optional<double> first_stall(const std::function<std::uint64_t(double)>& bytes, double until, double step = 0.25) {
  const StallCheck::Clock::time_point start{};
  StallCheck check{60s, 16 * 60, start, 0};
  for (double t = 0; t <= until; t += step) {
    const auto now = start + std::chrono::duration_cast<StallCheck::Clock::duration>(std::chrono::duration<double>(t));
    if (check.stalled(now, bytes(t))) return t;
  }
  return std::nullopt;
}

TEST(StallCheck, FailsOneStallTimeAfterTheCountLastGrewEnough) {
  // 10 kB a second for 5 s, then nothing: not before 65 s, and by then.
  const auto burst = first_stall([](double t) { return static_cast<std::uint64_t>(std::min(t, 5.0) * 10000); }, 600);
  ASSERT_TRUE(burst);
  EXPECT_GE(*burst, 65.0);
  EXPECT_LE(*burst, 65.25);

  // Nothing at all, not even the response: one stall time from the start.
  const auto silent = first_stall([](double) { return std::uint64_t{0}; }, 600);
  ASSERT_TRUE(silent);
  EXPECT_DOUBLE_EQ(*silent, 60.0);
}

TEST(StallCheck, SlowButSufficientDataNeverFails) {
  // Exactly the minimum, 16 bytes a second, arriving in whole seconds; and 17 bytes a second.
  EXPECT_FALSE(first_stall([](double t) { return static_cast<std::uint64_t>(t) * 16; }, 3600));
  EXPECT_FALSE(first_stall([](double t) { return static_cast<std::uint64_t>(t * 17); }, 3600));
  // Bursts of 1000 bytes every 55 s.
  EXPECT_FALSE(first_stall([](double t) { return static_cast<std::uint64_t>(t / 55) * 1000; }, 3600));
  // 15 bytes a second is too little: it fails after one stall time.
  const auto trickle = first_stall([](double t) { return static_cast<std::uint64_t>(t * 15); }, 3600);
  ASSERT_TRUE(trickle);
  EXPECT_DOUBLE_EQ(*trickle, 60.0);
}

TEST(StallCheck, AnOutageEarlyInAWindowIsReported) {
  // Data for 2 s, a 90 s outage, then data again: fails 60 s into the outage.
  const auto outage = first_stall(
      [](double t) {
        if (t < 2) return static_cast<std::uint64_t>(t * 100000);
        if (t < 92) return std::uint64_t{200000};
        return static_cast<std::uint64_t>(200000 + (t - 92) * 100000);
      },
      600);
  ASSERT_TRUE(outage);
  EXPECT_GE(*outage, 62.0);
  EXPECT_LE(*outage, 62.25);
}

TEST(StallCheck, ARedirectStartsTheCountOverWithoutResettingTheClock) {
  // 5000 bytes of a redirect body, then the next response sends nothing.
  const auto stalled = first_stall([](double t) { return t < 1 ? std::uint64_t{5000} : std::uint64_t{0}; }, 600);
  ASSERT_TRUE(stalled);
  EXPECT_DOUBLE_EQ(*stalled, 60.0);
}

// A proxy that refuses the credentials: the error says so, with libcurl's text beneath, and the
// password given in the variable is sent to the proxy but appears nowhere in the error.
TEST(HttpProxyAuthentication, A407FromTheProxyAsksForCredentials) {
  ScopedEnv env;
  env.clear_proxies();
  RefusingProxy proxy;
  const std::string domain = DM_TEST_UPDATE_BASE_DOMAIN;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://assetint." + domain + "/manifest.json", "CONNECT tunnel failed, response 407"},
      {"http://assetint." + domain + "/manifest.json", "HTTP status client error (407 Proxy Authentication Required)"},
  };
  env.set("https_proxy", proxy.url("player:s3cret-pass"));
  env.set("http_proxy", proxy.url("player:s3cret-pass"));
  for (const auto& [url, cause] : cases) {
    SCOPED_TRACE(url);
    auto got = get(url, TestServer::options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, HttpStage::kRequest);
    const Error& error = got.error().error;
    EXPECT_EQ(error.message,
              "The proxy asks for authentication: give a user name and password it accepts in the proxy variable "
              "(http://user:password@proxy:port)");
    ASSERT_FALSE(error.causes.empty());
    EXPECT_TRUE(contains(error.causes[0], cause)) << error.causes[0];
    EXPECT_FALSE(contains(error.joined(), "s3cret")) << error.joined();
  }
  const auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("CONNECT assetint." + domain + ":443 ", 0), 0u) << heads[0];
  EXPECT_EQ(heads[1].rfind("GET http://assetint." + domain + "/manifest.json ", 0), 0u) << heads[1];
  // base64 of "player:s3cret-pass"
  for (const std::string& head : heads)
    EXPECT_TRUE(contains(head, "Proxy-Authorization: Basic cGxheWVyOnMzY3JldC1wYXNz"));
}

// libcurl names a proxy setting it cannot use as given; the password must not come with it.
TEST(HttpProxyAuthentication, ErrorsNamingTheProxyHideItsPassword) {
  ScopedEnv env;
  env.clear_proxies();
  env.set("http_proxy", "bogus://player:s3cret-pass@127.0.0.1:1");
  auto got = get("http://assetint." + std::string(DM_TEST_UPDATE_BASE_DOMAIN) + "/manifest.json");
  ASSERT_FALSE(got);
  const std::string text = got.error().error.joined();
  EXPECT_FALSE(contains(text, "s3cret")) << text;
  EXPECT_TRUE(contains(text, "player:***@127.0.0.1:1")) << text;
}

class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest() {
    env_.clear_proxies();
    server_.serve("/secure", Reply::ok("secret"));
  }
  ScopedEnv env_;
  TestServer server_{TestServer::Tls::kOn};
};

TEST_F(HttpsTest, TrustedCertificateIsAcceptedByAddressAndName) {
  for (const std::string& url : {server_.url("/secure"), server_.url_for_host("localhost", "/secure")}) {
    auto got = get(url);
    ASSERT_TRUE(got) << url << ": " << got.error().error.message;
    EXPECT_EQ(got->body, "secret");
  }
}

// A plain-text leg would let anyone on the path choose what an https request ends up fetching.
TEST(HttpRedirects, HttpsRequestsFollowOnlyHttps) {
  ScopedEnv env;
  env.clear_proxies();
  TestServer plain;
  TestServer tls(TestServer::Tls::kOn);
  plain.serve("/target", Reply::ok("plain"));
  plain.serve("/to-tls", Reply::redirect(tls.url("/target")));
  tls.serve("/target", Reply::ok("tls"));
  tls.expect("/target", 2);
  tls.serve("/to-tls", Reply::redirect(tls.url_for_host("localhost", "/target")));
  tls.serve("/to-plain", Reply::redirect(plain.url("/target")));
  std::string upper_scheme = tls.url("/to-plain");
  upper_scheme.replace(0, 5, "HTTPS");

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {tls.url("/to-tls"), "tls"},
      {plain.url("/to-tls"), "tls"},
      {tls.url("/to-plain"), std::nullopt},
      {upper_scheme, std::nullopt},
  };
  for (const auto& [url, body] : cases) {
    auto got = get(url);
    if (!body) {
      ASSERT_FALSE(got) << url;
      EXPECT_EQ(got.error().stage, HttpStage::kRequest) << url;
      EXPECT_EQ(got.error().error.message,
                "Redirect to " + plain.url("/target") + " refused: only https is followed from " + url);
      continue;
    }
    ASSERT_TRUE(got) << url << ": " << got.error().error.message;
    EXPECT_EQ(got->body, *body) << url;
  }
  const auto plain_requests = plain.requests();
  ASSERT_EQ(plain_requests.size(), 1u);
  EXPECT_EQ(plain_requests[0].path, "/to-tls");
}

TEST_F(HttpsTest, UntrustedCertificateIsRefused) {
  auto got = get(server_.url("/secure"), HttpOptions{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, HttpStage::kRequest);
  EXPECT_TRUE(contains(got.error().error.message, "certificate")) << got.error().error.message;
}

// Requests for made-up host names only arrive when they go through the proxy.
class ProxyTest : public HttpTest {
 protected:
  ProxyTest() { server_.serve("/manifest.json", Reply::ok("via proxy")); }
  const std::string url_ = std::string("http://assetdev.") + DM_TEST_UPDATE_BASE_DOMAIN + "/manifest.json";
};

TEST_F(ProxyTest, EachVariableReachesTheProxy) {
  server_.expect("/manifest.json", 4);
  for (const char* variable : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    ScopedEnv scoped;
    scoped.set(variable, server_.proxy_url());
    auto got = get(url_);
    ASSERT_TRUE(got) << variable << ": " << got.error().error.message;
    EXPECT_EQ(got->body, "via proxy");
    const auto last = server_.requests().back();
    EXPECT_TRUE(last.proxy_form) << variable;
    EXPECT_EQ(last.path, "/manifest.json");
    EXPECT_EQ(last.host, std::string("assetdev.") + DM_TEST_UPDATE_BASE_DOMAIN);
  }
}

TEST_F(ProxyTest, LowerCaseVariableWinsOverUpperCase) {
  env_.set("HTTP_PROXY", "http://127.0.0.1:1");  // nothing listens there
  env_.set("http_proxy", server_.proxy_url());
  auto got = get(url_);
  ASSERT_TRUE(got) << got.error().error.message;
  EXPECT_EQ(got->body, "via proxy");
}

TEST_F(ProxyTest, NoProxyHostsAreReachedDirectly) {
  TestServer origin;
  origin.serve("/direct", Reply::ok("direct"));
  origin.expect("/direct");
  env_.set("HTTP_PROXY", server_.proxy_url());
  env_.set("NO_PROXY", "127.0.0.1");
  auto got = get(origin.url("/direct"));
  ASSERT_TRUE(got) << got.error().error.message;
  EXPECT_EQ(got->body, "direct");
  EXPECT_TRUE(server_.requests().empty());
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_FALSE(origin.requests()[0].proxy_form);
}

// Connections, TLS sessions and name look-ups are shared by every request of the process; one
// made under other settings must never carry a request: each round below alternates them on a
// server whose connections are kept.
TEST(HttpSharing, AProxiedConnectionNeverCarriesADirectRequest) {
  ScopedEnv env;
  env.clear_proxies();
  TestServer server;  // the origin, and for the proxied requests the proxy too
  server.serve("/file", Reply::ok("body"));
  for (const bool proxied : {false, true, true, false, true, false}) {
    ScopedEnv scoped;
    if (proxied) scoped.set("http_proxy", server.proxy_url());
    auto got = get(server.url("/file"));
    ASSERT_TRUE(got) << got.error().error.message;
    EXPECT_EQ(got->body, "body");
    EXPECT_EQ(server.requests().back().proxy_form, proxied);
  }
}

TEST_F(HttpsTest, AConnectionTrustingTheExtraCaNeverCarriesARequestWithoutIt) {
  for (int round = 0; round < 3; ++round) {
    auto trusted = get(server_.url("/secure"));
    ASSERT_TRUE(trusted) << trusted.error().error.message;
    auto untrusted = get(server_.url("/secure"), HttpOptions{});
    ASSERT_FALSE(untrusted) << round;
    EXPECT_TRUE(contains(untrusted.error().error.message, "certificate")) << untrusted.error().error.message;
  }
}

// The connection kept for the next request is not handed to programs started later.
TEST_F(HttpTest, KeptConnectionsAreNotInherited) {
  server_.serve("/file", Reply::ok("body"));
  ASSERT_TRUE(get(server_.url("/file")));
  int connected = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != server_.port())
      continue;
    ++connected;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_EQ(connected, 1);
}

}  // namespace
}  // namespace dm
