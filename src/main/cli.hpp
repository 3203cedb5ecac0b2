#pragma once
// The command line: options, the eight subcommands and the run-mode choice.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dm {

enum class Command { Check, Update, Apply, Launch, Rollback, ShowStatus, Cleanup, Install };

struct Cli {
  std::optional<std::string> channel;
  std::optional<std::filesystem::path> install_dir;
  bool quiet = false;
  bool json = false;
  bool cli = false;
  bool gui = false;
  std::optional<Command> command;
  bool no_launch = false;             // update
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

}  // namespace dm
