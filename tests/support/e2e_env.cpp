#include "support/e2e_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "main/layout.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

void write_random(const fs::path& path, std::size_t size) {
  std::mt19937_64 rng(42);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  write_file(path, data);
}

void make_client_tree(const fs::path& dir, std::string_view version, std::size_t padding) {
  const fs::path app = dir / "Duskmere.app";
  const fs::path exe = app / "Contents" / "MacOS" / "Duskmere";
  write_file(exe, fmt::format("#!/bin/sh\nprintf 'Duskmere client started {}\\n' >> \"$DM_CLIENT_MARKER\"\n", version));
  chmod(exe.c_str(), 0755);
  write_file(app / "Contents" / "Resources" / "version.txt", version);
  write_file(dir / fmt::format("only-{}.txt", version), version);
  if (padding != 0) write_random(app / "Contents" / "Resources" / "data.bin", padding);
}

}  // namespace

const BuiltRelease& built_release(std::string_view version, std::size_t padding) {
  static std::mutex mutex;
  static TempDir store;
  static std::map<std::string, BuiltRelease> cache;
  std::lock_guard lock(mutex);
  const std::string key = fmt::format("{}-{}", version, padding);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  const fs::path tree = store / ("client-" + key);
  make_client_tree(tree, version, padding);
  BuiltRelease release{std::string(version), store / (key + ".tar.zst"), {}};
  Result<tools::FileDigest> digest = tools::build_package(tree, release.package);
  if (!digest) {
    ADD_FAILURE() << "cannot build package: " << digest.error().joined();
  } else {
    release.digest = *digest;
  }
  return cache.emplace(key, std::move(release)).first->second;
}

UpdaterEnv::UpdaterEnv()
    : home_(root_ / "home"),
      tmp_(root_ / "tmp"),
      install_(root_ / "install"),
      host_root_(root_ / "host"),
      marker_(root_ / "client-started.txt"),
      host_(tools::HostOptions{host_root_, DM_TEST_UPDATE_BASE_DOMAIN, 0}) {
  for (const fs::path& dir : {home_, tmp_, host_root_}) fs::create_directories(dir);
  Result<int> port = host_.start();
  if (!port) ADD_FAILURE() << port.error().joined();
}

Manifest UpdaterEnv::stage(const BuiltRelease& release, std::string url) {
  if (url.empty()) url = tools::default_package_url(release.version);
  const fs::path target = host_root_ / url;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::copy_file(release.package, target, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();

  Manifest manifest;
  manifest.version = release.version;
  manifest.channel = "dev";
  manifest.build_number = 7;
  manifest.published_at = "2025-03-01T12:00:00Z";
  manifest.files.push_back(FileInfo{std::string(kPlatformKey), true, url, release.digest.sha256, release.digest.size});
  return manifest;
}

void UpdaterEnv::serve(const Manifest& manifest) {
  Status written = tools::write_manifest_file(manifest, host_root_ / "manifest.json");
  EXPECT_TRUE(written) << (written ? "" : written.error().joined());
}

Manifest UpdaterEnv::publish(std::string_view version) {
  Manifest manifest = stage(built_release(version));
  serve(manifest);
  return manifest;
}

void UpdaterEnv::add_asset(Manifest& manifest, std::string_view content) {
  write_file(host_root_ / "assets.dmpak", content);
  Result<tools::FileDigest> digest = tools::digest_file(host_root_ / "assets.dmpak");
  ASSERT_TRUE(digest);
  manifest.asset_url = "assets.dmpak";
  manifest.asset_sha256 = digest->sha256;
  manifest.asset_size_bytes = digest->size;
}

std::vector<std::string> UpdaterEnv::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{updater_test_binary().string(), "--install-dir", install_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

EnvMap UpdaterEnv::env() const {
  const char* path = std::getenv("PATH");
  const std::string proxy = host_.proxy_url();
  return EnvMap{
      {"HOME", home_.string()}, {"TMPDIR", tmp_.string()}, {"PATH", path ? path : "/usr/bin:/bin"}, {"NO_COLOR", "1"},
      {"http_proxy", proxy},    {"HTTP_PROXY", proxy},     {"DM_CLIENT_MARKER", marker_.string()}};
}

RunResult UpdaterEnv::run(const std::vector<std::string>& args, const EnvMap& extra_env) const {
  EnvMap environment = env();
  for (const auto& [key, value] : extra_env) environment[key] = value;
  return run_program(command(args), environment);
}

UpdateState UpdaterEnv::state() const {
  Result<UpdateState> loaded = load_state(install_ / kStateFileName);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().joined());
  return loaded.value_or(UpdateState{});
}

std::string UpdaterEnv::wait_for_client() const {
  wait_until([&] { return !read_file(marker_).empty(); });
  return read_file(marker_);
}

std::string UpdaterEnv::installed_version() const {
  return read_file(install_ / "Duskmere.app" / "Contents" / "Resources" / "version.txt");
}

std::string UpdaterEnv::backup_version() const {
  return read_file(install_ / ".backup" / "Duskmere.app" / "Contents" / "Resources" / "version.txt");
}

std::vector<tools::HostRequest> UpdaterEnv::requests_for(std::string_view path) const {
  std::vector<tools::HostRequest> found;
  for (tools::HostRequest& r : host_.requests())
    if (r.path == path) found.push_back(std::move(r));
  return found;
}

::testing::AssertionResult Contains(const std::string& text, std::string_view needle) {
  if (text.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing \"" << needle << "\" in:\n" << text;
}

std::string pending_state_json(unsigned attempts, Timestamp window_start) {
  return fmt::format(
      "{{\n  \"status\": \"pending\",\n  \"new_version\": \"2.0.0\",\n  \"old_version\": \"1.0.0\",\n"
      "  \"startup_attempts\": {},\n  \"first_startup_in_window\": \"{}\"\n}}",
      attempts, format_rfc3339(window_start));
}

}  // namespace dm::test
