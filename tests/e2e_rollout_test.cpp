// Phased rollouts through the built updater against a local update host: a release its rollout has
// not reached is not installed (and check --json says why), it is taken once the phase moves past
// the installation's place, a paused rollout holds, --ignore-rollout takes it at once, and the
// installation's identity stays put through updates and rollbacks. Then the publisher's rollout
// changes on a signed output directory, as the signed updater variant sees them, and a halt that
// keeps a bad release from anyone new while those on it keep it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/identity.hpp"
#include "install/install_lock.hpp"
#include "install/layout.hpp"
#include "support/e2e_env.hpp"
#include "update/rollout.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string installation_id(const UpdaterEnv& env) { return read_file(env.install_dir() / kInstallationIdName); }

// An installation of 1.0.0 (confirmed) with 1.0.1 published with `rollout`, `age` ago.
class E2eRollout : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.publish("1.0.0");
    ASSERT_EQ(env_.run({"update", "--no-launch"}).exit_code, 0);
    ASSERT_EQ(env_.run({"-q", "confirm"}).exit_code, 0);
  }

  void publish_next(const Rollout& rollout, hours age) {
    Manifest m = env_.stage(built_release("1.0.1"));
    m.published_at = format_rfc3339(now() - age);
    m.rollout = rollout;
    env_.serve(m);
  }

  std::size_t package_requests() const { return env_.requests_for("/duskmere-1.0.1-macos-universal.tar.zst").size(); }

  UpdaterEnv env_;
};

