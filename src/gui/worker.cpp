// The window's update run. It composes the same update steps as the command line, in its own
// order, with its status texts and progress, in the window's words where those differ
// (update/front_end_words.hpp), and reads the cancel flag at seven checkpoints. Where the two differ from a
// plain sequence of steps, the installation's safety wins:
// - it holds the install directory's lock like any run that changes the installation, and first
//   finishes what an earlier run left half done;
// - the backup is made before `applying` is saved and replaces .backup only whole (never removed
//   first), and an apply cut short keeps the last good backup;
// - a manifest whose signature a configured key refuses ends the run, and so does a signed
//   manifest published before the installed release (a replay);
// - `pending` is saved before the local manifest copy names the new release;
// - once a delta has changed files, a cancel or a failed download of the full package puts the
//   backup back before the run ends: it never ends between two releases.

#include "gui/worker.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "common/build_info.hpp"
#include "common/log.hpp"
#include "delta/delta.hpp"
#include "download/download.hpp"
#include "gui/install_check.hpp"
#include "install/client.hpp"
#include "install/layout.hpp"
#include "install/restore.hpp"
#include "install/session.hpp"
#include "install/state_store.hpp"
#include "install/tree.hpp"
#include "manifest/channels.hpp"
#include "self_update/self_update.hpp"
#include "update/apply.hpp"
#include "update/crash_guard.hpp"
#include "update/front_end_words.hpp"
#include "update/stale_files.hpp"
#include "update/unfinished.hpp"
#include "update/update_steps.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Stopped: the run ended early without an error (cancel flag, or a run that ended on its own
// terms such as up to date); it has sent what it had to send.
enum class Next { Go, Stop };
using Step = Result<Next>;

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kGui); }

class Worker {
 public:
  Worker(std::string channel, fs::path install_dir, HttpOptions http, SigningKeys keys, gui::Sender sender,
         CancelFlag cancel)
      : channel_(std::move(channel)),
        install_dir_(std::move(install_dir)),
        keys_(std::move(keys)),
        sender_(std::move(sender)),
        cancel_(std::move(cancel)),
        http_(std::move(http)) {
    http_.cancel = cancel_;
  }

  void run() {
    Status result = sequence();
    if (result || cancel_->load()) return;
    // The log is what a player sends in: it must hold what the window showed.
    logger()->error("Update failed: {}", result.error().joined());
    sender_.send(gui::Error{result.error().joined(), can_play()});
  }

 private:
  Status sequence() {
    DM_TRY_ASSIGN(const InstallLock lock, begin_install_work(install_dir_, InterruptedRestore::Finish, logger()));
    locked_ = true;
    for (Step (Worker::*step)() : {&Worker::crash_loop_check, &Worker::fetch, &Worker::decide, &Worker::download,
                                   &Worker::verify, &Worker::back_up, &Worker::install, &Worker::finish}) {
      DM_TRY_ASSIGN(const Next next, (this->*step)());
      if (next == Next::Stop) return {};
    }
    return {};
  }

  Next checkpoint() const { return cancel_->load() ? Next::Stop : Next::Go; }
  void status(std::string text) const { sender_.send(gui::Status{std::move(text)}); }
  void progress(double fraction) const { sender_.send(gui::Progress{static_cast<float>(fraction)}); }
  ProgressFn progress_from(double base, double span) const {
    return [this, base, span](double f) { progress(base + span * f); };
  }
  // What the shared steps report to the window: log lines under its target, status texts, and a
  // transfer's progress mapped onto [base, base + span].
  StepReporter reporter(double base, double span) const {
    return StepReporter{
        logger(), [this](std::string_view text) { status(std::string(text)); }, progress_from(base, span), {}};
  }

  Status launch() const {
    DM_TRY(check_client_may_start(install_dir_, store_.state));
    sender_.send(gui::Launching{});
    DM_TRY(launch_client(install_dir_));
    sender_.send(gui::Done{});
    return {};
  }

  // Steps 1 to 3: count this start while an update is pending; a crash loop rolls back and ends.
  Step crash_loop_check() {
    store_ = StateStore::load_in(install_dir_);
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    DM_TRY_ASSIGN(const bool crash_loop, count_startup(store_, now));
    if (crash_loop) return roll_back();
    return checkpoint();
  }

  // After a failure, whether the installed client can still be offered.
  bool can_play() const {
    return may_start_after_failure(install_dir_, store_.state, {.held_lock = locked_, .changed = touched_});
  }

