// Entry point: parse, choose the run mode, set up logging, guard against crash loops, dispatch.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include "common/error.hpp"
#include "gui/gui.hpp"
#include "main/apply.hpp"
#include "main/cli.hpp"
#include "main/crash_guard.hpp"
#include "main/install_lock.hpp"
#include "main/layout.hpp"
#include "main/logging.hpp"
#include "main/maintenance.hpp"
#include "main/session.hpp"
#include "main/update_flow.hpp"
#include "platform/macos/client.hpp"

namespace {

using dm::Command;

struct RunContext {
  const dm::Cli& cli;
  std::string channel;
  std::filesystem::path install_dir;
  std::filesystem::path state_path;
  dm::UpdateState state;
};

// Exit status of a flow that returns plain success or failure.
dm::Result<int> as_exit(dm::Status status) {
  if (!status) return tl::unexpected(std::move(status.error()));
  return 0;
}

dm::Result<int> dispatch(RunContext& ctx) {
  const dm::Cli& cli = ctx.cli;
  switch (cli.command.value_or(Command::Update)) {
    case Command::Check:
      return dm::run_check(ctx.channel, ctx.install_dir, cli.json);
    case Command::Update:
      return as_exit(dm::run_update(ctx.channel, ctx.install_dir, ctx.state, ctx.state_path,
                                    cli.command ? cli.no_launch : false, cli.json));
    case Command::Apply:
      return as_exit(dm::apply_update(cli.staging_dir, ctx.install_dir, ctx.state, ctx.state_path));
    case Command::Launch:
      return as_exit(dm::launch_client_command(ctx.install_dir));
    case Command::Rollback:
      return as_exit(dm::run_rollback(ctx.install_dir, ctx.state, ctx.state_path));
    case Command::ShowStatus:
      return as_exit(dm::run_status(ctx.state, cli.json));
    case Command::Cleanup:
      return as_exit(dm::run_cleanup(ctx.install_dir, cli.all));
    case Command::Install:
      return as_exit(dm::install_package(cli.package, ctx.install_dir));
  }
  return 0;
}

// Work that only reads the installation; everything else changes it or the state and holds the
// install directory's lock for the whole run.
bool read_only(const dm::Cli& cli) {
  const Command command = cli.command.value_or(Command::Update);
  return command == Command::Check || command == Command::ShowStatus || command == Command::Launch;
}

// A run that changes the installation takes the lock and first finishes a rollback that an
// earlier run left half done; read-only work takes the lock only when it is free soon, and then
// counts the start as usual.
struct Access {
  std::optional<dm::InstallLock> lock;
  dm::Status ready;
};

Access take_access(const RunContext& ctx) {
  if (read_only(ctx.cli)) return {dm::try_lock_install_dir(ctx.install_dir, dm::kReadOnlyLockWait), {}};
  auto lock = dm::begin_install_work(ctx.install_dir, ctx.cli.command != Command::Rollback);
  if (!lock) return {std::nullopt, tl::unexpected(std::move(lock.error()))};
  return {std::move(*lock), {}};
}

int finish(const dm::Result<int>& result) {
  std::fflush(stdout);
  if (result) return *result;
  std::cerr << dm::format_error_report(result.error()) << std::flush;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // An ignored SIGCHLD inherited from the parent would make every wait for tar fail.
  std::signal(SIGCHLD, SIG_DFL);
  const dm::ParseOutcome parsed = dm::parse_command_line(argc, argv);
  if (!parsed.cli) return parsed.exit_code;
  const dm::Cli& cli = *parsed.cli;

  RunContext ctx{cli, dm::effective_channel(cli), dm::effective_install_dir(cli), {}, {}};
  ctx.state_path = ctx.install_dir / dm::kStateFileName;

  if (dm::choose_gui_mode(cli, isatty(STDOUT_FILENO) == 1)) {
    dm::init_gui_logging(ctx.install_dir);
    return finish(as_exit(dm::run_gui(ctx.channel, ctx.install_dir)));
  }

  dm::init_console_logging(cli.quiet);
  dm::log_startup_lines(ctx.channel, ctx.install_dir);

  const Access access = take_access(ctx);
  if (!access.ready) return finish(as_exit(access.ready));
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const bool may_write = !read_only(cli) || access.lock.has_value();
  dm::GuardOutcome guard = dm::run_crash_loop_guard(ctx.install_dir, ctx.state_path, now, may_write);
  if (guard.stop) return finish(as_exit(std::move(guard.result)));
  ctx.state = std::move(guard.state);
  return finish(dispatch(ctx));
}
