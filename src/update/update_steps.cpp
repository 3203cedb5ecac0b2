/*
 * Compares the published release with what is installed, decides what to do about it, and supplies
 * the steps that carry the decision out. install_facts and read_rollout_identity collect what the
 * records say, and decide_update turns that into an UpdateDecision which the later steps read. For
 * an update, plan_chunk_update, check_room_before_fetch and prepare_cheaper_way follow in that
 * order and need the same decision and plan, because each asks cheapest_way again and relies on
 * the same answer. Preparing works in staging; apply_prepared_delta and finish_after_failed_delta
 * change the installation itself. Failure of a cheaper way normally means falling back to the full
 * package, not ending the run.
 */
#include "update/update_steps.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/utf8.hpp"
#include "delta/delta.hpp"
#include "install/backup.hpp"
#include "install/beneath.hpp"
#include "install/client.hpp"
#include "install/file_record.hpp"
#include "install/identity.hpp"
#include "install/layout.hpp"
#include "install/marker.hpp"
#include "install/restore.hpp"
#include "install/tree.hpp"
#include "manifest/channels.hpp"
#include "platform/atomic_file.hpp"
#include "update/apply.hpp"
#include "update/applying_lists.hpp"
#include "update/chunk_fetch.hpp"
#include "update/crash_guard.hpp"
#include "update/unfinished.hpp"

