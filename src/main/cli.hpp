#pragma once
// The command line: options, the subcommands and the run-mode choice.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace dm {

enum class Command { Check, Update, Apply, Launch, Rollback, ShowStatus, Cleanup, Install, Confirm, Verify, Repair };

struct Cli {
  std::optional<std::string> channel;
  std::optional<std::filesystem::path> install_dir;
  bool quiet = false;
  bool json = false;
  bool cli = false;
  bool gui = false;
  std::optional<Command> command;
  bool no_launch = false;             // update
  bool force = false;                 // update
  bool ignore_rollout = false;        // update, check
  std::filesystem::path staging_dir;  // apply
  bool all = false;                   // cleanup
  std::filesystem::path package;      // install
};

// Either the parsed command line, or the exit status of a run that already ended in the parser
// (help and version: 0, printed on standard output; usage errors: 2, printed on standard error).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};
ParseOutcome parse_command_line(int argc, const char* const* argv);

std::string effective_channel(const Cli& cli);
std::filesystem::path effective_install_dir(const Cli& cli);
// GUI when no subcommand, no --cli, and --gui or standard output not a terminal.
bool choose_gui_mode(const Cli& cli, bool stdout_is_terminal);

struct RunContext;  // main/commands.hpp

// How a subcommand uses the install directory, which decides the lock it takes.
enum class InstallUse {
  // The lock only when it is free soon.
  Reads,
  // The lock (waiting for a running update), then a rollback an earlier run left half done is
  // finished first. Starting the client counts: it must never start a half-applied release.
  Changes,
  // The lock; the command restores the backup itself.
  Restores,
};

// What the entry point runs for the parsed subcommand (update without one), from the same table
// the parser is built from.
struct CommandAction {
  InstallUse use;
  Result<int> (*run)(RunContext& ctx);
  // Whether the run counts as a start of the client while an update is pending (and so may roll
  // back a crash loop before it runs). The runs that start the client or install count; the
  // queries (`check`, `status`, `verify`), `confirm` (the client saying that it started),
  // `repair` and `rollback` do not.
  bool counts_start = true;
};
CommandAction command_action(const Cli& cli);

}  // namespace dm
