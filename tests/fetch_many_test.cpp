#include "download/fetch_many.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/binary_runner.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace dm {
namespace {

using test::Nginx;
using test::NginxOptions;
using test::Reply;
using test::ScopedEnv;
using test::TestServer;
using namespace std::chrono_literals;

std::string object_path(std::size_t i) { return fmt::format("/files/{:02x}/object{}", i % 256, i); }
std::string object_body(std::size_t i) {
  return fmt::format("object {} ", i) + std::string(1000 + i * 37, static_cast<char>('a' + i % 26));
}

// What a fetch handed over: each object's body and how often it came.
struct Delivered {
  std::map<std::size_t, std::string> bodies;
  std::map<std::size_t, int> times;
  std::uint64_t last_progress = 0;
};

Status fetch(std::span<const ObjectRequest> requests, Delivered& delivered, const FetchManyOptions& many = {},
             const HttpOptions& http = TestServer::options()) {
  return fetch_objects(
      requests, http, many,
      [&](std::size_t index, std::string body) -> Status {
        ++delivered.times[index];
        delivered.bodies[index] = std::move(body);
        return {};
      },
      [&](std::uint64_t received) { delivered.last_progress = received; });
}

class FetchManyTest : public ::testing::Test {
 protected:
  FetchManyTest() { env_.clear_proxies(); }

  // `count` objects served once each (unless a test serves one differently).
  std::vector<ObjectRequest> serve_objects(std::size_t count, std::uint64_t max_bytes = 1 << 20) {
    std::vector<ObjectRequest> requests;
    for (std::size_t i = 0; i < count; ++i) {
      server_.serve(object_path(i), Reply::ok(object_body(i)));
      server_.expect(object_path(i));
      requests.push_back({server_.url(object_path(i)), max_bytes});
    }
    return requests;
  }

  ScopedEnv env_;
  TestServer server_;
};

TEST_F(FetchManyTest, DeliversEveryObjectOnceWithItsBody) {
  const auto requests = serve_objects(150);
  Delivered delivered;
  ASSERT_TRUE(fetch(requests, delivered, FetchManyOptions{16, 4, 3}));
  ASSERT_EQ(delivered.bodies.size(), requests.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(delivered.times[i], 1) << i;
    EXPECT_EQ(delivered.bodies[i], object_body(i)) << i;
    total += object_body(i).size();
  }
  EXPECT_EQ(delivered.last_progress, total);
}

TEST_F(FetchManyTest, NothingToFetchIsDoneAtOnce) {
  Delivered delivered;
  ASSERT_TRUE(fetch({}, delivered));
  EXPECT_TRUE(delivered.bodies.empty());
}

// A connection cut in the middle of a body, a stall after some bytes, a stall before the answer:
// each object is tried again and arrives whole, once.
TEST_F(FetchManyTest, BrokenTransfersAreTriedAgain) {
  auto requests = serve_objects(20);
  Reply cut = Reply::ok(object_body(3));
  cut.cut_after = 500;
  Reply stalled = Reply::ok(object_body(7));
  stalled.stall_after = 500;
  Reply silent;
  silent.stall_before_headers = true;
  server_.serve(object_path(3), {cut, Reply::ok(object_body(3))});
  server_.serve(object_path(7), {stalled, Reply::ok(object_body(7))});
  server_.serve(object_path(11), {silent, silent, Reply::ok(object_body(11))});
  server_.expect(object_path(3), 2);
  server_.expect(object_path(7), 2);
  server_.expect(object_path(11), 3);
  Delivered delivered;
  auto done = fetch(requests, delivered, FetchManyOptions{8, 4, 3});
  ASSERT_TRUE(done) << done.error().joined();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(delivered.times[i], 1) << i;
    EXPECT_EQ(delivered.bodies[i], object_body(i)) << i;
  }
}

// Over one HTTP/1.1 connection the requests in flight wait their turn: a wait longer than the
// stall time is no stall, as long as the bytes flow once the request is sent.
TEST_F(FetchManyTest, WaitingForAConnectionIsNoStall) {
  std::vector<ObjectRequest> requests;
  for (std::size_t i = 0; i < 3; ++i) {
    Reply slow = Reply::ok(std::string(24 * 1024, static_cast<char>('k' + i)));
    slow.bytes_per_second = 20000;  // about 1.2 s each, more than the 1 s stall time
    server_.serve(object_path(i), slow);
    server_.expect(object_path(i));
    requests.push_back({server_.url(object_path(i)), 1 << 20});
  }
  Delivered delivered;
  auto done = fetch(requests, delivered, FetchManyOptions{3, 1, 1});
  ASSERT_TRUE(done) << done.error().joined();
  EXPECT_EQ(delivered.bodies.size(), 3u);
}

