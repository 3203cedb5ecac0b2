// status, rollback, cleanup and the crash-loop guard of the built updater.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/layout.hpp"
#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built updater's status, rollback and cleanup commands as separate processes, then
// compares exit codes, output, the state file and snapshots of the directory trees. Apart from the
// two status tests, the installation is written directly, and the crash-loop tests also write the
// state file, which sets the number of earlier starts and the age of the window without running
// them. Running status on a pending update counts as a start, and the third within the window
// triggers a rollback instead of the command. The number and order of runs in a test therefore
// matter.
Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// An installation of the 2.0.0 client whose backup holds the 1.0.0 one, written directly (no update
// needed); both carry the release's read-only directory and files.
void write_installation(const UpdaterEnv& env, bool with_backup) {
  const fs::path dir = env.install_dir();
  write_client_tree(dir, "2.0.0");
  // A leftover download shows whether a command touches the staging directory: rollback must keep
  // it, cleanup must remove it.
  write_file(dir / kStagingDirName / "partial.tar.zst", "partial");
  if (with_backup) write_client_tree(dir / kBackupDirName, "1.0.0");
}

TEST(E2eStatus, WithoutStateFilePrintsIdleAndTheSigningKeys) {
  UpdaterEnv env;
  RunResult r = env.run({"--quiet", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole text is compared, so the order of the channels is fixed as well as the wording.
  EXPECT_EQ(r.out,
            "Status: Idle\nStartup attempts: 0\n\nSigning keys:\n"
            "  int: development placeholder (verification disabled)\n"
            "  gmt: development placeholder (verification disabled)\n"
            "  ptr: development placeholder (verification disabled)\n"
            "  prod: development placeholder (verification disabled)\n"
            "  dev: verification always skipped\n");
}

// `status` is no start of the client: the pending update's counted starts stay as they were.
TEST(E2eStatus, PendingUpdateShownAsTextAndJson) {
  UpdaterEnv env;
  env.publish("1.0.0");
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  ASSERT_EQ(env.run({"-q", "cleanup"}).exit_code, 0);  // one counted start

  RunResult text = env.run({"--quiet", "status"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  for (const char* line : {"Status: Pending\n", "New version: 1.0.0\n", "Old version: 0.0.0\n", "Applied at: 20",
                           " UTC\n", "Startup attempts: 1\n"})
    EXPECT_TRUE(Contains(text.out, line));

  RunResult json = env.run({"--quiet", "--json", "status"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  EXPECT_EQ(parsed["status"], "pending");
  EXPECT_EQ(parsed["startup_attempts"], 1);
  EXPECT_EQ(parsed["new_version"], "1.0.0");
  EXPECT_TRUE(parsed.contains("first_startup_in_window"));
  EXPECT_FALSE(parsed.contains("error"));
  EXPECT_EQ(parsed["signature_verification"]["dev"]["enabled"], false);
  EXPECT_EQ(parsed["signature_verification"]["prod"]["status"],
            "prod: development placeholder (verification disabled)");
  EXPECT_LT(json.out.find("\"applied_at\""), json.out.find("\"new_version\""));  // keys sorted
}

TEST(E2eRollback, TwiceRestoresTheSameBackupBothTimes) {
  UpdaterEnv env;
  write_installation(env, true);
  // Taken once, before the first rollback, and used for both runs: a rollback that moved the
  // backup into place instead of copying it would leave nothing for the second.
  const TreeSnapshot backup = env.backup();
  for (int run = 0; run < 2; ++run) {
    RunResult r = env.run({"rollback"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Rollback complete. Previous version restored."));
    EXPECT_EQ(env.installed_version(), "1.0.0");
    EXPECT_TRUE(SameTree(backup, env.installation())) << "the installation must be exactly the backup";
    EXPECT_TRUE(SameTree(backup, env.backup()));
    // The snapshot equals the backup although this file is still there, so it leaves staging out,
    // and the file needs a check of its own.
    EXPECT_EQ(read_file(env.install_dir() / kStagingDirName / "partial.tar.zst"), "partial");
    const UpdateState state = env.state();
    EXPECT_EQ(state.status, UpdateStatus::RolledBack);
    EXPECT_EQ(state.error, "Rollback performed due to crash loop or manual request");
  }
}

TEST(E2eRollback, WithoutBackupFailsAndChangesNothing) {
  UpdaterEnv env;
  write_installation(env, false);
  const TreeSnapshot before = env.installation();
  RunResult r = env.run({"rollback"});
  EXPECT_EQ(r.exit_code, 1);
  // With no backup directory at all, the error is this single line with no cause listed under it.
  EXPECT_EQ(r.err, "Error: No backup available for rollback\n");
  EXPECT_TRUE(SameTree(before, env.installation()));
  // The setup wrote no state file, so its absence shows that the failed command left none behind.
  EXPECT_FALSE(fs::exists(env.install_dir() / kStateFileName));
}

// The parameter is true for cleanup --all and false for plain cleanup.
class E2eCleanup : public ::testing::TestWithParam<bool> {};

TEST_P(E2eCleanup, RemovesStagingAndTheBackupOnlyWithAll) {
  const bool all = GetParam();
  UpdaterEnv env;
  write_installation(env, true);
  const TreeSnapshot installation = env.installation();
  const TreeSnapshot backup = env.backup();
  RunResult r = all ? env.run({"cleanup", "--all"}) : env.run({"cleanup"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Cleanup complete."));
  EXPECT_FALSE(fs::exists(env.install_dir() / kStagingDirName));
  EXPECT_EQ(fs::exists(env.install_dir() / ".backup"), !all);
  EXPECT_TRUE(SameTree(installation, env.installation()));
  // With --all the backup must read as an empty tree; without it, nothing inside the backup may
  // have changed.
  EXPECT_TRUE(SameTree(all ? TreeSnapshot{} : backup, env.backup()));
}

INSTANTIATE_TEST_SUITE_P(Modes, E2eCleanup, ::testing::Bool());

// One start with a given history, and what that start must do. The 0 in attempts_after of the case
// that rolls back is a filler that no check reads.
struct CrashCase {
  std::string name;
  unsigned attempts;         // in the state file before the run
  std::chrono::seconds ago;  // when the window opened
  bool backup;
  int exit_code;
  bool rolled_back;
  unsigned attempts_after;  // when not rolled back
};
// Names the case in test output instead of dumping its bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class E2eCrashLoop : public ::testing::TestWithParam<CrashCase> {};

// One counted start (`cleanup`, which starts no client and leaves the installation as it is) with
// the pending state as the earlier starts left it.
TEST_P(E2eCrashLoop, CountsTheStartAndRollsBackAtTheThirdInTheWindow) {
  const CrashCase& c = GetParam();
  UpdaterEnv env;
  write_installation(env, c.backup);
  write_file(env.install_dir() / kStateFileName, pending_state_json(c.attempts, now() - c.ago));
  const TreeSnapshot installation = env.installation();
  const TreeSnapshot backup = env.backup();

  RunResult r = env.run({"--quiet", "cleanup"});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  const UpdateState state = env.state();
  if (c.rolled_back) {
    EXPECT_TRUE(Contains(r.out, "Crash loop detected! Rolling back to previous version..."));  // despite --quiet
    EXPECT_TRUE(fs::exists(env.install_dir() / kStagingDirName)) << "the subcommand must not run";
    EXPECT_EQ(state.status, UpdateStatus::RolledBack);
    EXPECT_TRUE(SameTree(backup, env.installation()));
  } else {
    EXPECT_EQ(state.status, UpdateStatus::Pending);
    EXPECT_EQ(state.startup_attempts, c.attempts_after);
    EXPECT_TRUE(SameTree(installation, env.installation()));
  }
  EXPECT_TRUE(SameTree(backup, env.backup()));
}

// One earlier start plus this one makes 2, which still runs; two plus this one makes 3 and rolls
// back. When the window opened 360 seconds ago it is over, so the same two starts are dropped and
// this one counts as 1. Without a backup the third start is still saved as 3, but the run exits
// with 1 and the update stays pending.
INSTANTIATE_TEST_SUITE_P(Starts, E2eCrashLoop,
                         ::testing::Values(CrashCase{"SecondStartRuns", 1, 10s, true, 0, false, 2},
                                           CrashCase{"ThirdStartRollsBack", 2, 10s, true, 0, true, 0},
                                           CrashCase{"PausePastWindowRestartsCount", 2, 360s, true, 0, false, 1},
                                           CrashCase{"ThirdStartWithoutBackupFails", 2, 10s, false, 1, false, 3}),
                         CaseName());

TEST(E2eCrashLoop, ThreeStartsFromAFreshWindowRollBackOnTheThird) {
  UpdaterEnv env;
  write_installation(env, true);
  write_file(env.install_dir() / kStateFileName, pending_state_json(0, now()));
  for (unsigned start = 1; start <= 2; ++start) {
    RunResult r = env.run({"--quiet", "cleanup"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(env.state().startup_attempts, start);
  }
  RunResult third = env.run({"cleanup"});
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(Contains(third.out, "Crash loop detected! Rolling back to previous version..."));
  EXPECT_EQ(env.state().status, UpdateStatus::RolledBack);
  EXPECT_EQ(env.installed_version(), "1.0.0");
}

TEST(E2eCrashLoop, WithoutBackupEveryFurtherStartFailsTheSameWay) {
  UpdaterEnv env;
  write_installation(env, false);
  write_file(env.install_dir() / kStateFileName, pending_state_json(2, now()));
  for (int start = 0; start < 2; ++start) {
    RunResult r = env.run({"cleanup"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: No backup available for rollback\n");
  }
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
}

struct QueryCase {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  bool json;               // standard output is one JSON document and nothing else
  std::string_view first;  // else how standard output begins
  bool logged = false;     // `first` is a log line, after the start-up lines
};
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class E2eQueryWhilePending : public ::testing::TestWithParam<QueryCase> {};

// Two starts are counted already, so a third counted run would roll back. The queries the client
// and support screens run are no start: however often they run, the update stays pending, the
// state file and the installation stay as they are, and standard output is the query's answer alone.
TEST_P(E2eQueryWhilePending, NeverCountsNorRollsBack) {
  const QueryCase& c = GetParam();
  UpdaterEnv env;
  env.publish("2.0.1");
  write_installation(env, true);
  write_file(env.install_dir() / kStateFileName, pending_state_json(2, now()));
  const std::string state_before = read_file(env.install_dir() / kStateFileName);
  const TreeSnapshot installation = env.installation();

  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    RunResult r = env.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    if (c.json) {
      EXPECT_FALSE(json_alone(r).empty());
    } else {
      EXPECT_TRUE(c.logged ? Contains(r.out, fmt::format(" INFO {}\n", c.first)) : r.out.starts_with(c.first)) << r.out;
    }
    EXPECT_EQ(r.out.find("Crash loop"), std::string::npos) << r.out;
  }
  EXPECT_EQ(read_file(env.install_dir() / kStateFileName), state_before);
  EXPECT_TRUE(SameTree(installation, env.installation()));
}

INSTANTIATE_TEST_SUITE_P(Queries, E2eQueryWhilePending,
                         ::testing::Values(QueryCase{"Status", {"-q", "status"}, 0, false, "Status: Pending\n"},
                                           QueryCase{"StatusJson", {"-q", "--json", "status"}, 0, true, {}},
                                           QueryCase{"CheckJson", {"-q", "--json", "check"}, 0, true, {}},
                                           QueryCase{
                                               "Check", {"check"}, 0, false, "Update available: 0.0.0 -> 2.0.1", true}),
                         CaseName());

}  // namespace
}  // namespace dm::test
