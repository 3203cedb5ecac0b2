#pragma once
// What each subcommand runs, given what the entry point prepared for it. The command-line table
// (cli.cpp) pairs every subcommand with one of these.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "download/http.hpp"
#include "install/state_store.hpp"
#include "main/cli.hpp"
#include "manifest/channels.hpp"

namespace dm {

struct RunContext {
  const Cli& cli;
  std::string channel;
  std::filesystem::path install_dir;
  HttpOptions http;         // built once by the entry point for every request of the run
  SigningKeys keys;         // the build's signing keys, read once by the entry point
  StateStore store;         // as the crash-loop guard left it
  bool holds_lock = false;  // the install directory's lock (a read-only command may run without it)
  // An error the run went on past (an update that failed before it changed anything, after which
  // the installed client started); the entry point reports it on standard error.
  std::optional<Error> passed_error;
};

// The exit status of a flow that returns plain success or failure: 0, or its error.
Result<int> as_exit(Status status);

// Each returns the run's exit status, or the error the entry point reports.
Result<int> check_command(RunContext& ctx);
Result<int> update_command(RunContext& ctx);
Result<int> apply_command(RunContext& ctx);
Result<int> launch_command(RunContext& ctx);
Result<int> rollback_command(RunContext& ctx);
Result<int> status_command(RunContext& ctx);
Result<int> cleanup_command(RunContext& ctx);
Result<int> install_command(RunContext& ctx);
Result<int> confirm_command(RunContext& ctx);
Result<int> verify_command(RunContext& ctx);
Result<int> repair_command(RunContext& ctx);

}  // namespace dm
