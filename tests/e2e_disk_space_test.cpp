// The updater on a disk too small for the release, for real: a small tmpfs mounted over the install
// directory (as root; skipped otherwise). The room an update takes is checked before anything is
// fetched or copied, the error says how much is missing, and a download that finished and was
// checked is never fetched again.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "install/layout.hpp"
#include "publish.hpp"
#include "support/e2e_env.hpp"
#include "support/package_builder.hpp"
#include "support/tmpfs.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1 << 20;

std::string package_path(std::string_view version) { return "/" + tools::default_package_url(version); }

void install(UpdaterEnv& env, const BuiltRelease& release) {
  env.serve(env.stage(release));
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  write_file(env.install_dir() / kStateFileName, R"({"status": "success"})");
}

// The refusal names what is missing: the difference between what it needs and what is available.
::testing::AssertionResult NamesTheMissingRoom(const std::string& text, std::string_view version) {
  const std::regex room(fmt::format(R"(Not enough room to install {}: (\d+) more bytes are needed \(\d+ to download, )"
                                    R"(\d+ for the backup, \d+ to unpack\))",
                                    version));
  const std::regex disk(R"(Not enough disk space: need (\d+) bytes in [^,]+, (\d+) available)");
  std::smatch m, d;
  if (!std::regex_search(text, m, room) || !std::regex_search(text, d, disk))
    return ::testing::AssertionFailure() << "no room error in:\n" << text;
  const std::uint64_t missing = std::stoull(m[1]), need = std::stoull(d[1]), available = std::stoull(d[2]);
  if (need <= available || missing != need - available)
    return ::testing::AssertionFailure() << m[0] << " does not add up with " << d[0];
  return ::testing::AssertionSuccess();
}

