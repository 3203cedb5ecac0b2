/*
 * Turns the argument vector into a Cli value and maps the chosen subcommand to the function that
 * runs it. One table feeds both steps: parse_command_line registers a CLI11 subcommand per row,
 * and command_action later finds the row of the parsed command. Options are bound by reference to
 * a single Cli object that CLI11 fills while parsing, so defaults survive for whatever was not
 * given. Help, version and usage errors end in the parser and yield an exit code without a Cli.
 */
#include "main/cli.hpp"

#include <algorithm>
#include <iostream>
#include <iterator>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/build_info.hpp"
#include "install/layout.hpp"
#include "main/commands.hpp"

namespace dm {
namespace {

// One row per subcommand: the parser is built from it, and the entry point runs its command.
struct SubcommandSpec {
  const char* name;
  const char* help;
  Command command;
  InstallUse use;
  Result<int> (*run)(RunContext& ctx);
  // Adds the subcommand's own options, bound to fields of the shared Cli; null when it has none. A
  // plain function pointer keeps the table constexpr, so the lambdas in the rows must not capture.
  void (*configure)(CLI::App& sub, Cli& cli);
  // Rows that leave this out count as starts, so a new command that must not trigger a rollback
  // has to say false.
  bool counts_start = true;
};

// Runs that are no start of the client (the last field false) never count towards a rollback nor
// roll back, so they print nothing but their own output: the queries the client and support screens
// run after an update (`check`, `status`, `verify`), the client's own `confirm`, and `repair`.
constexpr SubcommandSpec kSubcommands[] = {
    {"check", "Check for available updates (exit 0 if available, 1 if not)", Command::Check, InstallUse::Reads,
     check_command,
     [](CLI::App& sub, Cli& cli) {
       sub.add_flag("--ignore-rollout", cli.ignore_rollout,
                    "Report the published release as available even where its phased rollout has not come yet");
     },
     false},
    {"update", "Download and apply available update, then launch client", Command::Update, InstallUse::Changes,
     update_command,
     [](CLI::App& sub, Cli& cli) {
       sub.add_flag("--no-launch", cli.no_launch, "Don't launch client after update");
       sub.add_flag("--force", cli.force, "Install the published release even if it was rolled back here");
       sub.add_flag("--ignore-rollout", cli.ignore_rollout,
                    "Install the published release now, even where its phased rollout has not come yet");
     }},
    {"apply", "Apply already-downloaded update from staging directory", Command::Apply, InstallUse::Changes,
     apply_command,
     [](CLI::App& sub, Cli& cli) {
       // CLI11 enforces a required positional only when its subcommand was given, so a plain run
       // does not ask for it.
       sub.add_option("STAGING_DIR", cli.staging_dir, "Path to staging directory")->required();
     }},
    {"launch", "Just launch dmclient (used after successful update)", Command::Launch, InstallUse::Changes,
     launch_command, nullptr},
    // A rollback is what the guard would do; counted, it would do it under a crash-loop warning.
    {"rollback", "Restore from backup (rollback last update)", Command::Rollback, InstallUse::Restores,
     rollback_command, nullptr, false},
    {"status", "Print current update state as JSON", Command::ShowStatus, InstallUse::Reads, status_command, nullptr,
     false},
    // Counted: a crash loop is rolled back before `cleanup --all` could remove the backup it needs.
    {"cleanup", "Remove old backups and staging files", Command::Cleanup, InstallUse::Changes, cleanup_command,
     [](CLI::App& sub, Cli& cli) { sub.add_flag("--all", cli.all, "Also remove backups from successful updates"); }},
    {"install", "First-time installation from a package", Command::Install, InstallUse::Changes, install_command,
     [](CLI::App& sub, Cli& cli) { sub.add_option("PACKAGE", cli.package, "Path to .tar.zst package")->required(); }},
    {"confirm", "Confirm that the installed update starts (called by the game client)", Command::Confirm,
     InstallUse::Changes, confirm_command, nullptr, false},
    {"verify", "Check the installed files against the release's file list", Command::Verify, InstallUse::Reads,
     verify_command, nullptr, false},
    {"repair", "Fetch and replace the damaged files of the installation", Command::Repair, InstallUse::Changes,
     repair_command, nullptr, false},
};

// These belong to the top-level parser, and CLI11 hands no option back to the parent unless
// fallthrough is enabled. They therefore go before the subcommand: `--json check`, not `check
// --json`.
void define_options(CLI::App& app, Cli& cli) {
  app.add_option("--channel", cli.channel,
                 "Update channel: dev, int, gmt, ptr, prod Default is set at build time based on which "
                 "environment this updater was built for")
      ->option_text("CHANNEL");
  app.add_option("--install-dir", cli.install_dir, "Override install directory")->option_text("INSTALL_DIR");
  app.add_flag("-q,--quiet", cli.quiet, "Suppress progress output");
  app.add_flag("--json", cli.json, "Output as JSON (for integration with dmclient)");
  app.add_flag("--cli", cli.cli, "Force CLI mode (no GUI even when double-clicked)");
  app.add_flag("--gui", cli.gui, "Force GUI mode (show progress window)");
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  Cli cli;
  CLI::App app{
      "Duskmere game client updater\n\nWhen run without a subcommand, automatically updates and launches the game.",
      std::string(build::kProgramName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", build::kProgramName, build::kPackageVersion));
  // Zero is allowed because a plain run means update and launch; the upper limit keeps two
  // commands from being combined.
  app.require_subcommand(0, 1);
  define_options(app, cli);

  // CLI11 reports which subcommand object was parsed, not which Command it stands for, so the
  // pairs are kept here. The app owns the objects behind the pointers.
  std::vector<std::pair<CLI::App*, Command>> subs;
  for (const auto& spec : kSubcommands) {
    CLI::App* sub = app.add_subcommand(spec.name, spec.help);
    if (spec.configure != nullptr) spec.configure(*sub, cli);
    subs.emplace_back(sub, spec.command);
  }

  // The help and version exceptions derive from ParseError, so their handlers must stay ahead of
  // it; otherwise `--help` would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return {std::nullopt, app.exit(e, std::cout, std::cerr)};
  } catch (const CLI::CallForAllHelp& e) {
    return {std::nullopt, app.exit(e, std::cout, std::cerr)};
  } catch (const CLI::CallForVersion& e) {
    return {std::nullopt, app.exit(e, std::cout, std::cerr)};
  } catch (const CLI::ParseError& e) {
    // The status CLI11 returns varies with the kind of error and is dropped, so that each usage
    // error ends with 2.
    app.exit(e, std::cout, std::cerr);
    std::cerr << app.help("", CLI::AppFormatMode::Normal);
    return {std::nullopt, 2};
  }

  for (const auto& [sub, command] : subs) {
    // At most one entry matches; with none, command stays empty, which later code reads as a plain
    // run.
    if (sub->parsed()) cli.command = command;
  }
  // The parser still refers to the object moved from here, so nothing may be parsed after this
  // point.
  return {std::move(cli), 0};
}

std::string effective_channel(const Cli& cli) {
  return cli.channel ? *cli.channel : std::string(build::default_channel());
}

// The default directory depends on the channel: `--channel ptr` alone also selects the directory
// for ptr, while `--install-dir` wins over both.
std::filesystem::path effective_install_dir(const Cli& cli) {
  return cli.install_dir ? *cli.install_dir : default_install_dir(effective_channel(cli));
}

// With no arguments, a run from a terminal stays in the console and one without a terminal opens
// the window. `--cli` beats `--gui`, and a subcommand beats both.
bool choose_gui_mode(const Cli& cli, bool stdout_is_terminal) {
  return !cli.command && !cli.cli && (cli.gui || !stdout_is_terminal);
}

// The search result is used without an end check, so a value added to Command needs its row in the
// table first.
CommandAction command_action(const Cli& cli) {
  const Command command = cli.command.value_or(Command::Update);
  // Every command has its row.
  const SubcommandSpec* spec = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                            [command](const SubcommandSpec& row) { return row.command == command; });
  return {spec->use, spec->run, spec->counts_start};
}

}  // namespace dm