// The requests in flight never ask for more bytes at once than the bound: with room for two, two
// slow objects keep the fast ones behind them waiting until one of them is in. A request larger
// than the bound still goes, alone. (The first object goes ahead of the others while the first
// connection is set up.)
TEST_F(FetchManyTest, TheBytesInFlightStayWithinTheBound) {
  constexpr std::uint64_t kSlowBytes = 64 * 1024;  // sent in several paced pieces
  struct Case {
    std::string name;
    std::uint64_t max_bytes_in_flight;
    std::uint64_t last_max_bytes;  // of the last request
    bool slow_next;                // whether a slow object arrives right after the first
  };
  const std::vector<Case> cases = {
      {"room-for-two", 2 * kSlowBytes, kSlowBytes, true},
      {"room-for-all", 1 << 20, kSlowBytes, false},
      {"one-larger-than-the-bound", 2 * kSlowBytes, 3 * kSlowBytes, true},
  };
  const auto slow = [](std::size_t i) { return i == 1 || i == 2; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    std::vector<ObjectRequest> requests;
    for (std::size_t i = 0; i < 6; ++i) {
      Reply reply = Reply::ok(std::string(slow(i) ? kSlowBytes : 100, static_cast<char>('a' + i)));
      if (slow(i)) reply.bytes_per_second = kSlowBytes * 2;  // about half a second each
      server.serve(object_path(i), reply);
      server.expect(object_path(i));
      requests.push_back({server.url(object_path(i)), i == 5 ? c.last_max_bytes : kSlowBytes});
    }
    std::vector<std::size_t> order;
    auto done = fetch_objects(requests, TestServer::options(), FetchManyOptions{16, 8, 1, c.max_bytes_in_flight},
                              [&](std::size_t index, std::string) -> Status {
                                order.push_back(index);
                                return {};
                              });
    ASSERT_TRUE(done) << done.error().joined();
    ASSERT_EQ(order.size(), requests.size());
    EXPECT_EQ(slow(order[1]), c.slow_next) << fmt::format("{}", fmt::join(order, " "));
  }
}

// Failures that trying again cannot mend fail at once; broken transfers fail once their tries are
// spent. The error names the object's URL over the cause.
TEST_F(FetchManyTest, FailuresNameTheUrlAndAreTriedOnlyWhenItCanHelp) {
  Reply cut = Reply::ok(std::string(5000, 'c'));
  cut.cut_after = 100;
  Reply stalled = Reply::ok(std::string(5000, 's'));
  stalled.stall_after = 100;
  struct Case {
    std::string name;
    Reply reply;
    std::uint64_t max_bytes;
    std::size_t requests;  // of the broken object
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"missing", Reply::with_status(404), 1000, 1, "HTTP status client error (404 Not Found) for url ("},
      {"server-error", Reply::with_status(503), 1000, 1, "HTTP status server error (503 Service Unavailable)"},
      {"too-long", Reply::ok(std::string(1001, 'x')), 1000, 1, "The response is larger than the 1000 bytes expected"},
      {"not-whole", Reply::with_status(204), 1000, 1, "Unexpected HTTP status: 204"},
      {"always-cut", cut, 10000, 2, "Transferred a partial file"},
      {"always-stalled", stalled, 10000, 2, "Timeout was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    const std::string path = "/files/" + c.name;
    server.serve(path, c.reply);
    server.expect(path, c.requests);
    const std::vector<ObjectRequest> requests = {{server.url(path), c.max_bytes}};
    Delivered delivered;
    auto done = fetch(requests, delivered, FetchManyOptions{4, 2, 2});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Cannot download " + server.url(path));
    ASSERT_FALSE(done.error().causes.empty());
    EXPECT_NE(done.error().causes[0].find(c.cause), std::string::npos) << done.error().joined();
    EXPECT_TRUE(delivered.bodies.empty());
  }
}

// A caller's error stops everything: nothing more is asked for and the error comes back as it was.
TEST_F(FetchManyTest, AnErrorFromTheCallerAbandonsTheFetch) {
  std::vector<ObjectRequest> requests;
  for (std::size_t i = 0; i < 100; ++i) {
    server_.serve(object_path(i), Reply::ok(object_body(i)));
    requests.push_back({server_.url(object_path(i)), 1 << 20});
  }
  int calls = 0;
  auto done = fetch_objects(requests, TestServer::options(), FetchManyOptions{4, 2, 3},
                            [&](std::size_t, std::string) -> Status {
                              ++calls;
                              return fail("disk full");
                            });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "disk full");
  EXPECT_TRUE(done.error().causes.empty());
  EXPECT_EQ(calls, 1);
  EXPECT_LE(server_.requests().size(), 8u);
}