  Step roll_back() {
    touched_ = true;
    status("Rolling back...");
    logger()->warn("{}", crash_loop_warning(FrontEnd::Window));
    const std::optional<std::string> from = release_rolled_back_from(install_dir_, store_.state);
    DM_TRY_ASSIGN(const RestoreOutcome restored, restore_last_good(install_dir_));
    if (restored == RestoreOutcome::BackupHoldsNoClient)
      logger()->warn("The backup holds no client to go back to; starting the installed one");
    if (restored == RestoreOutcome::Restored)
      DM_TRY(record_rollback(store_, crash_loop_rollback_error(FrontEnd::Window), from));
    DM_TRY(launch());
    return Next::Stop;
  }

  Step fetch() {
    status("Checking for updates...");
    progress(0.05);
    DM_TRY_ASSIGN(remote_, fetch_release_manifest(channel_, FrontEnd::Window, http_, *logger()));
    return checkpoint();
  }

  Step decide() {
    DM_TRY(verify_manifest_signature(remote_, channel_, keys_));
    DM_TRY_ASSIGN(const std::optional<Manifest> local, read_local_manifest(install_dir_));
    DM_TRY(check_manifest_not_replayed(remote_, local, channel_, keys_, std::chrono::system_clock::now()));
    InstallFacts facts = install_facts(install_dir_, store_.loaded, local);
    facts.now = std::chrono::system_clock::now();
    read_rollout_identity(facts, remote_, install_dir_, true, *logger());
    decision_ = decide_update(remote_, local, facts);
    const UpdateDecision& decision = decision_;
    installed_ = decision.installed;
    log_decision(decision, remote_.version, install_dir_, FrontEnd::Window, *logger());
    switch (decision.kind) {
      case UpdateKind::UpToDate:
        drop_release_downloads(remote_, install_dir_);
        status(fmt::format("Up to date ({})", installed_));
        progress(1.0);
        DM_TRY(launch());
        return Next::Stop;
      case UpdateKind::PutBack:
      case UpdateKind::HeldBack:
        if (decision.kind == UpdateKind::PutBack) DM_TRY(put_back());
        drop_release_downloads(remote_, install_dir_);
        status(decision.held_by == HoldReason::Rollout
                   ? fmt::format("Up to date ({}); {} is coming", installed_, remote_.version)
                   : fmt::format("Staying on {} ({} was rolled back)", installed_, remote_.version));
        progress(1.0);
        DM_TRY(launch());
        return Next::Stop;
      case UpdateKind::Unfinished:
      case UpdateKind::Update:
        status(fmt::format("Updating {} \u2192 {}", installed_, remote_.version));
        break;
      case UpdateKind::Redownload:
        status(is_first_install(decision) ? fmt::format("Installing {}...", remote_.version)
                                          : fmt::format("Re-downloading {} packages...", build::tool_type()));
        break;
    }
    return checkpoint();
  }

  // The tree an earlier run left half done goes back to the last good installation.
  Status put_back() {
    touched_ = true;
    status("Rolling back...");
    DM_TRY(put_back_last_good(install_dir_, store_, remote_.version, reporter(0.05, 0.0)));
    installed_ = installed_version(install_dir_).value_or(installed_);
    return {};
  }

  Step download() {
    DM_TRY_ASSIGN(package_, choose_package(remote_, FrontEnd::Window));
    DM_TRY(record_download_start(store_, install_dir_, remote_.version, installed_));
    DM_TRY(check_package_url(package_, install_dir_));
    // The list first: with it the room the update takes is known before any package byte comes.
    DM_TRY_ASSIGN(file_list_, fetch_file_list(remote_, channel_, install_dir_, reporter(0.05, 0.0), http_));
    std::optional<ChunkPlan> plan = plan_chunk_update(remote_, decision_, listed(), install_dir_, true, *logger());
    const ChunkPlan* planned = plan ? &*plan : nullptr;
    DM_TRY_ASSIGN(const UpdateRoom room,
                  check_room_before_fetch(remote_, decision_, listed(), planned, store_, install_dir_));
    if (auto bytes = cheaper_way_bytes(remote_, decision_, planned)) {
      status(fmt::format("Downloading update ({} instead of {})...", mib_text(*bytes), mib_text(package_.size_bytes)));
      DM_TRY_ASSIGN(delta_, prepare_cheaper_way(remote_, decision_, room, std::move(plan), channel_, install_dir_,
                                                reporter(0.1, 0.4), http_));
      if (delta_) return checkpoint();
      if (cancel_->load()) return Next::Stop;
    }
    DM_TRY(fetch_package([this] { say_verifying(); }));
    return checkpoint();
  }

  // `checking`: called once the bytes are in, before they are checked.
  Status fetch_package(std::function<void()> checking) {
    status("Downloading...");
    DM_TRY_ASSIGN(package_path_, fetch_verified_package(package_, channel_, install_dir_, FrontEnd::Window,
                                                        reporter(0.1, 0.4), std::move(checking), http_));
    return {};
  }