TEST_F(E2eRollout, HoldsTheReleaseUntilThePhaseReachesThisInstallation) {
  publish_next(Rollout{.phases = {{0, 0}, {72, 100}}, .paused_percent = {}}, hours(1));
  RunResult held = env_.run({"update"});
  ASSERT_EQ(held.exit_code, 0) << held.out << held.err;
  // The identity is made by the first run that needs it, and gives the place the log shows.
  const std::string id = installation_id(env_);
  ASSERT_TRUE(is_installation_id(id)) << id;
  const std::string place = fmt::format("{:.2f}", shown_place(rollout_place(id, "1.0.1")));
  const std::string line = fmt::format(
      "INFO Not installing 1.0.1 yet: it is rolled out to 0% of players and this installation's place is {} "
      "(`update --ignore-rollout` installs it now)",
      place);
  EXPECT_EQ(count_of(held.out, line), 1u) << held.out;
  EXPECT_TRUE(Contains(held.out, "made a new one"));
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.0\n");  // the player plays on
  EXPECT_EQ(env_.installed_version(), "1.0.0");
  EXPECT_EQ(package_requests(), 0u);

  RunResult check = env_.run({"-q", "--json", "check"});
  EXPECT_EQ(check.exit_code, 1) << check.err;
  const nlohmann::json out = json_alone(check);
  EXPECT_EQ(out["update_available"], false);
  EXPECT_EQ(out["latest_version"], "1.0.1");
  EXPECT_FALSE(out.contains("download_bytes"));
  EXPECT_EQ(out["held_back"]["reason"], "rollout");
  EXPECT_EQ(out["held_back"]["percent"], 0);
  EXPECT_EQ(fmt::format("{:.2f}", out["held_back"]["place"].get<double>()), place);
  EXPECT_EQ(out["held_back"]["message"],
            fmt::format("it is rolled out to 0% of players and this installation's place is {}", place));

  RunResult text = env_.run({"check"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(count_of(text.out, line), 1u) << text.out;

  RunResult ignored = env_.run({"-q", "--json", "check", "--ignore-rollout"});
  EXPECT_EQ(ignored.exit_code, 0) << ignored.err;
  const nlohmann::json available = json_alone(ignored);
  EXPECT_EQ(available["update_available"], true);
  EXPECT_FALSE(available.contains("held_back"));
  EXPECT_GT(available["download_bytes"].get<std::uint64_t>(), 0u);

  // Three days on, the last phase takes everyone.
  publish_next(Rollout{.phases = {{0, 0}, {72, 100}}, .paused_percent = {}}, hours(73));
  RunResult taken = env_.run({"update", "--no-launch"});
  ASSERT_EQ(taken.exit_code, 0) << taken.out << taken.err;
  EXPECT_EQ(env_.installed_version(), "1.0.1");
  EXPECT_FALSE(Contains(taken.out, "Not installing"));
  EXPECT_EQ(installation_id(env_), id);
  EXPECT_FALSE(fs::exists(env_.install_dir() / kBackupDirName / kInstallationIdName));

  // A rollback puts the old release back, never another identity.
  ASSERT_EQ(env_.run({"rollback"}).exit_code, 0);
  EXPECT_EQ(env_.installed_version(), "1.0.0");
  EXPECT_EQ(installation_id(env_), id);
}

TEST_F(E2eRollout, APausedRolloutHoldsAndIgnoreRolloutTakesItAtOnce) {
  publish_next(Rollout{.phases = {{0, 100}}, .paused_percent = 0}, hours(100));
  RunResult held = env_.run({"update", "--no-launch"});
  ASSERT_EQ(held.exit_code, 0) << held.out << held.err;
  EXPECT_TRUE(Contains(held.out, "INFO Not installing 1.0.1 yet: it is rolled out to 0% of players"));
  EXPECT_EQ(env_.installed_version(), "1.0.0");

  RunResult taken = env_.run({"update", "--no-launch", "--ignore-rollout"});
  ASSERT_EQ(taken.exit_code, 0) << taken.out << taken.err;
  EXPECT_FALSE(Contains(taken.out, "Not installing"));
  EXPECT_EQ(env_.installed_version(), "1.0.1");
}

// A first installation is never held back: a new player must get the game.
TEST(E2eRolloutFirstInstall, IsNotHeldBack) {
  UpdaterEnv env;
  Manifest m = env.stage(built_release("1.0.0"));
  m.rollout = Rollout{.phases = {{0, 0}}, .paused_percent = 0};
  env.serve(m);
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(env.installed_version(), "1.0.0");
}

// A check that cannot take the lock (an update holds it) saves no identity and says so.
TEST_F(E2eRollout, ACheckWithoutTheLockSavesNoIdentity) {
  publish_next(Rollout{.phases = {{0, 0}}, .paused_percent = {}}, hours(1));
  fs::remove(env_.install_dir() / kInstallationIdName);
  const Result<InstallLock> lock = lock_install_dir(env_.install_dir(), std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);
  RunResult check = env_.run({"check"});
  EXPECT_EQ(check.exit_code, 1) << check.err;
  EXPECT_TRUE(Contains(check.out, "using a new one for this check only (nothing is saved)"));
  EXPECT_TRUE(Contains(check.out, "INFO Not installing 1.0.1 yet"));
  EXPECT_FALSE(fs::exists(env_.install_dir() / kInstallationIdName));
}

// 1.0.0 and then 1.0.1 installed and started (the backup holds 1.0.0), and 1.0.2 published with a
// rollout that has reached nobody.
class E2eRolloutUnfinished : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* version : {"1.0.0", "1.0.1"}) {
      env_.publish(version);
      ASSERT_EQ(env_.run({"update", "--no-launch"}).exit_code, 0);
      ASSERT_EQ(env_.run({"-q", "confirm"}).exit_code, 0);
    }
    publish_held("1.0.2");
  }

  void publish_held(std::string_view version) {
    Manifest m = env_.stage(built_release(version));
    m.rollout = Rollout{.phases = {{0, 0}}, .paused_percent = {}};
    env_.serve(m);
  }

  UpdaterEnv env_;
};

// Taken at once with --ignore-rollout and killed inside tar: the next plain run, held back by the
// same rollout, finishes the apply instead of starting the half-unpacked tree.
TEST_F(E2eRolloutUnfinished, AnApplyCutShortIsFinishedWhateverTheRolloutSays) {
  const TreeSnapshot before = env_.installation();
  ASSERT_NO_FATAL_FAILURE(cut_apply(env_, true, {"update", "--no-launch", "--ignore-rollout"}));
  ASSERT_EQ(env_.state().status, UpdateStatus::Applying);

  RunResult r = env_.run({"update"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out,
                       "WARN An earlier run left the installation half done; installing 1.0.2 now although "
                       "it is rolled out to 0% of players"));
  EXPECT_FALSE(Contains(r.out, "Not installing"));
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.2\n");
  EXPECT_TRUE(SameTree(updated_from(before, built_release("1.0.1"), built_release("1.0.2")), env_.unpacked()));
  EXPECT_TRUE(SameTree(before, env_.backup()));
  const UpdateState state = env_.state();
  EXPECT_EQ(state.status, UpdateStatus::Pending);
  EXPECT_EQ(state.old_version, "1.0.1");
  EXPECT_FALSE(fs::exists(env_.install_dir() / kApplyMarkerName));
}

