// The update and check flows of the built updater, run as a user and the game client would,
// against a local update host.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "delta_builder.hpp"
#include "download/download.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "publish.hpp"
#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// The client confirms a good start by leaving the pending state; tests that run the updater
// several times do the same so that the crash-loop counting stays out of the way.
void mark_started(const UpdaterEnv& env) { write_file(env.install_dir() / kStateFileName, R"({"status": "success"})"); }

// Runs a real update, so the installation, local manifest and backup state are the updater's own
// work. A failed ASSERT returns from this helper alone, and the calling test continues with the
// failure recorded.
void install(UpdaterEnv& env, std::string_view version) {
  env.publish(version);
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  mark_started(env);
}

// The package's path as the host sees it in a request, with the leading slash. It serves both to
// look up requests and to choose the response to cut off.
std::string package_path(std::string_view version) { return "/" + tools::default_package_url(version); }

TEST(E2eUpdate, FirstInstallFromNothingInstallsRecordsAndStartsTheClient) {
  UpdaterEnv env;
  Manifest manifest = env.stage(built_release("1.0.0"));
  env.add_asset(manifest, "assets of 1.0.0");
  env.serve(manifest);

  RunResult r = env.run({"--cli"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO Installing 1.0.0: no installed release in " + env.install_dir().string() + "\n"));
  EXPECT_EQ(r.out.find("Re-downloading"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("forcing re-download"), std::string::npos) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nDownloading: 100%\n"));
  EXPECT_TRUE(Contains(r.out, "\nDownloading assets: 100%\n"));
  EXPECT_TRUE(Contains(r.out, "Saved remote manifest (version: 1.0.0, channel: dev)"));

  const UpdateState state = env.state();
  EXPECT_EQ(state.status, UpdateStatus::Pending);
  EXPECT_EQ(state.startup_attempts, 0u);
  EXPECT_EQ(state.new_version, "1.0.0");
  EXPECT_EQ(state.old_version, "0.0.0");
  EXPECT_TRUE(state.applied_at.has_value());
  EXPECT_FALSE(fs::exists(env.install_dir() / kStagingDirName));
  EXPECT_EQ(read_file(env.install_dir() / kManifestFileName), write_manifest(manifest));
  EXPECT_EQ(read_file(env.install_dir() / kAssetBundleName), "assets of 1.0.0");
  EXPECT_EQ(env.installed_version(), "1.0.0");
  EXPECT_TRUE(SameTree(unpacked_over({}, built_release("1.0.0")), env.unpacked()));
  EXPECT_EQ(env.wait_for_client(), "Duskmere client started 1.0.0\n");
}

TEST(E2eUpdate, UpToDateChangesNothingChecksNoAssetsAndStillLaunches) {
  UpdaterEnv env;
  Manifest manifest = env.stage(built_release("1.0.0"));
  env.add_asset(manifest, "assets");
  env.serve(manifest);
  // This first run accounts for the one bundle request expected further down.
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  mark_started(env);
  fs::remove(env.install_dir() / kAssetBundleName);  // a missing bundle must go unnoticed
  const std::string state_before = read_file(env.install_dir() / kStateFileName);
  // Taken after the bundle is removed, so that a bundle fetched again would show up as a
  // difference.
  const TreeSnapshot before = env.installation();
  // The requests of the first install are counted beforehand, so the later comparison shows
  // whether the second run added one.
  const std::size_t package_requests = env.requests_for(package_path("1.0.0")).size();

  // No --no-launch here: the client must start even though there is nothing to update.
  RunResult r = env.run({"update"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Already up to date: 1.0.0"));
  EXPECT_EQ(read_file(env.install_dir() / kStateFileName), state_before);
  EXPECT_EQ(env.requests_for(package_path("1.0.0")).size(), package_requests);
  EXPECT_EQ(env.requests_for("/assets.dmpak").size(), 1u);
  EXPECT_FALSE(fs::exists(env.install_dir() / kAssetBundleName));
  EXPECT_TRUE(SameTree(before, env.installation()));
  EXPECT_EQ(env.wait_for_client(), "Duskmere client started 1.0.0\n");
}

struct VersionChange {
  std::string installed, published;
};
// Names the case in test output instead of dumping its bytes.
void PrintTo(const VersionChange& c, std::ostream* os) { *os << c.installed << " -> " << c.published; }

class E2eVersionChange : public ::testing::TestWithParam<VersionChange> {};

// Versions are compared for equality only: a lower published version is installed too.
TEST_P(E2eVersionChange, InstallsThePublishedVersionAndBacksUpTheOldOne) {
  const VersionChange& c = GetParam();
  UpdaterEnv env;
  install(env, c.installed);
  env.publish(c.published);
  // Taken while the old release is still in place. It serves twice: as the starting point for the
  // expected new tree and as the expected content of the backup.
  const TreeSnapshot before = env.installation();

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Updating: " + c.installed + " -> " + c.published));
  EXPECT_EQ(env.installed_version(), c.published);
  EXPECT_EQ(env.backup_version(), c.installed);
  // What only the old release had goes; read-only directories and files are replaced with their modes.
  EXPECT_TRUE(SameTree(updated_from(before, built_release(c.installed), built_release(c.published)), env.unpacked()));
  // Each built release carries a file named after its own version, so one left over from the old
  // release is easy to spot.
  EXPECT_FALSE(fs::exists(env.install_dir() / ("only-" + c.installed + ".txt")));
  EXPECT_TRUE(SameTree(before, env.backup()));
  // The state file must stay out of the backup, which holds the old release and not the progress
  // of an update.
  EXPECT_FALSE(fs::exists(env.install_dir() / ".backup" / kStateFileName));
  const UpdateState state = env.state();
  // install() had set the state to success, so this shows that the new update made it pending
  // again.
  EXPECT_EQ(state.status, UpdateStatus::Pending);
  EXPECT_EQ(state.old_version, c.installed);
  EXPECT_EQ(state.new_version, c.published);
}

INSTANTIATE_TEST_SUITE_P(Versions, E2eVersionChange,
                         ::testing::Values(VersionChange{"1.0.0", "2.0.0"}, VersionChange{"2.0.0", "1.0.0"}));

TEST(E2eUpdate, LocalManifestOfAnotherToolTypeForcesADownloadOfTheSameVersion) {
  UpdaterEnv env;
  install(env, "1.0.0");
  Manifest editor = env.stage(built_release("1.0.0"));
  // Version and everything else stay those of 1.0.0; the package name alone marks the manifest as
  // another tool's. It is written over the local manifest and not served.
  editor.files[0].url = "dmeditor-1.0.0-macos-universal.tar.zst";
  write_file(env.install_dir() / kManifestFileName, write_manifest(editor));

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(
      r.out, "Local manifest version 1.0.0 has wrong tool type packages (expected player), forcing re-download"));
  EXPECT_TRUE(Contains(r.out, "Re-downloading: version 1.0.0 same but local manifest has wrong tool type packages"));
  // One request comes from install() and the other from the forced download.
  EXPECT_EQ(env.requests_for(package_path("1.0.0")).size(), 2u);
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
}

// on_disk and published set up the case, and the remaining fields say what must follow. after is
// checked in legacy mode as well, where an old bundle has to survive with no fetch.
struct AssetCase {
  std::string name;
  std::optional<std::string> on_disk;  // assets.dmpak before the update
  bool published;                      // the manifest names a standalone bundle
  std::string log;
  std::size_t fetches;
  std::string after;
};
// Names the case in test output instead of dumping its bytes.
void PrintTo(const AssetCase& c, std::ostream* os) { *os << c.name; }

class E2eAssets : public ::testing::TestWithParam<AssetCase> {};

TEST_P(E2eAssets, KeepsTheBundleInStepWithTheManifest) {
  const AssetCase& c = GetParam();
  UpdaterEnv env;
  // The bundle is in place before the first install, so unpacking the package must not disturb it
  // either.
  if (c.on_disk) write_file(env.install_dir() / kAssetBundleName, *c.on_disk);
  Manifest manifest = env.stage(built_release("1.0.0"));
  if (c.published) env.add_asset(manifest, "current assets");
  env.serve(manifest);

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, c.log));
  // The count separates a bundle that was kept from one fetched again with the same content, which
  // the file comparison below could not do.
  EXPECT_EQ(env.requests_for("/assets.dmpak").size(), c.fetches);
  EXPECT_EQ(read_file(env.install_dir() / kAssetBundleName), c.after);
}

// The rows cover a matching, a missing and a differing bundle, and a manifest that names none. A
// hash decides, so "stale assets" on disk against "current assets" in the manifest costs one
// fetch.
INSTANTIATE_TEST_SUITE_P(
    Bundles, E2eAssets,
    ::testing::Values(AssetCase{"Matching", "current assets", true, "assets.dmpak already up to date (hash matches)", 0,
                                "current assets"},
                      AssetCase{"Missing", std::nullopt, true, "assets.dmpak not found, downloading", 1,
                                "current assets"},
                      AssetCase{"Mismatched", "stale assets", true, "assets.dmpak hash mismatch, re-downloading", 1,
                                "current assets"},
                      AssetCase{"Legacy", "stale assets", false,
                                "No standalone asset bundle in manifest (legacy bundled mode)", 0, "stale assets"}),
    CaseName());

// How the next release brings the bundle: the same bundle, another one whole, or a patch.
enum class NextBundle { Same, Whole, Patched };
struct StaleAssetRecordCase {
  std::string name;
  NextBundle next;
  std::string log;
};

void PrintTo(const StaleAssetRecordCase& c, std::ostream* os) { *os << c.name; }

class E2eStaleAssetRecord : public ::testing::TestWithParam<StaleAssetRecordCase> {};

// A run killed right after the bundle's transfer finished leaves its download record ("finished")
// beside the installed bundle. It is no file of the release: `verify` does not list it, the next
// update's backup does not take it, and once the bundle is the release's it is gone.
TEST_P(E2eStaleAssetRecord, IsNeitherReportedNorBackedUpAndGoesWithTheNextUpdate) {
  const StaleAssetRecordCase& c = GetParam();
  UpdaterEnv env;
  const std::string first_bundle(64 * 1024, 'a');
  Manifest first = env.stage(built_release("1.0.0"));
  env.add_asset(first, first_bundle);
  env.serve(first);
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  mark_started(env);
  const fs::path bundle = env.install_dir() / kAssetBundleName;
  const fs::path record = env.install_dir() / kAssetBundleMetaName;
  ASSERT_EQ(download_meta_path(bundle), record);
  ASSERT_TRUE(write_download_meta(record, {*first.asset_sha256, first_bundle.size(), *first.asset_sha256}));

  RunResult verify = env.run({"verify"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out.find(kAssetBundleMetaName), std::string::npos) << verify.out;

  std::string next_bundle = first_bundle;
  if (c.next != NextBundle::Same) next_bundle.replace(1000, 5, "patch");
  Manifest second = env.stage(built_release("1.0.1"));
  env.add_asset(second, next_bundle);
  if (c.next == NextBundle::Patched) {
    const TempDir trees;
    write_file(trees.path() / "old" / kAssetBundleName, first_bundle);
    write_file(trees.path() / "new" / kAssetBundleName, next_bundle);
    const fs::path delta = env.host_root() / "deltas" / "assets.dmdelta";
    ASSERT_TRUE(tools::build_delta(trees.path() / "old", trees.path() / "new", delta));
    const auto digest = tools::digest_file(delta);
    ASSERT_TRUE(digest);
    second.asset_deltas = {DeltaInfo{*first.asset_sha256, "deltas/assets.dmdelta", digest->sha256, digest->size}};
  }
  env.serve(second);

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, c.log));
  EXPECT_EQ(read_file(bundle), next_bundle);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(env.install_dir() / kBackupDirName / kAssetBundleMetaName));
  EXPECT_TRUE(fs::exists(env.install_dir() / kBackupDirName / kAssetBundleName));
}

