// What each front end logs for the same decision, and the words of a crash-loop rollback.

#include "update/front_end_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "install/restore.hpp"
#include "support/log_capture.hpp"

namespace dm::test {
namespace {

// One row of the decision table: log_decision is given the decision and front end, and `lines`
// holds the complete expected log, level and target included, in the order written.
struct DecisionCase {
  const char* name;
  UpdateDecision decision;
  FrontEnd front_end;
  std::vector<std::string> lines;
};

// Builds a decision with the installed version fixed at 1.0.0. The wrong-tool flag is separate
// from the kind, so a Redownload row has to pass true itself to get the tool type warning expected
// before its re-download line.
UpdateDecision decision_of(UpdateKind kind, bool wrong_tool_type = false) {
  UpdateDecision d;
  d.kind = kind;
  d.installed = "1.0.0";
  d.wrong_tool_type = wrong_tool_type;
  return d;
}

TEST(FrontEndWords, DecisionLinesPerFrontEnd) {
  const std::string wrong_tool =
      "WARN dm_updater: Local manifest version 1.0.0 has wrong tool type packages (expected player), forcing "
      "re-download";
  const std::string redownload =
      "INFO dm_updater: Re-downloading: version 1.0.0 same but local manifest has wrong tool type packages";
  // Shared by both front ends, but the window follows it with its usual "Updating 1.0.0 → 2.0.0"
  // line, while the command line logs nothing more.
  const std::string unfinished = "WARN dm_updater: The update to 2.0.0 did not finish; installing it again";
  const std::vector<DecisionCase> cases = {
      {"cli up to date",
       decision_of(UpdateKind::UpToDate),
       FrontEnd::CommandLine,
       {"INFO dm_updater: Already up to date: 1.0.0"}},
      {"window up to date",
       decision_of(UpdateKind::UpToDate),
       FrontEnd::Window,
       {"INFO dm_updater: Up to date: 1.0.0 (tool type matches)"}},
      {"cli update",
       decision_of(UpdateKind::Update),
       FrontEnd::CommandLine,
       {"INFO dm_updater: Updating: 1.0.0 -> 2.0.0"}},
      {"window update",
       decision_of(UpdateKind::Update),
       FrontEnd::Window,
       {"INFO dm_updater: Updating 1.0.0 \u2192 2.0.0"}},
      {"cli unfinished", decision_of(UpdateKind::Unfinished), FrontEnd::CommandLine, {unfinished}},
      {"window unfinished",
       decision_of(UpdateKind::Unfinished),
       FrontEnd::Window,
       {unfinished, "INFO dm_updater: Updating 1.0.0 \u2192 2.0.0"}},
      {"cli wrong tool type",
       decision_of(UpdateKind::Redownload, true),
       FrontEnd::CommandLine,
       {wrong_tool, redownload}},
      {"window wrong tool type", decision_of(UpdateKind::Redownload, true), FrontEnd::Window, {wrong_tool, redownload}},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row keeps lines logged by earlier rows out of the comparison.
    LogCapture capture;
    // 2.0.0 is the remote version for every row, so the 1.0.0 in the up-to-date and re-download
    // lines has to come from the decision.
    log_decision(c.decision, "2.0.0", "/install", c.front_end, *log::get(log::kMain));
    // Comparing whole vectors makes an extra, missing or reordered line fail, not just a wrong
    // word.
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

TEST(FrontEndWords, NoPackageForThePlatform) {
  const Manifest remote;  // no files at all
  // std::pair deduces both literals as const char*, so messages of different lengths still fit one
  // list.
  for (const auto& [front_end, message] :
       {std::pair{FrontEnd::CommandLine, "No package available for platform: macos-universal"},
        std::pair{FrontEnd::Window, "No package for platform: macos-universal"}}) {
    const Result<PackageChoice> choice = choose_package(remote, front_end);
    // Stops here if a package was chosen, since error() is read next.
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().message, message);
  }
}

TEST(FrontEndWords, CrashLoopRollbackWords) {
  EXPECT_EQ(crash_loop_warning(FrontEnd::CommandLine), "Crash loop detected! Rolling back to previous version...");
  EXPECT_EQ(crash_loop_warning(FrontEnd::Window), "Crash loop detected! Rolling back...");
  // The command line's guard records what the rollback command records.
  EXPECT_EQ(crash_loop_rollback_error(FrontEnd::CommandLine), kRollbackError);
  // The window's worker tests expect this same text as the state file's error after a crash-loop
  // rollback, so change both together.
  EXPECT_EQ(crash_loop_rollback_error(FrontEnd::Window), "Rollback due to crash loop");
}

}  // namespace
}  // namespace dm::test