// Killed inside tar, and meanwhile the host publishes another release its rollout holds back: the
// last good installation comes back from the backup, and that is what starts.
TEST_F(E2eRolloutUnfinished, AnApplyCutShortOfAnotherReleasePutsTheBackupBack) {
  const TreeSnapshot before = env_.installation();
  ASSERT_NO_FATAL_FAILURE(cut_apply(env_, true, {"update", "--no-launch", "--ignore-rollout"}));
  ASSERT_EQ(env_.installed_version(), "1.0.2");
  publish_held("1.0.3");

  RunResult r = env_.run({"update"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out,
                       "WARN The update to 1.0.2 did not finish; putting the backup back while 1.0.3 is "
                       "held back"));
  EXPECT_TRUE(Contains(r.out, "INFO Not installing 1.0.3 yet"));
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.1\n");
  EXPECT_TRUE(SameTree(before, env_.installation()));
  EXPECT_TRUE(SameTree(before, env_.backup()));
  EXPECT_EQ(env_.state().status, UpdateStatus::RolledBack);
  EXPECT_FALSE(fs::exists(env_.install_dir() / kApplyMarkerName));
  EXPECT_TRUE(env_.requests_for("/duskmere-1.0.3-macos-universal.tar.zst").empty());

  // Whole again, the installation is held back as any other.
  r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(Contains(r.out, "putting the backup back"));
  EXPECT_TRUE(Contains(r.out, "INFO Not installing 1.0.3 yet"));
}

// Rolled back from 1.0.1, then a repair killed part way: the release rolled back from is held
// back, so the backup (the release the rollback restored) is put back rather than the damaged tree
// started.
TEST_F(E2eRolloutUnfinished, ARepairCutShortUnderTheRolledBackHoldPutsTheBackupBack) {
  env_.publish("1.0.1");
  ASSERT_EQ(env_.run({"rollback"}).exit_code, 0);
  ASSERT_EQ(env_.installed_version(), "1.0.0");
  const TreeSnapshot restored = env_.installation();
  // A slow host keeps the repair on its one store file long enough to be killed there.
  fs::remove(env_.install_dir() / "only-1.0.0.txt");
  env_.host().set_bytes_per_second(8);
  ASSERT_TRUE(kill_when_present(env_, {"repair"}, env_.install_dir() / kRepairMarkerName));
  env_.host().set_bytes_per_second(0);

  RunResult r = env_.run({"update"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "WARN A repair did not finish; putting the backup back while 1.0.1 is held back"));
  EXPECT_TRUE(Contains(r.out, "INFO Not installing 1.0.1 again"));
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.0\n");
  EXPECT_TRUE(SameTree(restored, env_.installation()));
  EXPECT_FALSE(fs::exists(env_.install_dir() / kRepairMarkerName));
  const UpdateState state = env_.state();
  EXPECT_EQ(state.status, UpdateStatus::RolledBack);
  EXPECT_EQ(state.rolled_back_from, "1.0.1");
}

// The same repair killed while it downloads its store file: putting the backup back ends the
// repair, and what it downloaded for the damaged tree goes with it.
TEST_F(E2eRolloutUnfinished, PuttingTheBackupBackDropsWhatTheRepairCutShortDownloaded) {
  env_.publish("1.0.1");
  ASSERT_EQ(env_.run({"rollback"}).exit_code, 0);
  // Content no other installed file holds, so the repair must fetch it.
  fs::remove(env_.install_dir() / "Duskmere.app/Contents/MacOS/Duskmere");
  env_.host().set_bytes_per_second(8);
  const fs::path downloads = env_.install_dir() / kStagingDirName / "chunks";
  ASSERT_TRUE(kill_when_present(env_, {"repair"}, downloads));
  env_.host().set_bytes_per_second(0);
  ASSERT_TRUE(fs::exists(env_.install_dir() / kRepairMarkerName));

  RunResult r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "WARN A repair did not finish; putting the backup back while 1.0.1 is held back"));
  EXPECT_EQ(env_.installed_version(), "1.0.0");
  EXPECT_FALSE(fs::exists(env_.install_dir() / kRepairMarkerName));
  EXPECT_FALSE(fs::exists(env_.install_dir() / kStagingDirName));
}

fs::path fixture_key(std::string_view name) {
  return fs::path(DM_SOURCE_DIR) / "tests" / "fixtures" / "signing" / (std::string(name) + ".pem");
}

RunResult publisher(const UpdaterEnv& env, std::vector<std::string> args) {
  args.insert(args.begin(), DM_PUBLISH_BINARY);
  return run_program(args, env.env());
}

