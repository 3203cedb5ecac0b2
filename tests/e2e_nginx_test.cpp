// The publisher's output served by nginx, as a studio hosts a channel: the updater (test variant,
// through http_proxy) installs a release, updates to the next one, and resumes a download that was
// cut off with a Range request that nginx answers with 206.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "install/layout.hpp"
#include "publish.hpp"
#include "support/e2e_env.hpp"
#include "support/nginx.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHostName = "assetdev." DM_TEST_UPDATE_BASE_DOMAIN;

// An updater environment whose dev channel is a directory the publisher writes and nginx serves.
class E2eNginx : public ::testing::Test {
 protected:
  // The environment only once nginx is known to be there: its update host, stopped the moment it
  // started, can miss the stop and never return.
  void SetUp() override {
    if (nginx_binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    env_ = std::make_unique<UpdaterEnv>();
    root_ = env_->home().parent_path();
    channel_ = root_ / "channels" / "dev";
  }

  // Starts nginx for the channel; `whole_file_rate` paces downloads that do not resume.
  void serve_channel(std::uint64_t whole_file_rate = 0) {
    nginx_ = std::make_unique<Nginx>(NginxOptions{.work_dir = root_ / "nginx",
                                                  .sites = {{std::string(kHostName), channel_}},
                                                  .whole_file_rate = whole_file_rate});
    Result<int> port = nginx_->start();
    ASSERT_TRUE(port) << port.error().joined();
  }

  tools::Release publish(const BuiltRelease& release, const std::string& asset = {}) {
    tools::ReleaseSpec spec;
    spec.client_dir = release.tree;
    spec.out_dir = channel_;
    spec.version = release.version;
    if (!asset.empty()) {
      write_file(root_ / "assets.dmpak", asset);
      spec.asset_file = root_ / "assets.dmpak";
      // A published name is never rewritten: each release's bundle gets its own.
      spec.asset_url = "assets-" + release.version + ".dmpak";
    }
    Result<tools::Release> published = tools::publish_release(spec);
    EXPECT_TRUE(published) << published.error().joined();
    return published.value_or(tools::Release{});
  }

  // The updater's environment, with nginx as its proxy.
  EnvMap env() const {
    EnvMap e = env_->env();
    e["http_proxy"] = e["HTTP_PROXY"] = nginx_->proxy_url();
    return e;
  }

  RunResult run(const std::vector<std::string>& args) const { return run_program(env_->command(args), env()); }

  // Access log entries for `path`.
  std::vector<AccessLogEntry> requests_for(std::string_view path) const {
    std::vector<AccessLogEntry> found;
    for (AccessLogEntry& entry : nginx_->access_log())
      if (entry.path == path) found.push_back(std::move(entry));
    return found;
  }

  std::unique_ptr<UpdaterEnv> env_;
  fs::path root_;     // the test's temporary directory
  fs::path channel_;  // what the publisher writes and nginx serves
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(E2eNginx, InstallsAReleaseThenUpdatesToTheNext) {
  serve_channel();
  const BuiltRelease& first = built_release("1.0.0");
  const BuiltRelease& second = built_release("1.0.1");

  const tools::Release published_first = publish(first, "assets of 1.0.0");
  RunResult r = run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << nginx_->error_log();
  EXPECT_EQ(env_->installed_version(), "1.0.0");
  EXPECT_EQ(read_file(env_->install_dir() / kAssetBundleName), "assets of 1.0.0");
  write_file(env_->install_dir() / kStateFileName, R"({"status": "success"})");
  const TreeSnapshot installed = env_->installation();

  const tools::Release published_second = publish(second, "assets of 1.0.1");
  r = run({"update"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << nginx_->error_log();
  EXPECT_EQ(env_->wait_for_client(), "Duskmere client started 1.0.1\n");
  EXPECT_TRUE(SameTree(updated_from(installed, first, second), env_->unpacked()));
  EXPECT_EQ(read_file(env_->install_dir() / kManifestFileName), read_file(published_second.manifest_path));
  EXPECT_EQ(read_file(env_->install_dir() / kAssetBundleName), "assets of 1.0.1");
  EXPECT_TRUE(SameTree(installed, env_->backup()));

  // Every file came whole from the channel's server block, each package once.
  for (const tools::Release& release : {published_first, published_second}) {
    const auto package = requests_for("/" + release.package_path.filename().string());
    ASSERT_EQ(package.size(), 1u);
    EXPECT_EQ(package[0].status, 200);
    EXPECT_EQ(package[0].body_bytes, fs::file_size(release.package_path));
  }
  for (const AccessLogEntry& entry : nginx_->access_log()) {
    EXPECT_EQ(entry.host, kHostName) << entry.path;
    EXPECT_EQ(entry.status, 200) << entry.path;
  }
}

TEST_F(E2eNginx, ADownloadCutOffResumesWithARangeRequest) {
  // Whole-file answers are slow enough to be cut off; the resumed one is not paced.
  serve_channel(256 * 1024);
  const BuiltRelease& release = built_release("1.0.0", 3 * 1024 * 1024);
  const tools::Release published = publish(release);
  const std::string package = published.package_path.filename().string();
  const std::uint64_t size = fs::file_size(published.package_path);
  const fs::path partial = env_->install_dir() / kStagingDirName / package;
  {
    BackgroundProcess updater(env_->command({"update", "--no-launch"}), env(), env_->home() / "cut-run.log");
    ASSERT_TRUE(wait_until([&] { return size_or_zero(partial) > 0; })) << read_file(env_->home() / "cut-run.log");
    updater.kill_now();
  }
  const std::uint64_t kept = size_or_zero(partial);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, size);

  RunResult r = run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << nginx_->error_log();
  EXPECT_TRUE(Contains(r.out, fmt::format("Resuming download from byte {}", kept)));
  EXPECT_EQ(env_->installed_version(), "1.0.0");
  // The updater checked the package's SHA-256 before unpacking; the tree shows it unpacked whole.
  EXPECT_TRUE(SameTree(unpacked_over({}, release), env_->unpacked()));
  EXPECT_EQ(read_file(env_->install_dir() / kManifestFileName), read_file(published.manifest_path));

  // nginx logs the cut request once it notices the closed connection; the resumed one is in by now.
  ASSERT_TRUE(wait_until([&] { return requests_for("/" + package).size() == 2; }))
      << read_file(root_ / "nginx" / "access.log");
  bool resumed = false;
  for (const AccessLogEntry& entry : requests_for("/" + package)) {
    if (entry.status != 206) continue;
    resumed = true;
    EXPECT_EQ(entry.range, fmt::format("bytes={}-", kept));
    EXPECT_EQ(entry.body_bytes, size - kept);
  }
  EXPECT_TRUE(resumed) << read_file(root_ / "nginx" / "access.log");
}

}  // namespace
}  // namespace dm::test
