// The command line as a user meets it: help, version, usage errors, error reports, log lines.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>

#include "common/error.hpp"
#include "main/cli.hpp"
#include "support/binary_runner.hpp"
#include "support/temp_dir.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Runs the updater as a separate program with a prepared environment, and judges it by exit code,
// standard output and standard error. Each test has its own directory, which holds the home, the
// temporary files and the installation.
class CliTest : public ::testing::Test {
 protected:
  test::EnvMap env() const {
    // A closed loopback port as proxy: nothing can leave the machine even if a flow goes online.
    return {{"HOME", (dir_ / "home").string()},
            {"TMPDIR", dir_.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"NO_COLOR", "1"},
            {"HTTP_PROXY", "http://127.0.0.1:9"}};
  }
  // Entries in extra replace the defaults of the same name. A map can set HOME but not take it
  // away, hence the separate flag, which is applied last and so wins over extra too.
  test::RunResult run(std::vector<std::string> args, test::EnvMap extra = {}, bool unset_home = false) const {
    args.insert(args.begin(), test::updater_test_binary().string());
    test::EnvMap e = env();
    for (auto& [k, v] : extra) e[k] = v;
    if (unset_home) e.erase("HOME");
    return test::run_program(args, e);
  }
  std::string install() const { return (dir_ / "install").string(); }

  test::TempDir dir_;
};

TEST_F(CliTest, HelpAndVersion) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Each text is looked for as one unbroken string, so help that wrapped these descriptions over
  // several lines would fail.
  for (const char* text :
       {"Duskmere game client updater", "When run without a subcommand, automatically updates and launches the game.",
        "Update channel: dev, int, gmt, ptr, prod Default is set at build time based on which environment this "
        "updater was built for",
        "Override install directory", "Suppress progress output", "Output as JSON (for integration with dmclient)",
        "Force CLI mode (no GUI even when double-clicked)", "Force GUI mode (show progress window)",
        "Check for available updates (exit 0 if available, 1 if not)",
        "Download and apply available update, then launch client",
        "Apply already-downloaded update from staging directory", "Just launch dmclient (used after successful update)",
        "Restore from backup (rollback last update)", "Print current update state as JSON",
        "Remove old backups and staging files", "First-time installation from a package"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  for (const char* flag : {"-V", "--version"}) {
    const auto version = run({flag});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "dm-updater 0.1.0\n");
  }
  // Options of a subcommand are described in that subcommand's own help.
  const auto sub_help = run({"update", "--help"});
  EXPECT_EQ(sub_help.exit_code, 0);
  EXPECT_NE(sub_help.out.find("Don't launch client after update"), std::string::npos);
}

// Exit code 2 sets a wrong command line apart from a command that ran and failed, which gives 1.
// The cases cover missing required arguments, options the subcommand does not take, unknown names,
// an option without its value and a stray argument.
TEST_F(CliTest, UsageErrorsExitTwoOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"status", "--json"}, {"apply"},      {"apply", "--staging-dir", "x"},
      {"install"},          {"frobnicate"}, {"--nope"},
      {"update", "--all"},  {"--channel"},  {"status", "extra"}};
  for (const auto& args : cases) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 2) << args.front();
    EXPECT_FALSE(result.err.empty()) << args.front();
    // Standard output stays empty, so a program reading it never takes a usage message for a
    // result.
    EXPECT_TRUE(result.out.empty()) << args.front();
  }
}

