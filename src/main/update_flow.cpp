#include "main/update_flow.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/build_info.hpp"
#include "common/log.hpp"
#include "delta/delta.hpp"
#include "download/download.hpp"
#include "install/backup.hpp"
#include "install/client.hpp"
#include "install/layout.hpp"
#include "main/logging.hpp"
#include "manifest/channels.hpp"
#include "update/apply.hpp"
#include "update/front_end_words.hpp"
#include "update/unfinished.hpp"
#include "update/update_steps.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kMain); }

// JSON output has no progress lines.
ProgressFn progress_printer(std::string_view label, OutputFormat format) {
  if (format == OutputFormat::Json) return [](double) {};
  return console_progress(std::string(label));
}

// What one update run works with, besides the release it fetched.
struct UpdateRun {
  std::string_view channel;
  const fs::path& install_dir;
  const HttpOptions& http;
  OutputFormat format;
  // Set right before the first step that changes files of the installation: a failure before it
  // leaves the installed client as good as it was.
  bool changed = false;
};

// Downloads and verifies the package into staging, below `install_dir`. Returns the verified file.
Result<fs::path> fetch_package(const UpdateRun& run, const PackageChoice& choice, const fs::path& install_dir) {
  return fetch_verified_package(
      choice, run.channel, install_dir, FrontEnd::CommandLine, command_line_reporter("Downloading", run.format),
      [] {
        end_progress_line();
        logger()->info("Verifying package integrity...");
      },
      run.http);
}

// U6 to U11: choose and record the package, then bring the installation to the release: through
// its delta when one applies, else (or when the delta fails) through the full package. The
// release's file list is fetched first: with it the room the update takes is checked before any
// package byte is fetched or anything copied. It is returned for the list copy.
Result<std::optional<FetchedFileList>> download_and_apply(UpdateRun& run, const Manifest& remote,
                                                          const UpdateDecision& decision, StateStore& store) {
  DM_TRY_ASSIGN(const PackageChoice choice, choose_package(remote, FrontEnd::CommandLine));
  DM_TRY(record_download_start(store, run.install_dir, remote.version, decision.installed));
  DM_TRY(check_package_url(choice, run.install_dir));
  DM_TRY_ASSIGN(std::optional<FetchedFileList> list,
                fetch_file_list(remote, run.channel, run.install_dir, command_line_reporter("Downloading", run.format),
                                run.http));
  const FileList* listed = list ? &list->list : nullptr;
  std::optional<ChunkPlan> plan = plan_chunk_update(remote, decision, listed, run.install_dir, true, *logger());
  DM_TRY_ASSIGN(const UpdateRoom room,
                check_room_before_fetch(remote, decision, listed, plan ? &*plan : nullptr, store, run.install_dir));

  ApplyOptions options{.target_version = remote.version,
                       .installed_version = decision.installed,
                       .file_list = listed,
                       .encoded_file_list = list ? std::string_view(list->encoded) : std::string_view{},
                       .log = logger()};
  const bool chunks = cheapest_way(remote, decision, plan ? &*plan : nullptr) == UpdateWay::Chunks;
  DM_TRY_ASSIGN(std::optional<ReadyDelta> delta,
                prepare_cheaper_way(
                    remote, decision, room, std::move(plan), run.channel, run.install_dir,
                    command_line_reporter(chunks ? "Downloading chunks" : "Downloading delta", run.format), run.http));
  if (delta) {
    options.unpack_room = delta_space_needed(delta->index);
    options.unpack = [&](const fs::path& dir) -> Status {
      const StepReporter steps = command_line_reporter("Downloading", run.format);
      if (apply_prepared_delta(*delta, dir, steps)) return {};
      return finish_after_failed_delta([&] { return fetch_package(run, choice, dir); }, dir, store, steps);
    };
  } else {
    // Unpack exactly the file that was verified, never whichever package a listing yields first.
    DM_TRY_ASSIGN(options.package, fetch_package(run, choice, run.install_dir));
  }
  run.changed = true;
  DM_TRY(apply_update(run.install_dir / kStagingDirName, run.install_dir, store, options));
  return list;
}

// Why check --json does not offer the release: a game client can show "update coming" for a
// rollout, or that `update --force` would take a release rolled back from.
nlohmann::ordered_json held_back_json(const UpdateDecision& decision) {
  // A rollback hold carries only a message and a reason. A rollout hold adds the percentage and
  // this installation's place, so a reader must look at reason before expecting those two keys.
  if (decision.held_by == HoldReason::RolledBack)
    return {{"message", std::string(kHeldBackReason)}, {"reason", "rolled_back"}};
  return {{"message", rollout_hold_reason(decision.rollout)},
          {"percent", decision.rollout.percent},
          {"place", shown_place(decision.rollout.place)},
          {"reason", "rollout"}};
}

// The decision over the installation's facts and its stand in the release's rollout.
UpdateDecision decide(const Manifest& remote, const std::optional<Manifest>& local, InstallFacts facts,
                      bool ignore_rollout, const fs::path& install_dir, bool may_save_identity) {
  // facts was passed by value, so filling in these fields does not alter the caller's copy. They
  // have to be set before decide_update, which judges by them.
  facts.ignore_rollout = ignore_rollout;
  facts.now = std::chrono::system_clock::now();
  read_rollout_identity(facts, remote, install_dir, may_save_identity, *logger());
  return decide_update(remote, local, facts);
}