// Cancelling ends a fetch whose transfers hang at once, long before the stall rule would.
TEST_F(FetchManyTest, CancelAbandonsTransfersInFlightAtOnce) {
  Reply silent;
  silent.stall_before_headers = true;
  std::vector<ObjectRequest> requests;
  for (std::size_t i = 0; i < 10; ++i) {
    server_.serve(object_path(i), silent);
    requests.push_back({server_.url(object_path(i)), 1 << 20});
  }
  HttpOptions http = TestServer::options();
  http.stall_time = 30s;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  http.cancel = cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  Delivered delivered;
  auto done = fetch(requests, delivered, FetchManyOptions{4, 4, 3}, http);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Transfer cancelled");
  EXPECT_LT(took, 2s);
  EXPECT_LE(server_.requests().size(), 4u);  // none tried again
}

// Every transfer goes the way http_get's would: through the proxy the environment names, and from
// https never to plain http.
TEST_F(FetchManyTest, TransfersFollowTheProxyAndRedirectRules) {
  const std::string url = std::string("http://assetdev.") + DM_TEST_UPDATE_BASE_DOMAIN + "/files/ab/proxied";
  server_.serve("/files/ab/proxied", Reply::ok("via proxy"));
  server_.expect("/files/ab/proxied");
  env_.set("http_proxy", server_.proxy_url());
  const std::vector<ObjectRequest> proxied = {{url, 100}};
  Delivered delivered;
  auto done = fetch(proxied, delivered);
  ASSERT_TRUE(done) << done.error().joined();
  EXPECT_EQ(delivered.bodies[0], "via proxy");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(server_.requests()[0].proxy_form);

  TestServer tls(TestServer::Tls::kOn);
  tls.serve("/files/cd/moved", Reply::redirect(server_.url("/files/cd/plain")));
  const std::vector<ObjectRequest> redirected = {{tls.url("/files/cd/moved"), 100}};
  done = fetch(redirected, delivered);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Cannot download " + tls.url("/files/cd/moved"));
  ASSERT_FALSE(done.error().causes.empty());
  EXPECT_EQ(done.error().causes[0], "Redirect to " + server_.url("/files/cd/plain") +
                                        " refused: only https is followed from " + tls.url("/files/cd/moved"));
}

