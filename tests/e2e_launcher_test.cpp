// What the launcher owes the game client and players, through the built updater: the client's
// confirmation that a release starts, the JSON it reads at start, no rollback to a backup without a
// client, and no second install of a release that was rolled back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/layout.hpp"
#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Installs `version` from the host with update --no-launch; the state is then pending.
void update_to(UpdaterEnv& env, std::string_view version, const std::vector<std::string>& extra = {}) {
  env.publish(version);
  std::vector<std::string> args = {"update", "--no-launch"};
  args.insert(args.end(), extra.begin(), extra.end());
  RunResult r = env.run(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(env.installed_version(), version);
}

// A counted start that starts no client (so the marker shows only the client's real starts).
RunResult counted_start(const UpdaterEnv& env) { return env.run({"-q", "cleanup"}); }

// Three counted starts within the window: the third rolls back (or fails, without a backup).
RunResult crash_loop(const UpdaterEnv& env) {
  for (int start = 0; start < 2; ++start) EXPECT_EQ(counted_start(env).exit_code, 0);
  return env.run({"cleanup"});
}

TEST(E2eConfirm, EndsThePendingUpdateAndIsNotCountedAsAStart) {
  UpdaterEnv env;
  update_to(env, "1.0.0");
  // Two starts counted already: were confirm counted, it would be the third and roll back.
  for (int start = 0; start < 2; ++start) ASSERT_EQ(counted_start(env).exit_code, 0);

  RunResult r = env.run({"-q", "--json", "confirm"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json out = json_alone(r);
  EXPECT_EQ(out["confirmed"], true);
  EXPECT_EQ(out["status"], "success");
  EXPECT_EQ(out["version"], "1.0.0");
  const UpdateState state = env.state();
  EXPECT_EQ(state.status, UpdateStatus::Success);
  EXPECT_EQ(state.startup_attempts, 0u);
  EXPECT_FALSE(state.first_startup_in_window.has_value());
  EXPECT_EQ(env.installed_version(), "1.0.0");

  // Later starts are no longer counted: no rollback however many.
  for (int start = 0; start < 3; ++start) ASSERT_EQ(counted_start(env).exit_code, 0);
  EXPECT_EQ(env.state().status, UpdateStatus::Success);
}

struct NothingToConfirm {
  const char* name;
  std::string state_json;
  const char* says;
};

class E2eConfirmNothing : public ::testing::TestWithParam<NothingToConfirm> {};

// The client calls confirm at every start: when there is nothing to confirm it says why, exits 0
// and leaves the state file as it was.
TEST_P(E2eConfirmNothing, SaysWhyAndChangesNothing) {
  UpdaterEnv env;
  write_client_tree(env.install_dir(), "1.0.0");
  write_file(env.install_dir() / kManifestFileName, write_manifest(env.publish("1.0.0")));
  const fs::path state_file = env.install_dir() / kStateFileName;
  write_file(state_file, GetParam().state_json);

  RunResult text = env.run({"-q", "confirm"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, GetParam().says));
  RunResult json = env.run({"-q", "--json", "confirm"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json_alone(json)["confirmed"], false);
  EXPECT_EQ(read_file(state_file), GetParam().state_json);
}

INSTANTIATE_TEST_SUITE_P(
    States, E2eConfirmNothing,
    ::testing::Values(NothingToConfirm{"Success", R"({"status": "success"})",
                                       "Nothing to confirm: no update is pending (status: success)"},
                      NothingToConfirm{"RolledBack", R"({"status": "rolled_back", "new_version": "1.0.1"})",
                                       "no update is pending (status: rolled_back)"},
                      // The local copy still names the release before: the pending one was not fully installed.
                      NothingToConfirm{"OtherRelease", pending_state_json(1, now()),
                                       "Nothing to confirm: the installed release 1.0.0 is not the pending 2.0.0"}),
    CaseName());

TEST(E2eGameClient, CheckGivesJsonAloneAndAnErrorOnlyOnStandardError) {
  UpdaterEnv env;
  update_to(env, "1.0.0");
  env.publish("1.0.1");
  RunResult available = env.run({"-q", "--json", "check"});
  EXPECT_EQ(available.exit_code, 0) << available.err;
  EXPECT_EQ(json_alone(available)["update_available"], true);
  EXPECT_EQ(available.err, "");

  env.host().stop();  // the host is down
  RunResult down = env.run({"-q", "--json", "check"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("Error: Failed to fetch remote manifest")) << down.err;
}

// Whether a client starts within a while after the updater ended (it is started detached).
bool client_starts(const UpdaterEnv& env) {
  return wait_until([&] { return fs::exists(env.marker()); }, std::chrono::milliseconds(500));
}

struct HostDown {
  const char* name;
  bool installed;     // 1.0.0 installed and confirmed before the host goes down
  const char* state;  // the state file then, when set
  std::vector<std::string> args;
  bool starts;  // the installed client starts, exit 0
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const HostDown& c, std::ostream* os) { *os << c.name; }

class E2eHostDown : public ::testing::TestWithParam<HostDown> {};

// What a launcher script or a shortcut runs gives the player the installed game when the update
// failed before it changed anything, as the window's "Play" does; the error is still reported.
TEST_P(E2eHostDown, StartsTheInstalledClientOnlyWhenTheUpdateChangedNothing) {
  const HostDown& c = GetParam();
  UpdaterEnv env;
  if (c.installed) {
    update_to(env, "1.0.0");
    ASSERT_EQ(env.run({"-q", "confirm"}).exit_code, 0);
  }
  if (c.state != nullptr) write_file(env.install_dir() / kStateFileName, c.state);
  env.host().stop();

  RunResult r = env.run(c.args);
  EXPECT_TRUE(r.err.starts_with("Error: Failed to fetch remote manifest")) << r.err;
  if (c.starts) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "ERROR Update failed: Failed to fetch remote manifest: "));
    EXPECT_TRUE(Contains(r.out, "WARN Starting the installed client: the failed update changed nothing in " +
                                    env.install_dir().string()));
    EXPECT_EQ(env.wait_for_client(), "Duskmere client started 1.0.0\n");
  } else {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Launching"), std::string::npos) << r.out;
    EXPECT_FALSE(client_starts(env));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, E2eHostDown,
    ::testing::Values(
        HostDown{"DefaultRun", true, nullptr, {"--cli"}, true},
        HostDown{"DefaultRunQuiet", true, nullptr, {"-q", "--cli"}, true},
        HostDown{"Update", true, nullptr, {"update"}, true},
        HostDown{"UpdateNoLaunch", true, nullptr, {"update", "--no-launch"}, false},
        HostDown{"NothingInstalled", false, nullptr, {"--cli"}, false},
        // The installation may be a mix of two releases: only an update mends it.
        HostDown{"ApplyUnfinished", true, R"({"status": "applying", "new_version": "1.0.1"})", {"--cli"}, false}),
    CaseName());

// An update that failed after it began to change the installation leaves nothing to start safely.
TEST(E2eUpdateFailed, AfterTheApplyStartsNoClient) {
  UpdaterEnv env;
  update_to(env, "1.0.0");
  ASSERT_EQ(env.run({"-q", "confirm"}).exit_code, 0);
  Manifest manifest = env.stage(built_release("1.0.1"));
  env.add_asset(manifest, "assets of 1.0.1");
  env.serve(manifest);
  fs::remove(env.host_root() / "assets.dmpak");  // fetched only once the release is unpacked

  RunResult r = env.run({"--cli"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.out.find("Launching"), std::string::npos) << r.out;
  EXPECT_FALSE(client_starts(env));
  EXPECT_EQ(env.installed_version(), "1.0.1");
  EXPECT_EQ(env.backup_version(), "1.0.0");
}

TEST(E2eCrashLoop, AFirstInstallIsNeverRolledBackToItsEmptyBackup) {
  UpdaterEnv env;
  update_to(env, "1.0.0");  // into an empty directory: the backup holds nothing
  RunResult third = crash_loop(env);
  EXPECT_EQ(third.exit_code, 1);
  EXPECT_EQ(third.err,
            "Error: No backup available for rollback\n\nCaused by:\n"
            "    the backup holds no client: it was made before the first installation\n");
  EXPECT_EQ(env.installed_version(), "1.0.0");
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
  RunResult rollback = env.run({"rollback"});
  EXPECT_EQ(rollback.exit_code, 1);
  EXPECT_EQ(env.installed_version(), "1.0.0");
}

// An update killed right after its apply (pending, the local copies still those of 1.0.0, its
// package still staged), then runs that fail before applying it (the file list is gone from the
// host): each counts as a start, and the third rolls back. The release the tree held is the one
// rolled back from, so it is held back, and the next update drops its download.
TEST(E2eCrashLoop, RollingBackAnApplyWhoseRunWasCutShortHoldsItsReleaseAndDropsItsDownload) {
  UpdaterEnv env;
  update_to(env, "1.0.0");
  ASSERT_EQ(env.run({"-q", "confirm"}).exit_code, 0);
  const Manifest manifest = env.publish("1.0.1");
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  for (std::string_view copy : {kManifestFileName, kFileListCopyName})
    fs::copy_file(env.install_dir() / kBackupDirName / copy, env.install_dir() / copy,
                  fs::copy_options::overwrite_existing);
  ASSERT_TRUE(manifest.file_list);
  const fs::path list = env.host_root() / manifest.file_list->url;
  fs::rename(list, env.home() / "list");

  const fs::path staged = env.install_dir() / kStagingDirName / tools::default_package_url("1.0.1");
  fs::create_directories(staged.parent_path());
  fs::copy_file(env.host_root() / tools::default_package_url("1.0.1"), staged);
  for (int start = 0; start < 2; ++start) {
    RunResult failed = env.run({"update", "--no-launch"});
    ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    ASSERT_TRUE(fs::exists(staged));
  }
  RunResult third = env.run({"update", "--no-launch"});
  ASSERT_EQ(third.exit_code, 0) << third.out << third.err;
  ASSERT_TRUE(Contains(third.out, "Crash loop detected!"));
  EXPECT_EQ(env.installed_version(), "1.0.0");
  EXPECT_EQ(env.state().rolled_back_from, "1.0.1");

  fs::rename(env.home() / "list", list);
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO Not installing 1.0.1 again"));
  EXPECT_EQ(env.installed_version(), "1.0.0");
  EXPECT_FALSE(fs::exists(env.install_dir() / kStagingDirName));
}

// A release rolled back after a crash loop, still published.
class E2eRolledBack : public ::testing::Test {
 protected:
  void SetUp() override {
    update_to(env_, "1.0.0");
    ASSERT_EQ(env_.run({"-q", "confirm"}).exit_code, 0);
    update_to(env_, "1.0.2");
    RunResult third = crash_loop(env_);
    ASSERT_TRUE(Contains(third.out, "Crash loop detected!")) << third.out << third.err;
    ASSERT_EQ(env_.installed_version(), "1.0.0");
    ASSERT_EQ(env_.state().status, UpdateStatus::RolledBack);
  }

  std::size_t package_requests(std::string_view version) const {
    return env_.requests_for(fmt::format("/duskmere-{}-macos-universal.tar.zst", version)).size();
  }

  UpdaterEnv env_;
};

TEST_F(E2eRolledBack, IsNotInstalledAgainAndCheckSaysWhy) {
  const std::size_t fetched = package_requests("1.0.2");
  RunResult r = env_.run({"update"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO Not installing 1.0.2 again: this installation was rolled back from this release"));
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.0\n");  // the player still plays
  EXPECT_EQ(package_requests("1.0.2"), fetched);
  EXPECT_EQ(env_.installed_version(), "1.0.0");
  EXPECT_EQ(env_.state().status, UpdateStatus::RolledBack);

  RunResult check = env_.run({"-q", "--json", "check"});
  EXPECT_EQ(check.exit_code, 1);
  const nlohmann::json out = json_alone(check);
  EXPECT_EQ(out["update_available"], false);
  EXPECT_EQ(out["latest_version"], "1.0.2");
  EXPECT_EQ(out["held_back"]["reason"], "rolled_back");

  RunResult forced = env_.run({"update", "--no-launch", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.out << forced.err;
  EXPECT_EQ(env_.installed_version(), "1.0.2");
  EXPECT_EQ(env_.state().status, UpdateStatus::Pending);
}

// A rollback after an update that never got installed (its download failed) took the installation
// away from the release before, not from the one that was being fetched: that one still installs.
TEST(E2eRollback, AfterAFailedDownloadTheReleaseBeingFetchedIsNotHeldBack) {
  UpdaterEnv env;
  update_to(env, "1.0.0");
  ASSERT_EQ(env.run({"-q", "confirm"}).exit_code, 0);
  update_to(env, "1.0.1");
  ASSERT_EQ(env.run({"-q", "confirm"}).exit_code, 0);
  env.publish("1.0.2");
  const fs::path package = env.host_root() / "duskmere-1.0.2-macos-universal.tar.zst";
  fs::rename(package, env.home() / "package");
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 1);
  ASSERT_EQ(env.run({"rollback"}).exit_code, 0);
  EXPECT_EQ(env.installed_version(), "1.0.0");
  EXPECT_EQ(env.state().rolled_back_from, "1.0.1");

  fs::rename(env.home() / "package", package);
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Not installing"), std::string::npos) << r.out;
  EXPECT_EQ(env.installed_version(), "1.0.2");
}

TEST_F(E2eRolledBack, AnotherPublishedReleaseUpdatesAsUsual) {
  update_to(env_, "1.0.3");
  EXPECT_EQ(env_.state().new_version, "1.0.3");
  EXPECT_EQ(env_.backup_version(), "1.0.0");
}

}  // namespace
}  // namespace dm::test
