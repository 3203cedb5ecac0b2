// The publisher and the local update host that the end-to-end tests, the demo and the benchmark
// rely on, checked with the system's curl, zstd and tar.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// Runs a local update host over a temporary directory and queries it with curl, either as a proxy
// or directly with a chosen Host header. Each test gets its own directory and host, so the request
// log it reads holds only its own requests. Expected strings join the body and the status code
// with a bar, so one comparison checks both. The publishing tests use no host: they compare the
// manifest, the package on disk and the archive listing with one another.
class E2eHost : public ::testing::Test {
 protected:
  // The two manifests differ in text, so a body tells which directory answered. secret.txt lies
  // one level above the root, as the target for paths and host names that try to leave it.
  void SetUp() override {
    write_file(dir_ / "root" / "manifest.json", "root manifest");
    write_file(dir_ / "root" / "dev" / "manifest.json", "dev manifest");
    write_file(dir_ / "root" / "dev" / "file.bin", "0123456789");
    write_file(dir_ / "secret.txt", "outside the root");
    ASSERT_TRUE(host_.start());
  }

  // curl through the host as a proxy; prints the body and then the status code.
  RunResult curl(const std::string& url, const std::vector<std::string>& extra = {}) {
    // --path-as-is keeps curl from folding "/../" before it sends the path; without it the host
    // would never see such a request. With -x the request goes to the local host whatever name the
    // URL carries, so the names need no DNS entry.
    std::vector<std::string> argv{program_path("curl"), "-s", "--path-as-is", "-x",
                                  host_.proxy_url(),    "-w", "|%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return run_program(argv, {});
  }

  TempDir dir_;
  // Must stay below dir_: its initializer reads dir_, and members are built in declaration order
  // and destroyed in reverse.
  tools::UpdateHost host_{tools::HostOptions{dir_ / "root", "duskmere.test", 0}};
};

TEST_F(E2eHost, MapsChannelHostNamesToTheirDirectories) {
  EXPECT_EQ(curl("http://assetdev.duskmere.test/manifest.json").out, "dev manifest|200");
  // No directory for the channel: the root is served.
  EXPECT_EQ(curl("http://assetint.duskmere.test/manifest.json").out, "root manifest|200");
  // The label after "asset" comes back with its case kept, a bare "asset" means prod, and a name
  // under another domain gives an empty string.
  EXPECT_EQ(tools::channel_of_host("asset.duskmere.test", "duskmere.test"), "prod");
  EXPECT_EQ(tools::channel_of_host("assetProd.duskmere.test", "duskmere.test"), "Prod");
  EXPECT_EQ(tools::channel_of_host("assetdev.example.org", "duskmere.test"), "");
}

TEST_F(E2eHost, RangeGetsTheRemainingBytesWith206) {
  // The file holds ten bytes, so a range from offset 3 to the end leaves 10 - 3 = 7 of them.
  EXPECT_EQ(curl("http://assetdev.duskmere.test/file.bin", {"-H", "Range: bytes=3-"}).out, "3456789|206");
  const auto requests = host_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "assetdev.duskmere.test");
  EXPECT_EQ(requests[0].path, "/file.bin");
  EXPECT_EQ(requests[0].range, "bytes=3-");
  EXPECT_EQ(requests[0].bytes_sent, 7u);
}

TEST_F(E2eHost, NeverServesOutsideTheRoot) {
  // From root/dev, two levels up is the directory holding secret.txt, so simply joining the
  // channel directory and the path would reach it.
  EXPECT_NE(curl("http://assetdev.duskmere.test/../../secret.txt").out.find("|404"), std::string::npos);
  EXPECT_NE(curl("http://assetdev.duskmere.test/missing.bin").out.find("|404"), std::string::npos);
}

// Host headers that are no channel host name: a "/" in the label once made the channel an
// absolute directory (Host: asset/etc.duskmere.test served /etc).
TEST_F(E2eHost, HostHeadersThatAreNoHostNameServeNothing) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(host_.port());
  const std::string outside = dir_.path().string();  // holds secret.txt, outside the root
  const auto direct = [&](const std::string& host, const std::string& path) {
    return run_program({program_path("curl"), "-s", "--path-as-is", "-H", "Host: " + host, "-w", "|%{http_code}",
                        origin + path},
                       {})
        .out;
  };
  for (const std::string& host : {"asset" + outside + ".duskmere.test", "asset" + outside + ".duskmere.test:80",
                                  "asset/" + outside + ".duskmere.test", std::string("asset\\tmp.duskmere.test")}) {
    SCOPED_TRACE(host);
    // secret.txt exists in the outside directory and manifest.json in the root, so the second 404
    // shows that such a host name does not fall back to the root either.
    EXPECT_EQ(direct(host, "/secret.txt"), "not found\n|404");
    EXPECT_EQ(direct(host, "/manifest.json"), "not found\n|404");
  }
  EXPECT_EQ(tools::channel_of_host("asset" + outside + ".duskmere.test", "duskmere.test"), "");
  // An empty channel does not decide the answer by itself: this name gives one too, yet its
  // request below is served from the root.
  EXPECT_EQ(tools::channel_of_host("asset-dev.duskmere.test", "duskmere.test"), "");
  // Host names as before: a channel's directory, or the root.
  EXPECT_EQ(direct("assetdev.duskmere.test", "/manifest.json"), "dev manifest|200");
  EXPECT_EQ(direct("assetdev.duskmere.test:8080", "/manifest.json"), "dev manifest|200");
  EXPECT_EQ(direct("asset-dev.duskmere.test", "/manifest.json"), "root manifest|200");
  EXPECT_EQ(direct("127.0.0.1", "/manifest.json"), "root manifest|200");
}

