// The updater behind a proxy that takes credentials in the proxy variable: the credentials reach
// the proxy, a refusal says the proxy wants authentication, and the password shows nowhere (standard
// output, standard error, updater.log), whether the update works or not.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/layout.hpp"
#include "support/e2e_env.hpp"
#include "support/refusing_proxy.hpp"

namespace dm::test {
namespace {

constexpr std::string_view kPassword = "pr0xy-s3cret";
// base64 of "player:pr0xy-s3cret"
constexpr std::string_view kAuthorization = "Proxy-Authorization: Basic cGxheWVyOnByMHh5LXMzY3JldA==";

EnvMap proxy_env(const std::string& proxy) {
  return {{"http_proxy", proxy}, {"HTTP_PROXY", proxy}, {"SPDLOG_LEVEL", "debug"}};
}

void expect_no_password(const UpdaterEnv& env, const RunResult& r) {
  for (const std::string& text : {r.out, r.err, read_file(env.install_dir() / kLogFileName)})
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

TEST(E2eProxy, CredentialsInTheProxyVariableWorkAndAreNeverPrinted) {
  UpdaterEnv env;
  env.publish("1.0.0");
  // The local host as a proxy that does not check credentials.
  std::string proxy = env.host().proxy_url();
  proxy.insert(proxy.find("//") + 2, "player:" + std::string(kPassword) + "@");

  RunResult r = env.run({"update", "--no-launch"}, proxy_env(proxy));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(env.installed_version(), "1.0.0");
  expect_no_password(env, r);
}

TEST(E2eProxy, AProxyThatRefusesTheCredentialsIsNamedAsAskingForThem) {
  UpdaterEnv env;
  RefusingProxy proxy;
  RunResult r = env.run({"update", "--no-launch"}, proxy_env(proxy.url("player:" + std::string(kPassword))));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err,
                       "The proxy asks for authentication: give a user name and password it accepts in the "
                       "proxy variable (http://user:password@proxy:port)"));
  EXPECT_TRUE(Contains(r.err, "407 Proxy Authentication Required"));
  expect_no_password(env, r);
  const std::vector<std::string> heads = proxy.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_TRUE(Contains(heads.front(), kAuthorization));
}

}  // namespace
}  // namespace dm::test