// Everything of an update run before the client starts.
Status update_installation(UpdateRun& run, StateStore& store, const SigningKeys& keys,
                           const UpdateRunOptions& options) {
  logger()->info("Checking for updates...");
  DM_TRY_ASSIGN(const Manifest remote, fetch_release_manifest(run.channel, FrontEnd::CommandLine, run.http, *logger()));
  DM_TRY(verify_manifest_signature(remote, run.channel, keys));

  DM_TRY_ASSIGN(const std::optional<Manifest> local, read_local_manifest(run.install_dir));
  DM_TRY(check_manifest_not_replayed(remote, local, run.channel, keys, std::chrono::system_clock::now()));

  const UpdateDecision decision =
      decide(remote, local, install_facts(run.install_dir, store.state, local, options.force), options.ignore_rollout,
             run.install_dir, true);
  log_decision(decision, remote.version, run.install_dir, FrontEnd::CommandLine, *logger());
  if (decision.kind == UpdateKind::UpToDate || decision.kind == UpdateKind::HeldBack) {
    drop_release_downloads(remote, run.install_dir);
    return {};
  }
  if (decision.kind == UpdateKind::PutBack) {
    run.changed = true;
    DM_TRY(
        put_back_last_good(run.install_dir, store, remote.version, command_line_reporter("Restoring", options.format)));
    drop_release_downloads(remote, run.install_dir);
    return {};
  }
  DM_TRY_ASSIGN(const std::optional<FetchedFileList> list, download_and_apply(run, remote, decision, store));
  DM_TRY(sync_asset_bundle(remote, run.channel, run.install_dir,
                           command_line_reporter("Downloading assets", options.format), run.http));
  DM_TRY(save_file_list_copy(list, run.install_dir));
  DM_TRY(save_local_manifest(remote, run.install_dir));
  log_saved_manifest(remote, *logger());
  return {};
}

// What the update would download, the chunk way's bytes included: the release's file list is
// read from the host for that (nothing is written).
std::uint64_t check_download_bytes(const Manifest& remote, const std::optional<Manifest>& local,
                                   const UpdateDecision& decision, std::string_view channel,
                                   const fs::path& install_dir, const HttpOptions& http) {
  std::optional<ChunkPlan> plan;
  if (remote.content_store && remote.file_list) {
    Result<std::optional<FileList>> list = read_published_file_list(remote, channel, install_dir, http);
    if (list && *list) plan = plan_chunk_update(remote, decision, &**list, install_dir, false, *logger());
  }
  return download_size(remote, local, decision, install_dir, plan ? &*plan : nullptr);
}

}  // namespace

StepReporter command_line_reporter(std::string_view label, OutputFormat format) {
  // progress_printer copies the label, so the reporter may be kept after the caller's label text
  // is gone.
  return StepReporter{logger(), {}, progress_printer(label, format), [] { end_progress_line(); }};
}

Result<int> run_check(std::string_view channel, const fs::path& install_dir, const UpdateState& state,
                      const HttpOptions& http, const CheckOptions& options) {
  logger()->info("Checking for updates...");
  DM_TRY_ASSIGN(const Manifest remote, fetch_release_manifest(channel, FrontEnd::CommandLine, http, *logger()));
  DM_TRY_ASSIGN(const std::optional<Manifest> local, read_local_manifest(install_dir));

  const std::string installed = local_version(local);
  const UpdateDecision decision = decide(remote, local, install_facts(install_dir, state, local),
                                         options.ignore_rollout, install_dir, options.may_save_identity);
  const bool held_back = decision.kind == UpdateKind::HeldBack || decision.kind == UpdateKind::PutBack;
  // Held back, nothing would be installed now: a client offering a restart would only restart.
  const bool available = !held_back && (remote.version != installed || decision.kind == UpdateKind::Unfinished);
  if (options.format == OutputFormat::Json) {
    nlohmann::ordered_json out;
    out["channel"] = std::string(channel);
    out["current_version"] = installed;
    if (held_back) out["held_back"] = held_back_json(decision);
    out["latest_version"] = remote.version;
    out["update_available"] = available;
    if (available) out["download_bytes"] = check_download_bytes(remote, local, decision, channel, install_dir, http);
    fmt::print(stdout, "{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } else if (held_back) {
    logger()->info("{}", held_back_line(decision, remote.version));
  } else if (available) {
    logger()->info("Update available: {} -> {}", installed, remote.version);
  } else {
    logger()->info("Already up to date: {}", installed);
  }
  return available ? 0 : 1;
}

Result<UpdateOutcome> run_update(std::string_view channel, const fs::path& install_dir, StateStore& store,
                                 const HttpOptions& http, const SigningKeys& keys, const UpdateRunOptions& options) {
  UpdateRun run{channel, install_dir, http, options.format};
  Status updated = update_installation(run, store, keys, options);
  if (!options.launch_client) {
    DM_TRY(updated);
    return UpdateOutcome{};
  }
  UpdateOutcome outcome;
  if (!updated) {
    // Nothing of the installation changed: the player still gets the game, as from the window's "Play".
    if (!may_start_after_failure(install_dir, store.state, {.held_lock = options.holds_lock, .changed = run.changed}))
      return tl::unexpected(std::move(updated.error()));
    logger()->error("Update failed: {}", updated.error().joined());
    logger()->warn("Starting the installed client: the failed update changed nothing in {}", install_dir.string());
    outcome.failed = std::move(updated.error());
  }
  DM_TRY(check_client_may_start(install_dir, store.state));
  DM_TRY(launch_client_command(install_dir));
  return outcome;
}

}  // namespace dm