namespace dm {

namespace fs = std::filesystem;

InstallFacts install_facts(const fs::path& install_dir, const UpdateState& state, const std::optional<Manifest>& local,
                           bool force) {
  const bool rolled_back = state.status == UpdateStatus::RolledBack;
  const UnfinishedWork unfinished =
      find_unfinished_work(install_dir, state, local ? std::optional(local->version) : std::nullopt);
  // ignore_rollout, installation_id and now keep their defaults here; the caller sets the first
  // and last, and read_rollout_identity the second, before decide_update judges a rollout.
  InstallFacts facts;
  // A repair cut short left a damaged tree: installing the release again finishes it.
  facts.cut_short = static_cast<bool>(unfinished);
  // For other kinds of unfinished work the target stays empty. It then equals no published
  // version, so under a hold decide_update prefers the backup.
  if (unfinished.kind == UnfinishedKind::Apply || unfinished.kind == UnfinishedKind::Update)
    facts.unfinished_target = unfinished.version;
  facts.backup_holds_client = holds_client(install_dir / kBackupDirName);
  // A version still in the record under another status is not passed on, so it holds nothing back.
  facts.rolled_back_from = rolled_back ? state.rolled_back_from : std::nullopt;
  facts.force = force;
  return facts;
}

void read_rollout_identity(InstallFacts& facts, const Manifest& remote, const fs::path& install_dir, bool may_save,
                           spdlog::logger& log) {
  // ignore_rollout must be set before this call. With it, or without a rollout, no identity is
  // read or created and installation_id stays as it was.
  if (!remote.rollout || facts.ignore_rollout) return;
  InstallationId loaded = load_installation_id(install_dir, may_save);
  facts.installation_id = std::move(loaded.id);
  // An identity that was read as it stood needs no log line; the rest of the method only words how
  // a new one came about.
  if (loaded.origin == InstallationId::Origin::Read) return;
  const char* what = loaded.origin == InstallationId::Origin::Created ? "missing" : "malformed";
  // A failed save is tested before unsaved, so a run that tried to save and could not gets the
  // warning, not the line about a check that saves nothing.
  if (loaded.save_error)
    log.warn("The installation's identity ({}) was {}; using a new one, which could not be saved: {}",
             kInstallationIdName, what, loaded.save_error->joined());
  else if (loaded.unsaved)
    log.info("The installation's identity ({}) is {}; using a new one for this check only (nothing is saved)",
             kInstallationIdName, what);
  else
    log.info("The installation's identity ({}) was {}; made a new one", kInstallationIdName, what);
}

namespace {

// Whether a hold applies to `decision` (kind Update or Redownload); sets why when it does.
bool held(UpdateDecision& decision, const Manifest& remote, bool installed_game, const InstallFacts& facts) {
  // Whatever the local copy says, the release rolled back from stays off until another is published.
  if (!facts.force && facts.rolled_back_from == remote.version) {
    // This hold is tested before the rollout and also covers a Redownload without a local copy. An
    // empty rolled_back_from equals no version, so it never gets here.
    decision.held_by = HoldReason::RolledBack;
    return true;
  }
  // A rollout paces updates of installed players only.
  const bool another_version = installed_game && remote.version != decision.installed;
  // A wrong-tool-type copy of the published version is not paced, since its version does not
  // change: installed 1.5 and published 1.5 gives false here, installed 1.4 goes on to the
  // rollout.
  if (!another_version || !remote.rollout || facts.ignore_rollout) return false;
  decision.rollout = rollout_stand(remote, facts.installation_id, facts.now);
  // Set even when the rollout has reached the installation and the result is false, so held_by and
  // rollout say nothing by themselves; kind or hold_overridden has to show that a hold was found.
  decision.held_by = HoldReason::Rollout;
  return !decision.rollout.reached();
}

}  // namespace

UpdateDecision decide_update(const Manifest& remote, const std::optional<Manifest>& local, const InstallFacts& facts) {
  UpdateDecision decision;
  decision.installed = local_version(local);
  decision.wrong_tool_type = local && !has_player_package(*local);
  // Tested before the versions: a missing copy counts as "0.0.0" and a wrong-type copy may carry
  // the published version, and neither may end as UpToDate.
  if (!local || decision.wrong_tool_type) {
    decision.kind = UpdateKind::Redownload;
  } else if (remote.version != decision.installed) {
    decision.kind = UpdateKind::Update;
  } else {
    // cut_short decides the kind only when the versions match. With another version published the
    // answer is Update either way, and cut_short matters again only if a hold applies.
    decision.kind = facts.cut_short ? UpdateKind::Unfinished : UpdateKind::UpToDate;
  }
  const bool installs = decision.kind == UpdateKind::Update || decision.kind == UpdateKind::Redownload;
  // UpToDate and Unfinished leave here without asking held, so finishing a cut-short apply of the
  // installed version is never stopped by a hold.
  if (!installs || !held(decision, remote, local.has_value(), facts)) return decision;
  if (!facts.cut_short) {
    decision.kind = UpdateKind::HeldBack;
    return decision;
  }
  // A tree an earlier run left half done is never started as it is: the apply it was is finished,
  // or the last good installation comes back; only without one is the held release installed.
  decision.hold_overridden = true;
  // Say 1.2 is published and held. A cut-short apply of 1.2 keeps its kind and is finished; a
  // cut-short apply of 1.1 becomes PutBack if the backup holds a client, and otherwise 1.2 is
  // installed over it.
  if (facts.unfinished_target != remote.version && facts.backup_holds_client) decision.kind = UpdateKind::PutBack;
  return decision;
}

std::string rollout_hold_reason(const RolloutStand& stand) {
  return fmt::format("it is rolled out to {}% of players and this installation's place is {:.2f}", stand.percent,
                     shown_place(stand.place));
}

std::string hold_overridden_line(const UpdateDecision& decision, std::string_view version) {
  const std::string reason =
      decision.held_by == HoldReason::Rollout ? rollout_hold_reason(decision.rollout) : std::string(kHeldBackReason);
  return fmt::format("An earlier run left the installation half done; installing {} now although {}", version, reason);
}

bool is_first_install(const UpdateDecision& decision) {
  // Redownload is also the verdict on a local copy of another tool type, which is there.
  return decision.kind == UpdateKind::Redownload && !decision.wrong_tool_type;
}

std::string redownload_line(const UpdateDecision& decision, std::string_view version, const fs::path& install_dir) {
  if (is_first_install(decision))
    return fmt::format("Installing {}: no installed release in {}", version, install_dir.string());
  return fmt::format("Re-downloading: version {} same but local manifest has wrong tool type packages",
                     decision.installed);
}

// Each hold has its own way out, and the line must name the right one: held skips the rollback
// test for force and the rollout test for ignore_rollout, and neither flag lifts the other hold.
std::string held_back_line(const UpdateDecision& decision, std::string_view version) {
  if (decision.held_by == HoldReason::Rollout)
    return fmt::format("Not installing {} yet: {} (`update --ignore-rollout` installs it now)", version,
                       rollout_hold_reason(decision.rollout));
  return fmt::format("Not installing {} again: {}; staying on {} (`update --force` installs it anyway)", version,
                     kHeldBackReason, decision.installed);
}

Status put_back_last_good(const fs::path& install_dir, StateStore& store, std::string_view version,
                          const StepReporter& reporter) {
  // Found before the restore, while the tree still shows what was cut short; the log line and the
  // saved error both use it.
  const UnfinishedWork work = find_unfinished_work(install_dir, store.state, installed_version(install_dir));
  reporter.log->warn("{}; putting the backup back while {} is held back", unfinished_text(work), version);
  DM_TRY_ASSIGN(const RestoreOutcome restored, restore_last_good(install_dir));
  // A restore that ran without error but put nothing back counts as a failure, so the state is not
  // marked RolledBack for a tree that did not change.
  if (restored != RestoreOutcome::Restored) return fail("No backup available for rollback");
  return store.update([&](UpdateState& state) {
    state.status = UpdateStatus::RolledBack;
    state.error = fmt::format("{}; the backup was put back while {} is held back", unfinished_text(work), version);
  });
}

namespace {

// The release .backup holds, by the manifest copy inside it ("0.0.0" for the backup of an empty
// directory); nullopt without a readable backup.
std::optional<std::string> backup_version(const fs::path& install_dir) {
  const fs::path backup = install_dir / kBackupDirName;
  if (!entry_present(backup)) return std::nullopt;
  // An unreadable manifest copy gives nullopt, like a missing backup, and record_download_start
  // then falls back to what the state says.
  Result<std::optional<Manifest>> copy = read_local_manifest(backup);
  if (!copy) return std::nullopt;
  return local_version(*copy);
}

}  // namespace

Status record_download_start(StateStore& store, const fs::path& install_dir, const std::string& target,
                             const std::string& installed) {
  // The apply keeps the backup it finds, so the release it goes back to is the backup's.
  const bool kept = keeps_backup(install_dir, store.loaded, target, installed);
  std::optional<std::string> old = kept ? backup_version(install_dir) : std::nullopt;
  // The order is the backup's own manifest, then the old_version already recorded, then the
  // installed version. With a kept backup of 1.0 under a tree that says 1.1, old_version becomes
  // 1.0; without a kept backup it is 1.1.
  if (!old) old = kept && store.state.old_version ? store.state.old_version : installed;
  return store.update([&](UpdateState& state) {
    if (!apply_unfinished(state, target, installed)) state.status = UpdateStatus::Downloading;
    // Starting a download ends the rollback hold: a later run finds no version here to hold back.
    state.rolled_back_from.reset();
    state.new_version = target;
    state.old_version = old;
  });
}

std::optional<DeltaInfo> find_package_delta(const Manifest& remote, const UpdateDecision& decision) {
  // A delta needs a different, installed version to build on. UpToDate and Unfinished already name
  // the published version, and Redownload has no usable base.
  if (decision.kind != UpdateKind::Update) return std::nullopt;
  for (const DeltaInfo& delta : remote.deltas) {
    // The first match wins if the release lists several deltas from the same version.
    if (delta.from == decision.installed) return delta;
  }
  return std::nullopt;
}

namespace {

// A list of a publisher that cuts files into chunks. The store of an earlier one keeps whole files
// only: a changed large file would cost as much as in the package, so its package stays the way.
bool names_chunks(const FileList& list) {
  return std::any_of(list.entries.begin(), list.entries.end(),
                     [](const FileListEntry& e) { return !e.chunks.empty(); });
}

}  // namespace

std::optional<ChunkPlan> plan_chunk_update(const Manifest& remote, const UpdateDecision& decision, const FileList* list,
                                           const fs::path& install_dir, bool may_save_record, spdlog::logger& log) {
  // Unlike a package delta, the chunk way also serves Unfinished, since it does not depend on a
  // listed step from one version to another.
  const bool updates = decision.kind == UpdateKind::Update || decision.kind == UpdateKind::Unfinished;
  // These tests need no disk access, so an update that cannot use chunks costs no reading of lists
  // or files.
  if (!updates || list == nullptr || !remote.content_store || !names_chunks(*list)) return std::nullopt;
  const std::optional<FileList> installed = read_installed_list_copy(install_dir);
  if (!installed) return std::nullopt;
  FileRecord record = load_file_record(install_dir);
  Result<ChunkPlan> plan = plan_chunks(*list, *installed, install_dir, record);
  // Comes before the plan is checked, so that hashes made by a planning run that failed are kept
  // for the next one.
  if (may_save_record) keep_learnt(install_dir, record);
  if (!plan) {
    log.info("Chunk update not possible: {}", plan.error().joined());
    return std::nullopt;
  }
  return std::move(*plan);
}

namespace {

// Gives 0 both when the lookup fails and when there is no package for this platform. In
// cheapest_way nothing is smaller than 0, so chunks are then not chosen.
std::uint64_t platform_package_size(const Manifest& remote) {
  auto package = find_platform_package(remote);
  return package && *package ? (*package)->size_bytes : 0;
}

}  // namespace

UpdateWay cheapest_way(const Manifest& remote, const UpdateDecision& decision, const ChunkPlan* plan) {
  const std::optional<DeltaInfo> delta = find_package_delta(remote, decision);
  // A tie goes to the delta, and the delta is not compared with the package. With a package of
  // 200, delta 40 and chunks 40 give Delta, delta 50 and chunks 30 give Chunks, and chunks of 200
  // without a delta give Package.
  if (delta && (plan == nullptr || delta->size_bytes <= plan->fetch_bytes)) return UpdateWay::Delta;
  if (plan != nullptr && plan->fetch_bytes < platform_package_size(remote)) return UpdateWay::Chunks;
  return UpdateWay::Package;
}

std::optional<std::uint64_t> cheaper_way_bytes(const Manifest& remote, const UpdateDecision& decision,
                                               const ChunkPlan* plan) {
  switch (cheapest_way(remote, decision, plan)) {
    case UpdateWay::Delta:
      // cheapest_way answers Delta only when this lookup finds one, and Chunks only with a plan,
      // so both dereferences rest on passing it the same arguments.
      return find_package_delta(remote, decision)->size_bytes;
    case UpdateWay::Chunks:
      return plan->fetch_bytes;
    case UpdateWay::Package:
      break;
  }
  return std::nullopt;
}

namespace {

std::uint64_t package_download_size(const Manifest& remote, const UpdateDecision& decision, const ChunkPlan* plan) {
  if (decision.kind == UpdateKind::UpToDate || decision.kind == UpdateKind::HeldBack) return 0;
  return cheaper_way_bytes(remote, decision, plan).value_or(platform_package_size(remote));
}

std::uint64_t asset_download_size(const Manifest& remote, const std::optional<Manifest>& local,
                                  const fs::path& install_dir) {
  // The sizes and the digest dereferenced below are read only once the release is known to have a
  // bundle.
  if (!remote.has_asset_bundle()) return 0;
  const std::optional<std::string> recorded = local ? local->asset_sha256 : std::nullopt;
  // Without a recorded digest or without the file there is nothing a delta could build on, so the
  // whole bundle counts.
  if (!recorded || !entry_present(install_dir / kAssetBundleName)) return *remote.asset_size_bytes;
  if (equals_ignore_ascii_case(*recorded, *remote.asset_sha256)) return 0;
  for (const DeltaInfo& delta : remote.asset_deltas) {
    // For asset deltas `from` holds the digest of the old bundle, where a package delta's holds a
    // version.
    if (equals_ignore_ascii_case(delta.from, *recorded)) return delta.size_bytes;
  }
  return *remote.asset_size_bytes;
}

}  // namespace

std::uint64_t download_size(const Manifest& remote, const std::optional<Manifest>& local,
                            const UpdateDecision& decision, const fs::path& install_dir, const ChunkPlan* plan) {
  // The bundle is counted whatever the decision: an up-to-date installation whose bundle file is
  // gone gives 0 for the package plus the whole bundle.
  return package_download_size(remote, decision, plan) + asset_download_size(remote, local, install_dir);
}

void drop_release_downloads(const Manifest& remote, const fs::path& install_dir) {
  std::vector<std::string> urls;
  if (Result<std::optional<PackageChoice>> package = find_platform_package(remote); package && *package)
    urls.push_back((*package)->url);
  for (const DeltaInfo& delta : remote.deltas) urls.push_back(delta.url);
  for (const DeltaInfo& delta : remote.asset_deltas) urls.push_back(delta.url);
  if (remote.file_list) urls.push_back(remote.file_list->url);
  for (const std::string& url : urls) {
    // A URL that gives no staging path is skipped.
    if (std::optional<fs::path> file = staged_download_path(url, install_dir)) remove_staged_file(*file, install_dir);
  }
  // Chunks are staged for the release being installed only.
  (void)remove_tree(staged_chunks_dir(install_dir));
  std::error_code ignored;
  // fs::remove does not delete a directory that still has entries, so downloads of other releases
  // survive this call.
  fs::remove(install_dir / kStagingDirName, ignored);  // only when nothing else waits there
}

namespace {

// With the delta's index read, what it writes is known: when that does not fit, the package is
// taken instead if it fits once the delta's bytes are given back; else the update is refused, and
// the delta, whole and checked, stays for the next run.
Result<std::optional<ReadyDelta>> choose_by_room(ReadyDelta ready, const UpdateRoom& room, const DeltaInfo& delta,
                                                 std::string_view version, const fs::path& install_dir,
                                                 const StepReporter& reporter) {
  UpdateSpace by_delta = room.delta.value_or(room.package);
  // The delta is already on disk, so free space no longer has to cover it; the estimate for
  // unpacking gives way to the figure from its index.
  by_delta.download = 0;
  by_delta.unpack = delta_space_needed(ready.index);
  Status fits = ensure_room_for(by_delta, install_dir, version);
  if (fits) return std::optional<ReadyDelta>(std::move(ready));
  UpdateSpace by_package = room.package;
  const std::uint64_t given_back = allocated_size(delta.size_bytes);
  // The subtraction is unsigned, so the amount given back is capped: a download of 100 with 120
  // given back leaves 0 and does not wrap round to a huge number.
  by_package.download -= std::min(by_package.download, given_back);
  // When neither way fits, the error returned is the delta's, from the first check.
  if (!ensure_room_for(by_package, install_dir, version)) return tl::unexpected(std::move(fits.error()));
  log_delta_fallback(reporter, fits.error());
  // The package was judged to fit with these bytes free, so they must be gone before it is
  // downloaded.
  remove_staged_file(ready.file, install_dir);
  return std::optional<ReadyDelta>();
}

}  // namespace

namespace {

// Falls back to the package's measure when the chosen way has none of its own. The reference
// points into `room` and must not outlive it.
const UpdateSpace& first_way_space(const UpdateRoom& room, UpdateWay way) {
  if (way == UpdateWay::Delta && room.delta) return *room.delta;
  if (way == UpdateWay::Chunks && room.chunks) return *room.chunks;
  return room.package;
}

}  // namespace

Result<UpdateRoom> check_room_before_fetch(const Manifest& remote, const UpdateDecision& decision, const FileList* list,
                                           const ChunkPlan* plan, const StateStore& store,
                                           const fs::path& install_dir) {
  // Needed even when a delta or chunks will be tried first, because the package is what they fall
  // back to.
  DM_TRY_ASSIGN(const PackageChoice package, select_platform_package(remote));
  const bool kept = keeps_backup(install_dir, store.loaded, remote.version, decision.installed);
  UpdateRoom room = measure_update_room(package, find_package_delta(remote, decision), list, kept, install_dir);
  if (plan != nullptr)
    room.chunks = UpdateSpace{plan->staged_bytes, room.package.backup, delta_space_needed(plan->index)};
  const UpdateWay way = cheapest_way(remote, decision, plan);
  Status fits = ensure_room_for(first_way_space(room, way), install_dir, remote.version);
  // A way the lists overrate may still leave the package as a way that fits.
  if (!fits && way != UpdateWay::Package && ensure_room_for(room.package, install_dir, remote.version)) fits = {};
  // The error names the shortage of the way tried first, even when the package was checked too.
  if (!fits) return tl::unexpected(std::move(fits.error()));
  return room;
}

Result<std::optional<ReadyDelta>> prepare_delta(const DeltaInfo& delta, const Manifest& remote,
                                                const UpdateDecision& decision, const UpdateRoom& room,
                                                std::string_view channel, const fs::path& install_dir,
                                                const StepReporter& reporter, const HttpOptions& options) {
  reporter.log->info("Delta update {} -> {}: {} instead of {}", decision.installed, remote.version,
                     mib_text(delta.size_bytes), mib_text(room.package_size));
  Result<ReadyDelta> ready = fetch_delta(delta, true, channel, install_dir, reporter, options);
  // An empty result tells the caller to take the package, while an error ends the update. A failed
  // fetch is the first kind; only a lack of room for both ways, found in choose_by_room, is the
  // second.
  if (!ready) {
    log_delta_fallback(reporter, ready.error());
    return std::nullopt;
  }
  return choose_by_room(std::move(*ready), room, delta, remote.version, install_dir, reporter);
}

namespace {

// The chunks fetched and the bases checked again (the player may have changed them meanwhile);
// nothing of the installation is touched.
Status stage_chunks(const ChunkPlan& plan, const Manifest& remote, std::string_view channel,
                    const fs::path& install_dir, const StepReporter& reporter, const HttpOptions& options) {
  // content_store is present because plan_chunk_update makes no plan without one.
  DM_TRY(
      fetch_chunks(plan.to_fetch, channel, *remote.content_store, staged_chunks_dir(install_dir), reporter, options));
  return check_delta_sources(plan.index, install_dir);
}

Result<std::optional<ReadyDelta>> prepare_chunks(ChunkPlan plan, const Manifest& remote, const UpdateDecision& decision,
                                                 const UpdateRoom& room, std::string_view channel,
                                                 const fs::path& install_dir, const StepReporter& reporter,
                                                 const HttpOptions& options) {
  reporter.log->info("Chunk update {} -> {}: {} instead of {}", decision.installed, remote.version,
                     mib_text(plan.fetch_bytes), mib_text(room.package_size));
  // check_room_before_fetch passed: when the chunks do not fit, the package does.
  if (Status fits = ensure_room_for(*room.chunks, install_dir, remote.version); !fits) {
    log_chunk_fallback(reporter, fits.error());
    return std::nullopt;
  }
  if (Status staged = stage_chunks(plan, remote, channel, install_dir, reporter, options); !staged) {
    log_chunk_fallback(reporter, staged.error());
    return std::nullopt;
  }
  // The delta file is left empty and chunk_dir is set; apply_prepared_delta tells the two ways
  // apart by chunk_dir.
  return std::optional<ReadyDelta>(ReadyDelta{{}, std::move(plan.index), staged_chunks_dir(install_dir)});
}

}  // namespace

Result<std::optional<ReadyDelta>> prepare_cheaper_way(const Manifest& remote, const UpdateDecision& decision,
                                                      const UpdateRoom& room, std::optional<ChunkPlan> plan,
                                                      std::string_view channel, const fs::path& install_dir,
                                                      const StepReporter& reporter, const HttpOptions& options) {
  // The plan is only looked at here and moved out afterwards, in the Chunks case, which cannot be
  // chosen without one.
  switch (cheapest_way(remote, decision, plan ? &*plan : nullptr)) {
    case UpdateWay::Delta:
      return prepare_delta(*find_package_delta(remote, decision), remote, decision, room, channel, install_dir,
                           reporter, options);
    case UpdateWay::Chunks:
      return prepare_chunks(std::move(*plan), remote, decision, room, channel, install_dir, reporter, options);
    case UpdateWay::Package:
      break;
  }
  return std::nullopt;
}

bool apply_prepared_delta(const ReadyDelta& delta, const fs::path& install_dir, const StepReporter& reporter) {
  const bool chunks = !delta.chunk_dir.empty();
  // The marker goes down before the first file changes, so a run killed part way leaves a sign of
  // it. If it cannot be created nothing is applied. It is not removed here, on success or on
  // failure.
  Status applied = create_marker(install_dir / kApplyMarkerName);
  if (applied)
    applied = chunks ? apply_chunk_plan(delta.index, delta.chunk_dir, install_dir)
                     : apply_delta(delta.file, delta.index, install_dir);
  if (!applied) (chunks ? log_chunk_fallback : log_delta_fallback)(reporter, applied.error());
  return applied.has_value();
}

Status finish_after_failed_delta(const std::function<Result<fs::path>()>& fetch, const fs::path& install_dir,
                                 StateStore& store, const StepReporter& reporter) {
  Result<fs::path> package = fetch();
  // The usual way out: the full package overwrites what the failed delta left, and the backup is
  // not needed.
  if (package) return unpack_over_installation(*package, install_dir);
  reporter.log->warn("Putting the installation back from the backup: {}", package.error().joined());
  // If the restore itself fails, its error is returned in place of the one from fetch.
  DM_TRY_ASSIGN(const RestoreOutcome restored, restore_last_good(install_dir));
  // Without a backup to restore, the status is left alone, so the record does not claim that the
  // tree is back to one release.
  if (restored == RestoreOutcome::Restored)
    DM_TRY(store.update([](UpdateState& state) { state.status = UpdateStatus::Downloading; }));
  // Returned even after a good restore: the installation is whole again, but the update did not
  // happen.
  return tl::unexpected(std::move(package.error()));
}

Status save_local_manifest(const Manifest& remote, const fs::path& install_dir) {
  // Call this only once the tree holds `remote` completely. If the write fails the method returns
  // here and the applying lists stay.
  DM_TRY(write_file_atomically(install_dir / kManifestFileName, write_manifest(remote)));
  // The copy names the release the tree holds whole: what applies cut short before wrote is gone.
  return clear_applying_lists(install_dir);
}

bool may_start_after_failure(const fs::path& install_dir, const UpdateState& state, const FailedRun& run) {
  // Without the lock another run may be changing the files, so nothing read from the directory
  // could be relied on; the two flags are tested first and the disk is read only if both pass.
  return run.held_lock && !run.changed && !backup_must_stay(install_dir, state) && holds_client(install_dir);
}

}  // namespace dm