  void say_verifying() const {
    status("Verifying...");
    progress(0.52);
  }

  // The package is checked as its download ends (saying so then), a delta as it is prepared.
  Step verify() {
    if (delta_) say_verifying();
    return checkpoint();
  }

  // The installation is untouched until `applying` is saved: a refusal here (no room) leaves the
  // installed client to play.
  Step back_up() {
    status("Creating backup...");
    progress(0.55);
    ApplyOptions options{.target_version = remote_.version,
                         .installed_version = installed_,
                         .file_list = listed(),
                         .encoded_file_list = file_list_ ? std::string_view(file_list_->encoded) : std::string_view{},
                         .log = logger()};
    if (delta_) {
      options.unpack_room = delta_space_needed(delta_->index);
    } else {
      options.package = package_path_;
    }
    DM_TRY_ASSIGN(checked_, back_up_for_apply(install_dir_, store_, options));
    return checkpoint();
  }

  Step install() {
    status("Installing...");
    progress(0.6);
    // A release that could not be put in either left an apply unfinished (which Play refuses by
    // itself) or was put back from the backup, whole: its client can still be played.
    DM_TRY(install_release());
    touched_ = true;
    DM_TRY(remove_dropped_entries(install_dir_, listed(), logger(), listed_bytes()));
    log_post_extraction_check(install_dir_);
    return checkpoint();
  }

  // The delta when one was prepared; when it fails part way, the full package unpacked over the
  // installation gives the same tree (or, when it cannot be had, the backup is put back).
  Status install_release() {
    if (delta_ && apply_prepared_delta(*delta_, install_dir_, reporter(0.1, 0.4))) return {};
    if (delta_) {
      delta_.reset();
      return finish_after_failed_delta([this] { return refetch_package(); }, install_dir_, store_, reporter(0.1, 0.4));
    }
    log_extracting();
    return unpack_over_installation(*checked_, install_dir_);
  }

  Result<fs::path> refetch_package() {
    DM_TRY(fetch_package({}));
    log_extracting();
    return package_path_;
  }

  const FileList* listed() const { return file_list_ ? &file_list_->list : nullptr; }
  std::string_view listed_bytes() const {
    return file_list_ ? std::string_view(file_list_->encoded) : std::string_view{};
  }

  void log_extracting() const { logger()->info("Extracting {} to {}", package_path_.string(), install_dir_.string()); }

  // `pending` is saved before the local copy names the new release: a run cut short between the
  // two then finds `pending` and an older copy, and installs the release again, keeping .backup.
  Step finish() {
    DM_TRY_ASSIGN(const AssetOutcome assets,
                  sync_asset_bundle(remote_, channel_, install_dir_, reporter(0.65, 0.2), http_));
    if (assets == AssetOutcome::AlreadyCurrent) progress(0.85);
    status("Finalizing...");
    progress(0.9);
    if (Status s = self_update(install_dir_); !s) logger()->warn("Self-update skipped: {}", s.error().message);
    DM_TRY(finish_apply(install_dir_, store_, listed(), logger()));
    DM_TRY(save_file_list_copy(file_list_, install_dir_));
    DM_TRY(save_local_manifest(remote_, install_dir_));
    log_saved_manifest(remote_, *logger());
    (void)remove_tree(install_dir_ / kStagingDirName);
    progress(1.0);
    status("Update complete!");
    logger()->info("Launching {} from {}", kAppBundleName, install_dir_.string());
    DM_TRY(launch());
    return Next::Stop;
  }

  const std::string channel_;
  const fs::path install_dir_;
  const SigningKeys keys_;
  const gui::Sender sender_;
  const CancelFlag cancel_;
  HttpOptions http_;

  StateStore store_;
  Manifest remote_;
  std::string installed_;
  UpdateDecision decision_;
  PackageChoice package_;
  std::optional<ReadyDelta> delta_;
  std::optional<FetchedFileList> file_list_;
  fs::path package_path_;
  std::optional<CheckedPackage> checked_;  // the package checked before the backup (no delta)
  bool locked_ = false;                    // this run holds the install directory
  // This run changed files of the installation (and did not put the last good ones back).
  bool touched_ = false;
};

}  // namespace

void run_gui_worker(std::string channel, fs::path install_dir, HttpOptions http, SigningKeys keys, gui::Sender sender,
                    CancelFlag cancel) {
  Worker(std::move(channel), std::move(install_dir), std::move(http), std::move(keys), std::move(sender),
         std::move(cancel))
      .run();
}

}  // namespace dm
