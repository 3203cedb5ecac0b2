/*
 * Connects the command table to the flows that do the work: each command picks what its flow needs
 * out of the RunContext and returns an exit status or an error. Flows that merely succeed or fail
 * go through as_exit, while run_check and run_verify supply their own status. Some flows receive
 * the whole state store, others just the state in it.
 */
#include "main/commands.hpp"

#include "install/client.hpp"
#include "install/restore.hpp"
#include "main/maintenance.hpp"
#include "main/update_flow.hpp"
#include "main/verify_flow.hpp"
#include "update/apply.hpp"
#include "update/crash_guard.hpp"
#include "update/unfinished.hpp"

namespace dm {

Result<int> as_exit(Status status) {
  DM_TRY(status);
  return 0;
}

namespace {

OutputFormat output_format(const Cli& cli) { return cli.json ? OutputFormat::Json : OutputFormat::Text; }

}  // namespace

Result<int> check_command(RunContext& ctx) {
  const CheckOptions options{
      .format = output_format(ctx.cli), .ignore_rollout = ctx.cli.ignore_rollout, .may_save_identity = ctx.holds_lock};
  // A reading command may run without the lock, so holds_lock decides whether this flow may save
  // an identity.
  return run_check(ctx.channel, ctx.install_dir, ctx.store.state, ctx.http, options);
}

Result<int> update_command(RunContext& ctx) {
  // Without a subcommand the run always launches the client.
  const UpdateRunOptions options{.launch_client = !ctx.cli.command || !ctx.cli.no_launch,
                                 .holds_lock = ctx.holds_lock,
                                 .format = output_format(ctx.cli),
                                 .force = ctx.cli.force,
                                 .ignore_rollout = ctx.cli.ignore_rollout};
  // An error returned by run_update ends the command here, whereas one carried in outcome.failed
  // is passed on and the exit status stays 0.
  DM_TRY_ASSIGN(UpdateOutcome outcome,
                run_update(ctx.channel, ctx.install_dir, ctx.store, ctx.http, ctx.keys, options));
  // The client started, which is what a launcher runs the updater for: exit 0, the error reported.
  ctx.passed_error = std::move(outcome.failed);
  return 0;
}

Result<int> apply_command(RunContext& ctx) {
  return as_exit(
      apply_update(ctx.cli.staging_dir, ctx.install_dir, ctx.store, ApplyOptions{.log = log::get(log::kMain)}));
}

Result<int> launch_command(RunContext& ctx) {
  // Must come before the launch, so that a refusal is returned with no client started.
  DM_TRY(check_client_may_start(ctx.install_dir, ctx.store.state));
  return as_exit(launch_client_command(ctx.install_dir));
}

Result<int> rollback_command(RunContext& ctx) {
  // The table marks this command Restores, so no half-done rollback is finished for it beforehand.
  return as_exit(roll_back_installation(ctx.install_dir, ctx.store, log::get(log::kMain)));
}

Result<int> status_command(RunContext& ctx) {
  return as_exit(run_status(ctx.store.state, output_format(ctx.cli), ctx.keys));
}

Result<int> cleanup_command(RunContext& ctx) {
  // Without `--all` the scope is Staging.
  return as_exit(
      run_cleanup(ctx.install_dir, ctx.cli.all ? CleanupScope::All : CleanupScope::Staging, ctx.store.state));
}

Result<int> install_command(RunContext& ctx) {
  return as_exit(first_install(ctx.cli.package, ctx.install_dir, log::get(log::kMain)));
}

Result<int> confirm_command(RunContext& ctx) {
  return as_exit(run_confirm(ctx.install_dir, ctx.store, output_format(ctx.cli)));
}

Result<int> verify_command(RunContext& ctx) {
  return run_verify(ctx.channel, ctx.install_dir, ctx.http, output_format(ctx.cli), ctx.store.state, ctx.holds_lock);
}

Result<int> repair_command(RunContext& ctx) {
  return as_exit(run_repair(ctx.channel, ctx.install_dir, ctx.http, output_format(ctx.cli)));
}

}  // namespace dm