RunResult signed_update(const UpdaterEnv& env) {
  std::vector<std::string> argv = env.command({"--channel", "int", "update", "--no-launch"});
  argv[0] = DM_UPDATER_SIGNED_BINARY;
  return run_program(argv, env.env());
}

TEST(E2eRolloutPublisher, PausesResumesAndChangesPhasesOfASignedChannel) {
  UpdaterEnv env;
  const fs::path out = env.host_root() / "int";
  const std::string key = fixture_key("current").string();
  auto publish = [&](std::string_view version, std::string_view rollout) {
    std::vector<std::string> args = {"--client-dir",  built_release(version).tree.string(),
                                     "--out-dir",     out.string(),
                                     "--version",     std::string(version),
                                     "--channel",     "int",
                                     "--signing-key", key};
    if (!rollout.empty()) args.insert(args.end(), {"--rollout", std::string(rollout)});
    RunResult r = publisher(env, args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  auto rollout = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"rollout", "--out-dir", out.string()});
    return publisher(env, args);
  };
  publish("1.0.0", "");
  ASSERT_EQ(signed_update(env).exit_code, 0);
  ASSERT_EQ(env.run({"-q", "confirm"}).exit_code, 0);

  publish("1.0.1", "0:0,72:100");
  const std::string record = read_file(out / "releases" / "1.0.1.json");
  EXPECT_TRUE(Contains(read_file(out / "manifest.json"), "\"rollout\""));
  RunResult held = signed_update(env);
  ASSERT_EQ(held.exit_code, 0) << held.out << held.err;
  EXPECT_TRUE(Contains(held.out, "Not installing 1.0.1 yet: it is rolled out to 0% of players"));

  // Paused where its phases are now (0%), it stays there whatever the phases say.
  RunResult paused = rollout({"--pause", "--signing-key", key});
  ASSERT_EQ(paused.exit_code, 0) << paused.out << paused.err;
  EXPECT_TRUE(Contains(paused.out, "Rollout of 1.0.1: phases 0:0,72:100, paused; 0% of players now\n"));
  RunResult rephased = rollout({"--phases", "0:100", "--signing-key", key});
  ASSERT_EQ(rephased.exit_code, 0) << rephased.out << rephased.err;
  EXPECT_TRUE(Contains(rephased.out, "phases 0:100, paused; 0% of players now"));
  EXPECT_TRUE(Contains(signed_update(env).out, "Not installing 1.0.1 yet"));

  // Without the key, a signed manifest is not replaced by an unsigned one.
  const std::string before = read_file(out / "manifest.json");
  RunResult unsigned_change = rollout({"--resume"});
  EXPECT_EQ(unsigned_change.exit_code, 1);
  EXPECT_TRUE(Contains(unsigned_change.err, "manifest.json of 1.0.1 is signed: give --signing-key to sign it again"));
  EXPECT_EQ(read_file(out / "manifest.json"), before);
  EXPECT_NE(rollout({}).exit_code, 0);  // one of --pause, --resume, --phases

  RunResult resumed = rollout({"--resume", "--signing-key", key});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(Contains(resumed.out, "phases 0:100, running; 100% of players now"));
  RunResult taken = signed_update(env);
  ASSERT_EQ(taken.exit_code, 0) << taken.out << taken.err;
  EXPECT_TRUE(Contains(taken.out, "Manifest signature verified for int channel"));
  EXPECT_EQ(env.installed_version(), "1.0.1");
  // The release's record stays as first published.
  EXPECT_EQ(read_file(out / "releases" / "1.0.1.json"), record);
}

// The signed updater on the installation in `dir`.
RunResult signed_run(const UpdaterEnv& env, const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {DM_UPDATER_SIGNED_BINARY, "--install-dir", dir.string(), "--channel", "int"});
  return run_program(args, env.env());
}

// An identity whose place in the rollout of `version` is below `percent`.
std::string id_below(std::string_view version, double percent, unsigned skip) {
  for (unsigned i = 0;; ++i) {
    const std::string id = fmt::format("{:032x}", i + 1);
    if (rollout_place(id, version) < percent && skip-- == 0) return id;
  }
}

