// Entry point: parse, choose the run mode, set up logging, guard against crash loops, dispatch.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include "common/error.hpp"
#include "gui/gui.hpp"
#include "install/install_lock.hpp"
#include "install/session.hpp"
#include "main/cli.hpp"
#include "main/commands.hpp"
#include "main/logging.hpp"
#include "update/crash_guard.hpp"

namespace {

// A run that changes the installation takes the lock and first finishes a rollback that an
// earlier run left half done; read-only work takes the lock only when it is free soon.
struct Access {
  std::optional<dm::InstallLock> lock;
  dm::Status ready;
};

Access take_access(const std::filesystem::path& install_dir, dm::InstallUse use) {
  if (use == dm::InstallUse::Reads) return {dm::try_lock_install_dir(install_dir, dm::kReadOnlyLockWait), {}};
  const auto restore = use == dm::InstallUse::Restores ? dm::InterruptedRestore::Leave : dm::InterruptedRestore::Finish;
  auto lock = dm::begin_install_work(install_dir, restore, dm::log::get(dm::log::kMain));
  if (!lock) return {std::nullopt, tl::unexpected(std::move(lock.error()))};
  return {std::move(*lock), {}};
}

// `passed`: an error the run went on past, reported like a failure's without changing the status.
int finish(const dm::Result<int>& result, const std::optional<dm::Error>& passed = std::nullopt) {
  std::fflush(stdout);
  if (passed) std::cerr << dm::format_error_report(*passed) << std::flush;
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

  // The build settings are read here once; every step below is given them.
  dm::RunContext ctx{cli,
                     dm::effective_channel(cli),
                     dm::effective_install_dir(cli),
                     dm::HttpOptions{},
                     dm::built_signing_keys(),
                     {},
                     false,
                     std::nullopt};

  if (dm::choose_gui_mode(cli, isatty(STDOUT_FILENO) == 1)) {
    dm::init_gui_logging(ctx.install_dir);
    return finish(dm::as_exit(dm::run_gui(ctx.channel, ctx.install_dir, ctx.http, ctx.keys)));
  }

  dm::init_console_logging(cli.quiet);
  dm::log_startup_lines(ctx.channel, ctx.install_dir, ctx.keys);

  const dm::CommandAction action = dm::command_action(cli);
  const Access access = take_access(ctx.install_dir, action.use);
  if (!access.ready) return finish(dm::as_exit(access.ready));
  // An unreadable or invalid state file means no pending update; it is replaced by the next save.
  ctx.store = dm::StateStore::load_in(ctx.install_dir);
  ctx.holds_lock = access.lock.has_value();
  if (action.counts_start) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    dm::GuardOutcome guard = dm::run_crash_loop_guard(ctx.install_dir, ctx.store, now, dm::log::get(dm::log::kMain));
    if (guard.stop) return finish(dm::as_exit(std::move(guard.result)));
  }
  const dm::Result<int> result = action.run(ctx);
  return finish(result, ctx.passed_error);
}