TEST_F(CliTest, ErrorReportForms) {
  // Without causes the report is a single line; a single cause is indented but not numbered.
  EXPECT_EQ(format_error_report(Error{"No backup available for rollback", {}}),
            "Error: No backup available for rollback\n");
  EXPECT_EQ(format_error_report(Error{"Package SHA-256 verification failed", {"SHA-256 mismatch: x"}}),
            "Error: Package SHA-256 verification failed\n\nCaused by:\n    SHA-256 mismatch: x\n");
  std::vector<std::string> causes;
  // Eleven causes are the fewest that reach a two-digit index. The numbers are right-aligned in
  // five columns, so 0 follows four spaces and 10 follows three.
  for (int i = 0; i < 11; ++i) causes.push_back("c" + std::to_string(i));
  const std::string many = format_error_report(Error{"top", causes});
  EXPECT_NE(many.find("\nCaused by:\n    0: c0\n    1: c1\n"), std::string::npos);
  EXPECT_NE(many.find("\n   10: c10\n"), std::string::npos);

  // The same form seen from outside: the install directory is new, so rollback finds no backup and
  // exits with 1.
  const auto result = run({"--install-dir", install(), "rollback"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: No backup available for rollback\n");
}

TEST_F(CliTest, StartupLinesAndLogLineForm) {
  const auto result = run({"--channel", "Prod", "status"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string home = (dir_ / "home").string();
  // Requires a UTC time with six fractional digits and two spaces before INFO; the group captures
  // the message after it.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO (.*))");
  std::vector<std::string> messages;
  std::istringstream in(result.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // regex_match has to cover the whole line, so plain output such as the status text is skipped
    // and the count below is of log lines only.
    if (std::regex_match(l, m, line)) messages.push_back(m[1]);
  }
  ASSERT_EQ(messages.size(), 3u) << result.out;
  // Compares just the 12 characters of "dm-updater v", leaving the version open.
  EXPECT_EQ(messages[0].substr(0, 12), "dm-updater v");
  // The channel keeps the spelling given on the command line, both in the text and as the last
  // part of the default install directory under HOME.
  EXPECT_NE(messages[0].find(" (Player) - tool: player, channel: Prod (default: dev), install_dir: " + home +
                             "/Library/Application Support/Duskmere/Prod"),
            std::string::npos)
      << messages[0];
  EXPECT_EQ(messages[1].substr(0, 7), "Build: ");
  EXPECT_EQ(messages[2],
            "Signing keys: INT: dev placeholder, GMT: dev placeholder, PTR: dev placeholder, PROD: dev placeholder, "
            "DEV: always skipped");
  EXPECT_NE(result.out.find("Status: Idle\n"), std::string::npos);
}

TEST_F(CliTest, FilterAndColourChoices) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    test::EnvMap env;
    bool startup_lines;
    bool colour;
  };
  // In the target directive, warn applies in general and dm_updater is raised to info, so the
  // startup lines return. One bad level discards the whole filter: had the leading warn been kept,
  // the lines would be hidden. An empty NO_COLOR replaces the "1" from env() and counts as not
  // set.
  const Case cases[] = {
      {"quiet hides info", {"--quiet", "status"}, {}, false, false},
      {"filter variable", {"status"}, {{"SPDLOG_LEVEL", "warn"}}, false, false},
      {"target directive", {"status"}, {{"SPDLOG_LEVEL", "warn,dm_updater=info"}}, true, false},
      {"invalid filter falls back to info", {"status"}, {{"SPDLOG_LEVEL", "warn,dm_updater=loud"}}, true, false},
      {"empty NO_COLOR still colours", {"status"}, {{"NO_COLOR", ""}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.args, c.env);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.find("Signing keys: INT") != std::string::npos, c.startup_lines);
    // ESC followed by a bracket begins a terminal colour sequence, so one occurrence is enough to
    // show colour.
    EXPECT_EQ(result.out.find("\x1b[") != std::string::npos, c.colour);
    EXPECT_NE(result.out.find("Status: Idle"), std::string::npos);  // output survives --quiet
  }
}

TEST_F(CliTest, RunModeChoice) {
  // No subcommand and standard output not a terminal: the window's mode, which logs to updater.log.
  const auto gui = run({"--install-dir", install()});
  EXPECT_TRUE(fs::exists(fs::path(install()) / "updater.log"));
  // The startup lines go to the log file in this mode, so standard output must not have them.
  EXPECT_EQ(gui.out.find("Signing keys:"), std::string::npos);
  EXPECT_NE(gui.err.find("GUI error: "), std::string::npos);

  // Any subcommand forces command-line mode, even with --gui.
  const auto status = run({"--gui", "--install-dir", install(), "status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("Status: Idle"), std::string::npos);

  // --cli wins over --gui: the command-line update flow runs (and fails to reach the closed proxy).
  const auto cli = run({"--cli", "--gui", "--install-dir", install()});
  EXPECT_EQ(cli.exit_code, 1);
  EXPECT_NE(cli.out.find("Checking for updates..."), std::string::npos);
  // Compares only the 38 characters of the headline; the causes after it depend on the system's
  // network error.
  EXPECT_EQ(cli.err.substr(0, 38), "Error: Failed to fetch remote manifest");
}

// Without HOME the default directory is built under /tmp. The newline in the expected text shows
// that the path ends with the channel.
TEST_F(CliTest, DefaultInstallDirWithoutHome) {
  const auto result = run({"--channel", "int", "status"}, {}, /*unset_home=*/true);
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("install_dir: /tmp/Library/Application Support/Duskmere/int\n"), std::string::npos);
}

// Which runs count as a start of the client while an update is pending (and so may roll back):
// the ones that start or install it, never the queries. Every counted run holds the lock.
TEST(CommandAction, StartsOfTheClientCountAndQueriesDoNot) {
  // Needs no fixture, since command_action decides from the parsed command line alone and no
  // program is started.
  struct Row {
    const char* name;
    std::optional<Command> command;
    bool counts;
  };
  // An empty command stands for a run without a subcommand, which updates and launches and
  // therefore counts. Rollback and repair change the installation but do not count as starts.
  const Row rows[] = {{"default run", std::nullopt, true}, {"update", Command::Update, true},
                      {"launch", Command::Launch, true},   {"apply", Command::Apply, true},
                      {"install", Command::Install, true}, {"cleanup", Command::Cleanup, true},
                      {"check", Command::Check, false},    {"status", Command::ShowStatus, false},
                      {"verify", Command::Verify, false},  {"confirm", Command::Confirm, false},
                      {"repair", Command::Repair, false},  {"rollback", Command::Rollback, false}};
  for (const Row& row : rows) {
    Cli cli;
    cli.command = row.command;
    const CommandAction action = command_action(cli);
    EXPECT_EQ(action.counts_start, row.counts) << row.name;
    if (action.counts_start) {
      // The rule goes one way only: a counted run must ask for more than reading, while nothing is
      // required of the use of an uncounted one.
      EXPECT_NE(action.use, InstallUse::Reads) << row.name;
    }
  }
}

}  // namespace
}  // namespace dm