// At 50 %, a pause still offers the release to every place below 50 that has not taken it; a halt
// offers it to nobody new, and the installation that took it keeps it.
TEST(E2eRolloutPublisher, AHaltStopsAReleaseReachingAnyoneNewAndKeepsItWhereItIs) {
  UpdaterEnv env;
  const fs::path out = env.host_root() / "int";
  const std::string key = fixture_key("current").string();
  const fs::path took = env.install_dir();
  const fs::path waited = env.home() / "second-install";
  auto publish = [&](std::string_view version, std::vector<std::string> extra) {
    std::vector<std::string> args = {DM_PUBLISH_BINARY,
                                     "--client-dir",
                                     built_release(version).tree.string(),
                                     "--out-dir",
                                     out.string(),
                                     "--version",
                                     std::string(version),
                                     "--channel",
                                     "int",
                                     "--signing-key",
                                     key};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_program(args, env.env());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  auto rollout = [&](std::string_view change) {
    return run_program(
        {DM_PUBLISH_BINARY, "rollout", "--out-dir", out.string(), "--signing-key", key, std::string(change)},
        env.env());
  };
  auto check = [&](const fs::path& dir) {
    RunResult r = signed_run(env, dir, {"-q", "--json", "check"});
    EXPECT_TRUE(r.err.empty()) << r.err;
    return json_alone(r);
  };
  publish("1.0.0", {});
  for (const fs::path& dir : {took, waited}) {
    ASSERT_EQ(signed_run(env, dir, {"update", "--no-launch"}).exit_code, 0);
    ASSERT_EQ(signed_run(env, dir, {"-q", "confirm"}).exit_code, 0);
  }
  // Both places are below 50: the first takes the release at 50 %, the second has not run since.
  write_file(took / kInstallationIdName, id_below("1.0.1", 50, 0));
  write_file(waited / kInstallationIdName, id_below("1.0.1", 50, 1));

  publish("1.0.1", {"--rollout", "0:50"});
  ASSERT_EQ(signed_run(env, took, {"update", "--no-launch"}).exit_code, 0);
  ASSERT_EQ(read_file(took / "Duskmere.app" / "Contents" / "Resources" / "version.txt"), "1.0.1");

  RunResult paused = rollout("--pause");
  ASSERT_EQ(paused.exit_code, 0) << paused.out << paused.err;
  EXPECT_TRUE(Contains(paused.out, "paused; 50% of players now")) << paused.out;
  EXPECT_EQ(check(waited)["update_available"], true);

  RunResult halted = rollout("--halt");
  ASSERT_EQ(halted.exit_code, 0) << halted.out << halted.err;
  EXPECT_TRUE(Contains(halted.out, "Rollout of 1.0.1: phases 0:50, paused; 0% of players now\n")) << halted.out;
  EXPECT_TRUE(Contains(halted.out, "1.0.1 is offered to no installation that has not taken it; those on it keep it"));

  const nlohmann::json held = check(waited);
  EXPECT_EQ(held["current_version"], "1.0.0");
  EXPECT_EQ(held["update_available"], false);
  EXPECT_EQ(held["held_back"]["reason"], "rollout");
  EXPECT_EQ(held["held_back"]["percent"], 0);
  RunResult stays = signed_run(env, waited, {"update", "--no-launch"});
  ASSERT_EQ(stays.exit_code, 0) << stays.out << stays.err;
  EXPECT_TRUE(Contains(stays.out, "Manifest signature verified for int channel")) << stays.out;
  EXPECT_TRUE(Contains(stays.out, "Not installing 1.0.1 yet: it is rolled out to 0% of players")) << stays.out;
  EXPECT_EQ(read_file(waited / "Duskmere.app" / "Contents" / "Resources" / "version.txt"), "1.0.0");

  // The installation on the release keeps it: nothing to install, nothing rolled back.
  const nlohmann::json kept = check(took);
  EXPECT_EQ(kept["current_version"], "1.0.1");
  EXPECT_EQ(kept["update_available"], false);
  EXPECT_FALSE(kept.contains("held_back"));
  RunResult runs_on = signed_run(env, took, {"update", "--no-launch"});
  ASSERT_EQ(runs_on.exit_code, 0) << runs_on.out << runs_on.err;
  EXPECT_TRUE(Contains(runs_on.out, "Manifest signature verified for int channel")) << runs_on.out;
  EXPECT_FALSE(Contains(runs_on.out, "Rollback")) << runs_on.out;
  EXPECT_EQ(read_file(took / "Duskmere.app" / "Contents" / "Resources" / "version.txt"), "1.0.1");
  EXPECT_EQ(read_file(took / kBackupDirName / "Duskmere.app" / "Contents" / "Resources" / "version.txt"), "1.0.0");
}

}  // namespace
}  // namespace dm::test