TEST_F(E2eHost, CutAfterClosesTheConnectionOnce) {
  // The cut is used up by one request: the first download stops after 4 of 10 bytes, and the
  // second is whole without any reset.
  host_.cut_after("/file.bin", 4);
  RunResult cut = curl("http://assetdev.duskmere.test/file.bin");
  EXPECT_NE(cut.exit_code, 0);
  // The status text from -w may follow the partial body, so only the first four characters are
  // compared.
  EXPECT_EQ(cut.out.substr(0, 4), "0123");
  EXPECT_EQ(curl("http://assetdev.duskmere.test/file.bin").out, "0123456789|200");
  const auto requests = host_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes_sent, 4u);  // what a benchmark counts as fetched: the bytes that left
  EXPECT_EQ(requests[1].bytes_sent, 10u);
}

TEST(E2ePublish, BuildsAPackageUnderOneTopDirectoryAndAManifestThatNamesIt) {
  TempDir dir;
  write_file(dir / "client" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "#!/bin/sh\n");
  write_file(dir / "assets.bin", "asset bytes");
  // package_url is left unset, so the name checked below comes from the version: 1.2.3 gives
  // duskmere-1.2.3-macos-universal.tar.zst.
  tools::ReleaseSpec spec;
  spec.client_dir = dir / "client";
  spec.out_dir = dir / "out";
  spec.version = "1.2.3";
  spec.channel = "int";
  spec.asset_file = dir / "assets.bin";
  Result<tools::Release> release = tools::publish_release(spec);
  ASSERT_TRUE(release) << release.error().joined();

  Result<Manifest> manifest = parse_manifest(read_file(dir / "out" / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().joined();
  EXPECT_EQ(*manifest, release->manifest);
  EXPECT_EQ(manifest->channel, "int");
  ASSERT_EQ(manifest->files.size(), 1u);
  EXPECT_TRUE(is_player_package(manifest->files[0]));
  EXPECT_EQ(manifest->files[0].url, "duskmere-1.2.3-macos-universal.tar.zst");
  // The file is found through the manifest's own url, so the name, hash and size are all checked
  // against what is really on disk.
  const Result<tools::FileDigest> digest = tools::digest_file(dir / "out" / *manifest->files[0].url);
  ASSERT_TRUE(digest);
  EXPECT_EQ(manifest->files[0].sha256, digest->sha256);
  EXPECT_EQ(manifest->files[0].size_bytes, digest->size);
  EXPECT_EQ(manifest->asset_size_bytes, 11u);
  EXPECT_EQ(read_file(dir / "out" / "assets.dmpak"), "asset bytes");

  // Unpacking in two steps means that tar needs no zstd support of its own.
  const fs::path tar = dir / "package.tar";
  ASSERT_EQ(
      run_program({program_path("zstd"), "-q", "-d", "-o", tar.string(), release->package_path.string()}, {}).exit_code,
      0);
  RunResult listing = run_program({program_path("tar"), "-tf", tar.string()}, {});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_TRUE(Contains(listing.out, "client/Duskmere.app/Contents/MacOS/Duskmere\n"));
  std::istringstream lines(listing.out);
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("client/", 0), 0u) << line;
}

TEST(E2ePublish, RefusesAPackageUrlOutsideTheOutputDirectory) {
  TempDir dir;
  write_file(dir / "client" / "file", "x");
  tools::ReleaseSpec spec;
  spec.client_dir = dir / "client";
  spec.out_dir = dir / "out";
  spec.version = "1.0.0";
  // Joined to the output directory, this names escape.tar.zst directly in dir, the path checked
  // below: the refusal must also leave no file there.
  spec.package_url = "../escape.tar.zst";
  EXPECT_FALSE(tools::publish_release(spec));
  EXPECT_FALSE(fs::exists(dir / "escape.tar.zst"));
}

}  // namespace
}  // namespace dm::test