INSTANTIATE_TEST_SUITE_P(
    Records, E2eStaleAssetRecord,
    ::testing::Values(StaleAssetRecordCase{"SameBundle", NextBundle::Same,
                                           "assets.dmpak already up to date (hash matches)"},
                      StaleAssetRecordCase{"WholeBundle", NextBundle::Whole, "Asset bundle downloaded and verified"},
                      StaleAssetRecordCase{"PatchedBundle", NextBundle::Patched, "INFO Delta update of assets.dmpak"}),
    CaseName());

TEST(E2eUpdate, CutOffDownloadIsResumedByTheNextRunWithRange) {
  UpdaterEnv env;
  env.publish("1.0.0");
  const BuiltRelease& release = built_release("1.0.0");
  // Integer division rounds down: a package of 1001 bytes is cut after 500, leaving bytes 0 to 499
  // on disk.
  const std::uint64_t half = release.digest.size / 2;
  env.host().cut_after(package_path("1.0.0"), half);

  RunResult first = env.run({"update", "--no-launch"});
  ASSERT_EQ(first.exit_code, 1) << first.out << first.err;
  const fs::path partial = env.install_dir() / kStagingDirName / tools::default_package_url("1.0.0");
  // The partial file must outlive the failed run in staging, since its size tells the next run
  // where to go on.
  EXPECT_EQ(fs::file_size(partial), half);
  // The unfinished download stays recorded in the state, and the next run has to accept that state
  // and carry on.
  EXPECT_EQ(env.state().status, UpdateStatus::Downloading);

  RunResult second = env.run({"update", "--no-launch"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(Contains(second.out, "Resuming download from byte " + std::to_string(half)));
  const auto requests = env.requests_for(package_path("1.0.0"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "");
  // Offsets count from zero, so the number of bytes already held is also the offset of the first
  // one missing: 500 bytes on disk ask for "bytes=500-". The open end requests the rest.
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(env.installed_version(), "1.0.0");
}

TEST(E2eUpdate, WrongDigestIsRefusedBeforeAnythingIsInstalled) {
  UpdaterEnv env;
  Manifest manifest = env.stage(built_release("1.0.0"));
  // The digest has the right form but belongs to no package here, so the download completes and
  // the check after it fails.
  manifest.files[0].sha256 = std::string(64, 'a');
  env.serve(manifest);

  RunResult r = env.run({"update", "--no-launch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      Contains(r.err, "Error: Package SHA-256 verification failed\n\nCaused by:\n    SHA-256 mismatch: expected " +
                          std::string(64, 'a') + ", got " + built_release("1.0.0").digest.sha256));
  // The state was already written when the download began, and a failed check does not move it on.
  EXPECT_EQ(env.state().status, UpdateStatus::Downloading);
  // Unpacking comes after the digest check, so not even the app bundle's directory may exist.
  EXPECT_FALSE(fs::exists(env.install_dir() / kAppBundleName));
}

TEST(E2eUpdate, MissingManifestPrintsTheWholeErrorChain) {
  UpdaterEnv env;
  // Nothing has been published, so the host has no manifest to give and answers 404.
  RunResult r = env.run({"update", "--no-launch"});
  EXPECT_EQ(r.exit_code, 1);
  // With more than one cause the chain is numbered from 0, while a single cause, as in the digest
  // test above, is printed without a number. The text of the last cause is left open except for
  // the status code.
  EXPECT_EQ(r.err.rfind("Error: Failed to fetch remote manifest\n\nCaused by:\n    0: HTTP request failed\n    1: ", 0),
            0u)
      << r.err;
  EXPECT_TRUE(Contains(r.err, "404"));
  // Fetching the manifest comes before the state is first written, so this failure leaves no state
  // file, unlike a failed package check.
  EXPECT_FALSE(fs::exists(env.install_dir() / kStateFileName));
}

// The exit status carries the answer: 0 when an update is available and 1 when the installation is
// up to date. A status of 1 is therefore not an error here.
struct CheckCase {
  std::string name;
  bool installed;
  bool json;
  int exit_code;
  std::string expected;  // standard output (json) or a log line (text)
};
// Names the case in test output instead of dumping its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class E2eCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(E2eCheck, AnswersWithExitStatusAndOutput) {
  const CheckCase& c = GetParam();
  UpdaterEnv env;
  // install() publishes 1.0.0 as well, but the rows without an installation still need it on the
  // host, hence the publish that follows for all rows.
  if (c.installed) install(env, "1.0.0");
  env.publish("1.0.0");
  const std::string state_before = read_file(env.install_dir() / kStateFileName);

  // The json rows add --quiet to keep log lines away, because their standard output is compared as
  // a whole.
  RunResult r = c.json ? env.run({"--quiet", "--json", "check"}) : env.run({"check"});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  if (c.json) {
    // The package's size depends on who built it (owner names in the tar headers).
    std::string expected = c.expected;
    // The placeholder is 12 characters long, which is the count replaced. The up-to-date answer
    // has no download size, so finding no placeholder is normal.
    if (const auto at = expected.find("PACKAGE_SIZE"); at != std::string::npos)
      expected.replace(at, 12, std::to_string(built_release("1.0.0").digest.size));
    EXPECT_EQ(r.out, expected);
  } else {
    EXPECT_TRUE(Contains(r.out, c.expected));
  }
  // check only reports, so the state file must read the same after it as before.
  EXPECT_EQ(read_file(env.install_dir() / kStateFileName), state_before);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, E2eCheck,
    ::testing::Values(CheckCase{"JsonAvailable", false, true, 0,
                                "{\n  \"channel\": \"dev\",\n  \"current_version\": \"0.0.0\",\n  \"latest_version\": "
                                "\"1.0.0\",\n  \"update_available\": true,\n  \"download_bytes\": "
                                "PACKAGE_SIZE\n}\n"},
                      CheckCase{"JsonUpToDate", true, true, 1,
                                "{\n  \"channel\": \"dev\",\n  \"current_version\": \"1.0.0\",\n  \"latest_version\": "
                                "\"1.0.0\",\n  \"update_available\": false\n}\n"},
                      CheckCase{"TextAvailable", false, false, 0, "Update available: 0.0.0 -> 1.0.0"},
                      CheckCase{"TextUpToDate", true, false, 1, "Already up to date: 1.0.0"}),
    CaseName());

// After an update the client's `check` before its menu and a support screen's `status` are no
// starts of the client: only the runs that start it count, and the third of them rolls back. The
// next update installs over that rollback and leaves no error of it behind.
TEST(E2eUpdate, OnlyStartsOfTheClientCountAndTheNextUpdateClearsTheRollbackError) {
  UpdaterEnv env;
  install(env, "1.0.0");
  env.publish("1.0.1");
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);

  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    RunResult status = env.run({"-q", "--json", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    const nlohmann::json state = json_alone(status);
    EXPECT_EQ(state.value("status", ""), "pending");
    EXPECT_EQ(state.value("startup_attempts", -1), 0);
    RunResult check = env.run({"-q", "--json", "check"});
    EXPECT_EQ(check.exit_code, 1) << check.err;
    EXPECT_EQ(json_alone(check).value("current_version", ""), "1.0.1");
  }
  EXPECT_EQ(env.installed_version(), "1.0.1");
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);

  // What a launcher runs: the first two start the client, the third finds a crash loop.
  for (int start = 0; start < 2; ++start) {
    RunResult r = env.run({"--cli"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Already up to date: 1.0.1"));
  }
  EXPECT_TRUE(Contains(env.wait_for_client(), "Duskmere client started 1.0.1\n"));
  RunResult third = env.run({"--cli"});
  ASSERT_EQ(third.exit_code, 0) << third.out << third.err;
  EXPECT_TRUE(Contains(third.out, "Crash loop detected! Rolling back to previous version..."));
  EXPECT_EQ(env.installed_version(), "1.0.0");
  UpdateState state = env.state();
  EXPECT_EQ(state.status, UpdateStatus::RolledBack);
  EXPECT_EQ(state.error, "Rollback performed due to crash loop or manual request");

  env.publish("1.0.2");
  RunResult next = env.run({"update", "--no-launch"});
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(env.installed_version(), "1.0.2");
  state = env.state();
  EXPECT_EQ(state.status, UpdateStatus::Pending);
  EXPECT_EQ(state.new_version, "1.0.2");
  EXPECT_FALSE(state.error.has_value()) << *state.error;
  EXPECT_FALSE(json_alone(env.run({"-q", "--json", "status"})).contains("error"));
}

class E2eRefusedUrl : public ::testing::TestWithParam<std::string> {};

// The url names the file inside .staging, so one that could leave it is refused before any fetch.
TEST_P(E2eRefusedUrl, IsRefusedBeforeAnythingIsFetched) {
  UpdaterEnv env;
  Manifest manifest = env.stage(built_release("1.0.0"));
  manifest.files[0].url = GetParam();
  env.serve(manifest);

  RunResult r = env.run({"update", "--no-launch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "Refusing package url with an absolute path or '..' component: " + GetParam()));
  // The manifest is the one thing that may be requested: the url has to be judged before it is
  // used for a download.
  for (const tools::HostRequest& request : env.host().requests()) EXPECT_EQ(request.path, "/manifest.json");
  // This is where the climbing urls would land: from .staging, both "../escape.tar.zst" and
  // "packages/../../escape.tar.zst" lead to escape.tar.zst in the installation directory.
  EXPECT_FALSE(fs::exists(env.install_dir() / "escape.tar.zst"));
  EXPECT_FALSE(fs::exists(env.install_dir() / kAppBundleName));
}

// "packages/" neither starts with a slash nor climbs, but it names a folder and no file, and is
// refused with the same message.
INSTANTIATE_TEST_SUITE_P(Urls, E2eRefusedUrl,
                         ::testing::Values("../escape.tar.zst", "packages/../../escape.tar.zst", "/tmp/escape.tar.zst",
                                           "packages/", ""));

// --quiet lowers the log level only; --json silences the progress lines.
TEST(E2eUpdate, QuietKeepsProgressLinesAndJsonDropsThem) {
  UpdaterEnv env;
  Manifest manifest = env.stage(built_release("1.0.0"));
  env.add_asset(manifest, "assets");
  env.serve(manifest);
  RunResult quiet = env.run({"--quiet", "update", "--no-launch"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_TRUE(Contains(quiet.out, "Downloading: 100%\nDownloading assets: 100%\n"));
  EXPECT_EQ(quiet.out.find("INFO"), std::string::npos) << quiet.out;

  UpdaterEnv json_env;
  json_env.serve(json_env.stage(built_release("1.0.0")));
  RunResult json = json_env.run({"--json", "update", "--no-launch"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out.find("Downloading:"), std::string::npos) << json.out;
  EXPECT_TRUE(Contains(json.out, "Verifying package integrity..."));
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Into a pipe (or a file) every redraw of a progress line would stay: there it is a line of its own
// per whole percent, however many chunks the transfer takes (a 16 MiB package takes 256).
TEST(E2eUpdate, IntoAPipeProgressIsALinePerWholePercentAtMost) {
  UpdaterEnv env;
  env.serve(env.stage(built_release("1.0.0", 16 * 1024 * 1024)));

  RunResult r = env.run({"--cli"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  // The package and the file list are each one transfer under "Downloading".
  EXPECT_LE(occurrences(r.out, "Downloading: "), 2u * 101u) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nDownloading: 0%\nDownloading: 1%\nDownloading: 2%\n"));
  EXPECT_TRUE(Contains(r.out, "\nDownloading: 99%\nDownloading: 100%\n"));
  EXPECT_EQ(env.installed_version(), "1.0.0");
}

TEST(E2eUpdate, PackageUrlWithFoldersIsDownloadedAndInstalled) {
  UpdaterEnv env;
  // The second argument sets the url, so the updater has to create packages/1.0.0 inside staging
  // before it can write the file.
  env.serve(env.stage(built_release("1.0.0"), "packages/1.0.0/duskmere-1.0.0-macos-universal.tar.zst"));

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(env.installed_version(), "1.0.0");
  // The folders made for the url must go together with the rest of staging.
  EXPECT_FALSE(fs::exists(env.install_dir() / kStagingDirName));
}

// A socket left in the installation by a running client.
void make_socket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array. The strict comparison leaves room for the terminating zero
  // that strcpy writes, so a longer path fails the test instead of overrunning the array.
  ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // bind is what creates the socket's file. Closing the descriptor does not remove that file, so
  // it stays behind in the installation, as the test needs.
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(fd);
  ASSERT_EQ(bound, 0) << std::strerror(errno);
}

// What the old release installed and the new one lacks goes, unless the player changed it; files
// the player added stay. A rollback brings the removed file back with the rest of the old release.
TEST(E2eUpdate, WhatTheNewReleaseDropsIsRemovedUnlessThePlayerChangedIt) {
  UpdaterEnv env;
  install(env, "1.0.0");
  write_file(env.install_dir() / "notes.txt", "the player's");
  env.publish("2.0.0");
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(env.install_dir() / "only-1.0.0.txt"));
  // The count is one because notes.txt, which belongs to no release, is neither removed nor
  // counted.
  EXPECT_TRUE(Contains(r.out, "INFO Removed 1 entries of 1.0.0 that 2.0.0 no longer has"));
  EXPECT_EQ(read_file(env.install_dir() / "notes.txt"), "the player's");
  // After the rollback 1.0.0 is the installed release again, which sets up the second half: the
  // same file is dropped once more, this time after an edit.
  ASSERT_EQ(env.run({"rollback"}).exit_code, 0);
  EXPECT_EQ(read_file(env.install_dir() / "only-1.0.0.txt"), "1.0.0");

  // The content now differs from the "1.0.0" that the release installed, and that difference is
  // what makes the updater keep the file.
  write_file(env.install_dir() / "only-1.0.0.txt", "edited by the player");
  env.publish("3.0.0");
  r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(env.install_dir() / "only-1.0.0.txt"), "edited by the player");
  // Keeping the file is reported as a warning that names it, so the player can tell why it is
  // still there.
  EXPECT_TRUE(Contains(r.out, "WARN Keeping only-1.0.0.txt: the new release no longer has it, but it changed"));
}

// Reading a FIFO without a writer blocks forever, so the backup must leave FIFOs (and sockets) out.
TEST(E2eUpdate, FifoAndSocketInTheInstallationAreLeftOutOfTheBackup) {
  UpdaterEnv env;
  install(env, "1.0.0");
  const fs::path app = env.install_dir() / kAppBundleName;
  ASSERT_EQ(mkfifo((app / "client.fifo").c_str(), 0644), 0);
  make_socket(app / "client.sock");
  env.publish("2.0.0");
  // Taken after the FIFO and the socket exist, so both belong to the expected picture of the
  // installation and have to be filtered out for the backup.
  const TreeSnapshot before = env.installation();

  const fs::path log = env.home() / "update.log";
  // The updater runs in the background so that one blocked on the FIFO fails the wait below, with
  // its log shown, instead of stalling the whole test run.
  BackgroundProcess updater(env.command({"update", "--no-launch"}), env.env(), log);
  ASSERT_TRUE(wait_until([&] { return updater.exited(); })) << "update hangs:\n" << read_file(log);
  ASSERT_EQ(updater.exit_code(), 0) << read_file(log);
  EXPECT_EQ(env.installed_version(), "2.0.0");
  EXPECT_TRUE(SameTree(updated_from(before, built_release("1.0.0"), built_release("2.0.0")), env.unpacked()));
  // Apart from the special files the backup must be complete, so leaving out the entire app folder
  // would not pass.
  EXPECT_TRUE(SameTree(without_special_files(before), env.backup()));
}

// Leftover packages in staging must not be unpacked in place of the one just verified.
TEST(E2eUpdate, UnpacksExactlyTheVerifiedPackageDespiteLeftoversInStaging) {
  UpdaterEnv env;
  const fs::path staging = env.install_dir() / kStagingDirName;
  fs::create_directories(staging);
  // Every leftover is a valid package of 2.0.0, under names near both ends of the alphabet.
  // Picking the first or last archive in name order would thus tend to install 2.0.0 and be
  // noticed.
  for (const char* name : {"a.tar.zst", "b.tar.zst", "c.tar.zst", "x.tar.zst", "z.tar.zst"})
    fs::copy_file(built_release("2.0.0").package, staging / name);
  env.publish("1.0.0");

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(env.installed_version(), "1.0.0");
  // The version alone would not reveal a leftover unpacked first and then overwritten; a file that
  // only 2.0.0 has would.
  EXPECT_FALSE(fs::exists(env.install_dir() / "only-2.0.0.txt"));
}

}  // namespace
}  // namespace dm::test
