#include "update/update_steps.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/utf8.hpp"
#include "extract/delta.hpp"
#include "extract/delta_io.hpp"
#include "install/backup.hpp"
#include "install/client.hpp"
#include "install/identity.hpp"
#include "install/layout.hpp"
#include "install/marker.hpp"
#include "install/restore.hpp"
#include "install/tree.hpp"
#include "manifest/channels.hpp"
#include "platform/atomic_file.hpp"
#include "update/apply.hpp"
#include "update/applying_lists.hpp"
#include "update/crash_guard.hpp"
#include "update/dirs_in_the_way.hpp"
#include "update/installed_files.hpp"
#include "update/list_copy.hpp"
#include "update/repair.hpp"
#include "update/staging.hpp"
#include "update/unfinished.hpp"

namespace dm {

namespace fs = std::filesystem;

InstallFacts install_facts(const fs::path& install_dir, const UpdateState& state, const std::optional<Manifest>& local,
                           bool force) {
  const bool rolled_back = state.status == UpdateStatus::RolledBack;
  const UnfinishedWork unfinished =
      find_unfinished_work(install_dir, state, local ? std::optional(local->version) : std::nullopt);
  InstallFacts facts;
  // A repair cut short left a damaged tree: installing the release again finishes it.
  facts.cut_short = static_cast<bool>(unfinished);
  if (unfinished.kind == UnfinishedKind::Apply || unfinished.kind == UnfinishedKind::Update)
    facts.unfinished_target = unfinished.version;
  facts.backup_holds_client = holds_client(install_dir / kBackupDirName);
  facts.rolled_back_from = rolled_back ? state.rolled_back_from : std::nullopt;
  facts.force = force;
  return facts;
}

void read_rollout_identity(InstallFacts& facts, const Manifest& remote, const fs::path& install_dir, bool may_save,
                           spdlog::logger& log) {
  if (!remote.rollout || facts.ignore_rollout) return;
  InstallationId loaded = load_installation_id(install_dir, may_save);
  facts.installation_id = std::move(loaded.id);
  if (loaded.origin == InstallationId::Origin::Read) return;
  const char* what = loaded.origin == InstallationId::Origin::Created ? "missing" : "malformed";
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
    decision.held_by = HoldReason::RolledBack;
    return true;
  }
  // A rollout paces updates of installed players only.
  const bool another_version = installed_game && remote.version != decision.installed;
  if (!another_version || !remote.rollout || facts.ignore_rollout) return false;
  decision.rollout = rollout_stand(remote, facts.installation_id, facts.now);
  decision.held_by = HoldReason::Rollout;
  return !decision.rollout.reached();
}

}  // namespace