TEST(E2eDiskSpace, AFirstInstallThatDoesNotFitIsRefusedBeforeAnyPackageByte) {
  UpdaterEnv env;
  ScopedTmpfs disk(env.install_dir(), "3m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const BuiltRelease big = release_unpacking_to(env.home() / "big", 6 * kMiB);
  ASSERT_LT(big.digest.size, 512u << 10);
  env.serve(env.stage(big));

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = env.run({"update", "--no-launch"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(NamesTheMissingRoom(r.err, "2.0.0"));
    EXPECT_TRUE(env.requests_for(package_path("2.0.0")).empty());
    EXPECT_FALSE(fs::exists(env.install_dir() / kAppBundleName));
    EXPECT_FALSE(fs::exists(env.install_dir() / kApplyMarkerName));
  }
}

// 1.0.0 and 1.0.1 differ in a 1 MiB file; the player keeps 1 MiB of their own in the installation,
// which every backup copies. Installs 1.0.0 and publishes 1.0.1, with a delta when asked; returns
// the paths the host serves them at (the package first).
std::vector<std::string> publish_tight_update(UpdaterEnv& env, bool with_delta) {
  install(env, built_release("1.0.0", 0, kMiB));
  write_file(env.install_dir() / "saves.bin", std::string(kMiB, 's'));
  if (with_delta) env.store_whole_files();  // the delta, not chunks, is the way tried first
  Manifest manifest = env.stage(built_release("1.0.1", 0, kMiB));
  if (with_delta) env.add_delta(manifest, built_release("1.0.0", 0, kMiB), built_release("1.0.1", 0, kMiB));
  env.serve(manifest);
  std::vector<std::string> paths = {package_path("1.0.1")};
  if (with_delta) paths.push_back("/" + manifest.deltas.front().url);
  return paths;
}

// An update of a small release whose package unpacks to 6 MiB of zeros.
std::vector<std::string> publish_big_unpacking(UpdaterEnv& env) {
  install(env, built_release("1.0.0"));
  const BuiltRelease big = release_unpacking_to(env.home() / "big", 6 * kMiB);
  EXPECT_LT(big.digest.size, 512u << 10);
  env.serve(env.stage(big));
  return {package_path("2.0.0")};
}

struct TooSmall {
  const char* name;
  const char* disk;
  const char* version;
  std::vector<std::string> (*publish)(UpdaterEnv& env);
};

class E2eDiskSpaceTooSmall : public ::testing::TestWithParam<TooSmall> {};

// The disk holds the installation but not the release beside it (its unpacking, or the backup with
// the package or the delta): the update is refused before anything is fetched or copied, at every
// run alike; the installation and its backup stay as they were, the state claims no apply, and the
// installed client still starts. Once there is room it goes through.
TEST_P(E2eDiskSpaceTooSmall, IsRefusedBeforeAnythingIsFetchedOrCopied) {
  const TooSmall& c = GetParam();
  UpdaterEnv env;
  ScopedTmpfs disk(env.install_dir(), c.disk);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const std::vector<std::string> fetched = c.publish(env);
  const TreeSnapshot before = env.installation();
  const TreeSnapshot backup_before = env.backup();

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = env.run({"update", "--no-launch"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(NamesTheMissingRoom(r.err, c.version));
    for (const std::string& path : fetched) EXPECT_TRUE(env.requests_for(path).empty()) << path;
    EXPECT_TRUE(SameTree(before, env.installation()));
    EXPECT_TRUE(SameTree(backup_before, env.backup()));
    EXPECT_EQ(env.state().status, UpdateStatus::Downloading);
    EXPECT_FALSE(fs::exists(env.install_dir() / kApplyMarkerName));
  }
  ASSERT_EQ(env.run({"launch"}).exit_code, 0);
  EXPECT_EQ(env.wait_for_client(), "Duskmere client started 1.0.0\n");

  run_ok({"mount", "-o", "remount,size=16m", env.install_dir().string()});
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(env.installed_version(), c.version);
  EXPECT_TRUE(SameTree(before, env.backup()));
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
}

INSTANTIATE_TEST_SUITE_P(Ways, E2eDiskSpaceTooSmall,
                         ::testing::Values(TooSmall{"unpacking", "3m", "2.0.0", publish_big_unpacking},
                                           TooSmall{"backup_and_package", "4608k", "1.0.1",
                                                    [](UpdaterEnv& env) { return publish_tight_update(env, false); }},
                                           TooSmall{"backup_and_delta", "4608k", "1.0.1",
                                                    [](UpdaterEnv& env) { return publish_tight_update(env, true); }}),
                         CaseName{});

// Room for the backup and the package, which tar unpacks file by file over the installed ones,
// but not for the backup and the delta's new files beside the old ones: once the delta's index
// tells what it writes, the package is taken instead, before the backup is made.
TEST(E2eDiskSpace, ADeltaWithoutRoomBesideTheBackupGivesWayToThePackageBeforeTheBackup) {
  UpdaterEnv env;
  ScopedTmpfs disk(env.install_dir(), "5632k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const std::vector<std::string> fetched = publish_tight_update(env, true);
  const TreeSnapshot before = env.installation();

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(
      r.out, "WARN Delta update not usable, downloading the full package: Not enough room to install 1.0.1: "));
  EXPECT_EQ(r.out.find("Putting the installation back"), std::string::npos) << r.out;
  for (const std::string& path : fetched) EXPECT_EQ(env.requests_for(path).size(), 1u) << path;
  EXPECT_EQ(env.installed_version(), "1.0.1");
  EXPECT_TRUE(SameTree(before, env.backup()));
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
}

// The package was downloaded and checked, then another program filled the disk while it was
// unpacked. The package stays, trusted by the next runs: none of them fetches it again.
TEST(E2eDiskSpace, APackageDownloadedBeforeTheDiskFilledIsNeverFetchedAgain) {
  UpdaterEnv env;
  ScopedTmpfs disk(env.install_dir(), "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const BuiltRelease& release = built_release("1.0.0", 0, kMiB);
  env.serve(env.stage(release));
  const fs::path filler = env.install_dir() / "other-program.bin";

  RunResult filled = env.run({"update", "--no-launch"}, env_with_filling_tar(env, filler));
  ASSERT_EQ(filled.exit_code, 1) << filled.out << filled.err;
  EXPECT_TRUE(Contains(filled.err, "Not enough disk space"));
  ASSERT_EQ(env.requests_for(package_path("1.0.0")).size(), 1u);

  RunResult still_full = env.run({"update", "--no-launch"});
  EXPECT_EQ(still_full.exit_code, 1) << still_full.out << still_full.err;
  EXPECT_EQ(env.requests_for(package_path("1.0.0")).size(), 1u);

  fs::remove(filler);
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Existing file verified, skipping download"));
  EXPECT_EQ(env.requests_for(package_path("1.0.0")).size(), 1u);
  EXPECT_EQ(env.installed_version(), "1.0.0");
  EXPECT_TRUE(SameTree(unpacked_over({}, release), env.unpacked()));
}

}  // namespace
}  // namespace dm::test