// A store of objects served by nginx, whose access log names the connection of every request.
class FetchManyNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::nginx_binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    env_.clear_proxies();
    for (std::size_t i = 0; i < kObjects; ++i) {
      std::filesystem::create_directories(dir_ / "store" / object_path(i).substr(1, 8));
      test::write_file(dir_ / "store" / object_path(i).substr(1), object_body(i));
    }
  }

  // Fetches every object from nginx (over TLS or not) and checks each came once, whole; returns
  // the access log.
  std::vector<test::AccessLogEntry> fetch_all(bool tls, const FetchManyOptions& many) {
    Nginx nginx(NginxOptions{.work_dir = dir_ / "nginx", .sites = {{"127.0.0.1", dir_ / "store"}}, .tls = tls});
    Result<int> port = nginx.start();
    EXPECT_TRUE(port) << port.error().joined();
    if (!port) return {};
    std::vector<ObjectRequest> requests;
    for (std::size_t i = 0; i < kObjects; ++i)
      requests.push_back({fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", *port, object_path(i)), 1 << 20});
    Delivered delivered;
    auto done = fetch(requests, delivered, many);
    EXPECT_TRUE(done) << done.error().joined();
    for (std::size_t i = 0; i < kObjects; ++i) {
      EXPECT_EQ(delivered.times[i], 1) << i;
      EXPECT_EQ(delivered.bodies[i], object_body(i)) << i;
    }
    // nginx logs a request after its response went out: the last lines may still be on their way.
    test::wait_until([&] { return nginx.access_log().size() >= kObjects; }, std::chrono::seconds(5));
    nginx.stop();
    const auto log = nginx.access_log();
    EXPECT_EQ(log.size(), kObjects);
    return log;
  }

  static constexpr std::size_t kObjects = 300;
  ScopedEnv env_;
  test::TempDir dir_;
};

std::set<std::uint64_t> connections_of(const std::vector<test::AccessLogEntry>& log, std::string_view protocol) {
  std::set<std::uint64_t> connections;
  for (const auto& entry : log) {
    EXPECT_EQ(entry.status, 200) << entry.path;
    EXPECT_EQ(entry.protocol, protocol) << entry.path;
    connections.insert(entry.connection);
  }
  return connections;
}

// HTTP/1.1: requests in flight beyond the connections wait for one, and connections are kept.
TEST_F(FetchManyNginxTest, Http1ReusesABoundedNumberOfConnections) {
  const auto connections = connections_of(fetch_all(false, FetchManyOptions{16, 4, 3}), "HTTP/1.1");
  EXPECT_GE(connections.size(), 1u);
  EXPECT_LE(connections.size(), 4u);
}

// HTTP/2 over TLS: every request is a stream of one connection.
TEST_F(FetchManyNginxTest, Http2CarriesEveryRequestOverOneConnection) {
  const auto connections = connections_of(fetch_all(true, FetchManyOptions{32, 8, 3}), "HTTP/2.0");
  EXPECT_EQ(connections.size(), 1u);
}

// The requests of one run go one after another to the same host: the manifest, the file list
// (http_get, one easy handle each) and then the objects (a multi handle) all travel on the
// connection the first one opened, in the clear and over TLS.
TEST_F(FetchManyNginxTest, RequestsOneAfterAnotherShareOneConnection) {
  for (const bool tls : {false, true}) {
    Nginx nginx(NginxOptions{
        .work_dir = dir_ / (tls ? "nginx-tls" : "nginx"), .sites = {{"127.0.0.1", dir_ / "store"}}, .tls = tls});
    Result<int> port = nginx.start();
    ASSERT_TRUE(port) << port.error().joined();
    const auto url = [&](std::size_t i) {
      return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", *port, object_path(i));
    };
    for (std::size_t i = 0; i < 2; ++i) {
      std::string body;
      auto got = http_get(
          HttpRequest{url(i), std::nullopt}, TestServer::options(), [](const HttpResponse&) -> Status { return {}; },
          [&](std::span<const char> data) -> Status {
            body.append(data.data(), data.size());
            return {};
          });
      ASSERT_TRUE(got) << got.error().error.joined();
      EXPECT_EQ(body, object_body(i));
    }
    std::vector<ObjectRequest> requests;
    for (std::size_t i = 2; i < 12; ++i) requests.push_back({url(i), 1 << 20});
    Delivered delivered;
    // Over HTTP/1.1 a fetch of more connections would open more of them.
    ASSERT_TRUE(fetch(requests, delivered, FetchManyOptions{8, tls ? 4u : 1u, 3}));
    EXPECT_EQ(delivered.bodies.size(), requests.size());
    test::wait_until([&] { return nginx.access_log().size() >= 12; }, std::chrono::seconds(5));
    nginx.stop();
    const auto connections = connections_of(nginx.access_log(), tls ? "HTTP/2.0" : "HTTP/1.1");
    EXPECT_EQ(connections.size(), 1u) << (tls ? "https" : "http");
  }
}

// A stream given up on leaves its HTTP/2 connection open, and a connection that stalled may be
// dead: the request after a stall goes on a new one.
TEST_F(FetchManyNginxTest, TheRequestAfterAStallOpensANewConnection) {
  Nginx nginx(NginxOptions{
      .work_dir = dir_ / "nginx", .sites = {{"127.0.0.1", dir_ / "store"}}, .whole_file_rate = 1000, .tls = true});
  Result<int> port = nginx.start();
  ASSERT_TRUE(port) << port.error().joined();
  const std::size_t big = kObjects - 1;
  const std::string url = fmt::format("https://127.0.0.1:{}{}", *port, object_path(big));
  HttpOptions options = TestServer::options();
  options.stall_min_bytes_per_second = 100000;
  const auto get = [&](std::optional<std::uint64_t> range) {
    return http_get(
        HttpRequest{url, range}, options, [](const HttpResponse&) -> Status { return {}; },
        [](std::span<const char>) -> Status { return {}; });
  };
  ASSERT_FALSE(get(std::nullopt));  // paced far below the stall rule's rate
  ASSERT_TRUE(get(0));              // a range request goes at full speed
  test::wait_until([&] { return nginx.access_log().size() >= 2; }, std::chrono::seconds(5));
  nginx.stop();
  const auto log = nginx.access_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].connection, log[1].connection);
}

}  // namespace
}  // namespace dm