UpdateDecision decide_update(const Manifest& remote, const std::optional<Manifest>& local, const InstallFacts& facts) {
  UpdateDecision decision;
  decision.installed = local_version(local);
  decision.wrong_tool_type = local && !has_player_package(*local);
  if (!local || decision.wrong_tool_type) {
    decision.kind = UpdateKind::Redownload;
  } else if (remote.version != decision.installed) {
    decision.kind = UpdateKind::Update;
  } else {
    decision.kind = facts.cut_short ? UpdateKind::Unfinished : UpdateKind::UpToDate;
  }
  const bool installs = decision.kind == UpdateKind::Update || decision.kind == UpdateKind::Redownload;
  if (!installs || !held(decision, remote, local.has_value(), facts)) return decision;
  if (!facts.cut_short) {
    decision.kind = UpdateKind::HeldBack;
    return decision;
  }
  // A tree an earlier run left half done is never started as it is: the apply it was is finished,
  // or the last good installation comes back; only without one is the held release installed.
  decision.hold_overridden = true;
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

std::string held_back_line(const UpdateDecision& decision, std::string_view version) {
  if (decision.held_by == HoldReason::Rollout)
    return fmt::format("Not installing {} yet: {} (`update --ignore-rollout` installs it now)", version,
                       rollout_hold_reason(decision.rollout));
  return fmt::format("Not installing {} again: {}; staying on {} (`update --force` installs it anyway)", version,
                     kHeldBackReason, decision.installed);
}

Status put_back_last_good(const fs::path& install_dir, StateStore& store, std::string_view version,
                          const StepReporter& reporter) {
  const UnfinishedWork work = find_unfinished_work(install_dir, store.state, installed_version(install_dir));
  reporter.log->warn("{}; putting the backup back while {} is held back", unfinished_text(work), version);
  DM_TRY_ASSIGN(const RestoreOutcome restored, restore_last_good(install_dir));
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
  if (!old) old = kept && store.state.old_version ? store.state.old_version : installed;
  return store.update([&](UpdateState& state) {
    if (!apply_unfinished(state, target, installed)) state.status = UpdateStatus::Downloading;
    state.rolled_back_from.reset();
    state.new_version = target;
    state.old_version = old;
  });
}

std::string mib_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::optional<DeltaInfo> find_package_delta(const Manifest& remote, const UpdateDecision& decision) {
  if (decision.kind != UpdateKind::Update) return std::nullopt;
  for (const DeltaInfo& delta : remote.deltas) {
    if (delta.from == decision.installed) return delta;
  }
  return std::nullopt;
}

namespace {

std::uint64_t package_download_size(const Manifest& remote, const UpdateDecision& decision) {
  if (decision.kind == UpdateKind::UpToDate || decision.kind == UpdateKind::HeldBack) return 0;
  if (auto delta = find_package_delta(remote, decision)) return delta->size_bytes;
  auto package = find_platform_package(remote);
  return package && *package ? (*package)->size_bytes : 0;
}

std::uint64_t asset_download_size(const Manifest& remote, const std::optional<Manifest>& local,
                                  const fs::path& install_dir) {
  if (!remote.has_asset_bundle()) return 0;
  const std::optional<std::string> recorded = local ? local->asset_sha256 : std::nullopt;
  if (!recorded || !entry_present(install_dir / kAssetBundleName)) return *remote.asset_size_bytes;
  if (equals_ignore_ascii_case(*recorded, *remote.asset_sha256)) return 0;
  for (const DeltaInfo& delta : remote.asset_deltas) {
    if (equals_ignore_ascii_case(delta.from, *recorded)) return delta.size_bytes;
  }
  return *remote.asset_size_bytes;
}

}  // namespace

std::uint64_t download_size(const Manifest& remote, const std::optional<Manifest>& local,
                            const UpdateDecision& decision, const fs::path& install_dir) {
  return package_download_size(remote, decision) + asset_download_size(remote, local, install_dir);
}

namespace {

void log_delta_fallback(const StepReporter& reporter, const Error& why) {
  reporter.log->warn("Delta update not usable, downloading the full package: {}", why.joined());
}

// Files of the installed release the delta builds on that the player changed or lost come back
// from the content store on their own: cheaper than the whole package. Without a store (or a list
// of the installed release) they stay as they are, and the delta is refused by its base check.
Status fetch_differing_bases(const DeltaIndex& index, std::span<const DeltaSource> kept, std::string_view channel,
                             const fs::path& install_dir, const StepReporter& reporter, const HttpOptions& options) {
  std::vector<std::string> paths;
  for (DeltaSource& source : differing_delta_sources(index, install_dir, kept)) paths.push_back(std::move(source.path));
  if (paths.empty()) return {};
  reporter.log->info("{} files the delta builds on differ from the installed release; fetching them from the store",
                     paths.size());
  if (Status repaired = repair_files(install_dir, paths, channel, reporter, options); !repaired)
    reporter.log->warn("Cannot fetch them: {}", repaired.error().joined());
  return {};
}

// The files the installed release's list names. A delta leaves those it does not name in place,
// and the package it stands in for would write them again: they are checked (and fetched when
// they differ) like the files it builds on.
std::vector<DeltaSource> installed_files(const FileList& installed) {
  std::vector<DeltaSource> files;
  for (const FileListEntry& e : installed.entries) {
    if (e.kind == FileListEntry::Kind::File) files.push_back({e.path, e.size, e.sha256});
  }
  return files;
}

// The links and directories of the installed release's list that the delta leaves in place must
// be there as listed: the delta never makes them, so one the tree lacks (a link an apply cut short
// turned into a directory, one a player removed) would stay missing. The full package makes it.
// Error: "Installed {link|directory} differs from the delta's base: {path}".
Status check_others_left_in_place(const DeltaIndex& index, const FileList& installed, const fs::path& install_dir) {
  std::vector<DeltaSource> others;
  for (const FileListEntry& e : installed.entries) {
    if (e.kind != FileListEntry::Kind::File) others.push_back({e.path, 0, {}});
  }
  for (const DeltaSource& left : files_left_in_place(index, others)) {
    const FileListEntry* e = listed_at(installed, left.path);
    if (e == nullptr) continue;
    Result<delta::Beneath> at = delta::open_parent_beneath(install_dir, e->path);
    if (!at || !holds_as_listed(at->dir.get(), at->name, *e))
      return fail(fmt::format("Installed {} differs from the delta's base: {}", kind_word(e->kind), e->path));
  }
  return {};
}

// `whole_tree`: a package delta, which stands in for the package over the whole installation (an
// asset bundle's delta stands in for that one file).
Result<ReadyDelta> fetch_delta(const DeltaInfo& delta, bool whole_tree, std::string_view channel,
                               const fs::path& install_dir, const StepReporter& reporter, const HttpOptions& options) {
  DM_TRY_ASSIGN(
      const PackageDownload target,
      prepare_package_download(PackageChoice{delta.url, delta.sha256, delta.size_bytes}, channel, install_dir));
  Result<std::string> fetched = download_file(
      target.url, target.path, delta.sha256, delta.size_bytes, [&](double f) { reporter.report(f); }, options);
  reporter.transfer_over();
  DM_TRY(fetched);
  if (Status s = check_sha256(delta.sha256, *fetched); !s) {
    // A file that is whole but wrong would be found complete and wrong again by the next run.
    remove_download(target.path);
    return fail("Delta verification failed", std::move(s.error()));
  }
  DM_TRY_ASSIGN(DeltaIndex index, read_delta_index(target.path));
  // Without a list copy, what the delta leaves in place is not checked.
  const std::optional<FetchedFileList> installed =
      whole_tree ? read_installed_list_copy(install_dir) : std::optional<FetchedFileList>();
  const std::vector<DeltaSource> kept =
      installed ? files_left_in_place(index, installed_files(installed->list)) : std::vector<DeltaSource>();
  DM_TRY(fetch_differing_bases(index, kept, channel, install_dir, reporter, options));
  DM_TRY(check_delta_sources(index, install_dir, kept));
  if (installed) DM_TRY(check_others_left_in_place(index, installed->list, install_dir));
  return ReadyDelta{target.path, std::move(index)};
}

// The bundle brought from `current` to the published digest by a delta, when the release lists one
// from it; false (after the fallback line) when it fails, and the whole bundle is downloaded.
bool patch_asset_bundle(const Manifest& remote, const std::string& current, std::string_view channel,
                        const fs::path& install_dir, const StepReporter& reporter, const HttpOptions& options) {
  const auto delta = std::find_if(remote.asset_deltas.begin(), remote.asset_deltas.end(),
                                  [&](const DeltaInfo& d) { return equals_ignore_ascii_case(d.from, current); });
  if (delta == remote.asset_deltas.end()) return false;
  reporter.log->info("Delta update of {}: {} instead of {}", kAssetBundleName, mib_text(delta->size_bytes),
                     mib_text(*remote.asset_size_bytes));
  reporter.say("Downloading assets...");
  Result<ReadyDelta> ready = fetch_delta(*delta, false, channel, install_dir, reporter, options);
  // The bundle is replaced by a rename once its digest matches, so a failure leaves it as it was.
  Status applied = ready ? apply_delta(ready->file, ready->index, install_dir) : Status(tl::unexpected(ready.error()));
  // Used or not, a whole delta is of no further use; staging itself may be gone already.
  if (ready) remove_staged_file(ready->file, install_dir);
  if (applied) applied = verify_file_sha256(install_dir / kAssetBundleName, *remote.asset_sha256);
  if (!applied) log_delta_fallback(reporter, applied.error());
  return applied.has_value();
}

}  // namespace

namespace {

// With the delta's index read, what it writes is known: when that does not fit, the package is
// taken instead if it fits once the delta's bytes are given back; else the update is refused, and
// the delta, whole and checked, stays for the next run.
Result<std::optional<ReadyDelta>> choose_by_room(ReadyDelta ready, const UpdateRoom& room, const DeltaInfo& delta,
                                                 std::string_view version, const fs::path& install_dir,
                                                 const StepReporter& reporter) {
  UpdateSpace by_delta = room.delta.value_or(room.package);
  by_delta.download = 0;
  by_delta.unpack = delta_space_needed(ready.index);
  Status fits = ensure_room_for(by_delta, install_dir, version);
  if (fits) return std::optional<ReadyDelta>(std::move(ready));
  UpdateSpace by_package = room.package;
  const std::uint64_t given_back = allocated_size(delta.size_bytes);
  by_package.download -= std::min(by_package.download, given_back);
  if (!ensure_room_for(by_package, install_dir, version)) return tl::unexpected(std::move(fits.error()));
  log_delta_fallback(reporter, fits.error());
  remove_staged_file(ready.file, install_dir);
  return std::optional<ReadyDelta>();
}

}  // namespace

Result<UpdateRoom> check_room_before_fetch(const Manifest& remote, const UpdateDecision& decision, const FileList* list,
                                           const StateStore& store, const fs::path& install_dir) {
  DM_TRY_ASSIGN(const PackageChoice package, select_platform_package(remote));
  const bool kept = keeps_backup(install_dir, store.loaded, remote.version, decision.installed);
  UpdateRoom room = measure_update_room(package, find_package_delta(remote, decision), list, kept, install_dir);
  Status fits = ensure_room_for(room.delta.value_or(room.package), install_dir, remote.version);
  // A delta the lists overrate may still leave the package as a way that fits.
  if (!fits && room.delta && ensure_room_for(room.package, install_dir, remote.version)) fits = {};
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
  if (!ready) {
    log_delta_fallback(reporter, ready.error());
    return std::nullopt;
  }
  return choose_by_room(std::move(*ready), room, delta, remote.version, install_dir, reporter);
}

bool apply_prepared_delta(const ReadyDelta& delta, const fs::path& install_dir, const StepReporter& reporter) {
  Status applied = create_marker(install_dir / kApplyMarkerName);
  if (applied) applied = apply_delta(delta.file, delta.index, install_dir);
  if (!applied) log_delta_fallback(reporter, applied.error());
  return applied.has_value();
}

Status finish_after_failed_delta(const std::function<Result<fs::path>()>& fetch, const fs::path& install_dir,
                                 StateStore& store, const StepReporter& reporter) {
  Result<fs::path> package = fetch();
  if (package) return unpack_over_installation(*package, install_dir);
  reporter.log->warn("Putting the installation back from the backup: {}", package.error().joined());
  DM_TRY_ASSIGN(const RestoreOutcome restored, restore_last_good(install_dir));
  if (restored == RestoreOutcome::Restored)
    DM_TRY(store.update([](UpdateState& state) { state.status = UpdateStatus::Downloading; }));
  return tl::unexpected(std::move(package.error()));
}

Result<AssetOutcome> sync_asset_bundle(const Manifest& remote, std::string_view channel, const fs::path& install_dir,
                                       const StepReporter& reporter, const HttpOptions& options) {
  const auto& logger = reporter.log;
  if (!remote.has_asset_bundle()) {
    logger->info("No standalone asset bundle in manifest (legacy bundled mode)");
    return AssetOutcome::NotInRelease;
  }
  const fs::path bundle = install_dir / kAssetBundleName;
  std::error_code ec;
  if (fs::exists(bundle, ec)) {
    Result<std::string> current = file_sha256(bundle);
    if (current && equals_ignore_ascii_case(*current, *remote.asset_sha256)) {
      logger->info("assets.dmpak already up to date (hash matches)");
      return AssetOutcome::AlreadyCurrent;
    }
    logger->info("assets.dmpak hash mismatch, re-downloading");
    if (current && patch_asset_bundle(remote, *current, channel, install_dir, reporter, options))
      return AssetOutcome::Downloaded;
  } else {
    logger->info("assets.dmpak not found, downloading");
  }

  const std::string url = fmt::format("{}/{}", asset_base_url(channel), *remote.asset_url);
  reporter.say("Downloading assets...");
  logger->info("Downloading {} ({} bytes)...", *remote.asset_url, *remote.asset_size_bytes);
  Result<std::string> fetched = download_file(
      url, bundle, *remote.asset_sha256, *remote.asset_size_bytes, [&](double f) { reporter.report(f); }, options);
  reporter.transfer_over();
  DM_TRY(fetched);
  // The bundle is the installed file now, checked by its digest at every run: no sidecar stays beside it.
  remove_download_meta(download_meta_path(bundle));
  if (Status verified = check_sha256(*remote.asset_sha256, *fetched); !verified)
    return fail("Asset bundle SHA-256 verification failed", std::move(verified.error()));
  logger->info("Asset bundle downloaded and verified");
  return AssetOutcome::Downloaded;
}

Status save_local_manifest(const Manifest& remote, const fs::path& install_dir) {
  DM_TRY(write_file_atomically(install_dir / kManifestFileName, write_manifest(remote)));
  // The copy names the release the tree holds whole: what applies cut short before wrote is gone.
  return clear_applying_lists(install_dir);
}

bool may_start_after_failure(const fs::path& install_dir, const UpdateState& state, const FailedRun& run) {
  return run.held_lock && !run.changed && !backup_must_stay(install_dir, state) && holds_client(install_dir);
}

}  // namespace dm
