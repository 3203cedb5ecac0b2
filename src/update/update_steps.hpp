#pragma once
// The update steps both front ends compose: the command-line flow and the window's worker each
// call them in their own order, with their own progress scale and checkpoints; what the two word
// differently on purpose is chosen in update/front_end_words.hpp.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log.hpp"
#include "delta/delta_format.hpp"
#include "download/download.hpp"
#include "install/state.hpp"
#include "install/state_store.hpp"
#include "manifest/file_list.hpp"
#include "manifest/manifest.hpp"
#include "update/asset_bundle.hpp"
#include "update/chunk_plan.hpp"
#include "update/delta_fetch.hpp"
#include "update/list_copy.hpp"
#include "update/rollout.hpp"
#include "update/staging.hpp"
#include "update/step_reporter.hpp"
#include "update/update_room.hpp"

namespace dm {

enum class UpdateKind {
  UpToDate,    // same version, and the local copy lists a package of this tool type
  Update,      // another version is published
  Redownload,  // no local copy, or one without a package of this tool type: install afresh
  Unfinished,  // the local copy names the published release, but its apply was cut short: again
  HeldBack,    // not now: this installation was rolled back from it, or its rollout has not reached it
  // Held back, but an earlier run left the tree half done: .backup is put back (put_back_last_good)
  // and the release stays held. Never left half done for a hold.
  PutBack,
};

// Why a release is held back.
enum class HoldReason {
  RolledBack,  // the published release is the one this installation was rolled back from
  Rollout,     // the release's phased rollout has not reached this installation's place yet
};

struct UpdateDecision {
  UpdateKind kind = UpdateKind::Redownload;
  std::string installed;                        // the local copy's version, "0.0.0" without one
  bool wrong_tool_type = false;                 // a local copy exists but lists no package of this tool type
  HoldReason held_by = HoldReason::RolledBack;  // when kind is HeldBack or PutBack
  RolloutStand rollout;                         // the installation's stand when held by the rollout
  // A hold did not apply because an earlier run left the installation half done (see InstallFacts).
  bool hold_overridden = false;
};

// What the installation's own records add to the two manifests.
struct InstallFacts {
  // An earlier run left work half done (update/unfinished.hpp): a local copy may name a release
  // whose files are half there.
  bool cut_short = false;
  // The release an unfinished apply was installing, when known: published still, it is finished
  // whatever a hold says.
  std::optional<std::string> unfinished_target;
  // .backup holds a client: a tree left half done can be put back to the last good installation.
  bool backup_holds_client = false;
  // The version the last rollback took the installation away from, while the state still says
  // rolled_back. Installing it again would only crash again: each start would download it anew.
  std::optional<std::string> rolled_back_from;
  bool force = false;  // take even the release rolled back from (update --force)
  // Take the release whatever its rollout says (--ignore-rollout).
  bool ignore_rollout = false;
  // The installation's identity (install/identity.hpp), which gives its place in a rollout; read
  // by read_rollout_identity only for a release that has a rollout.
  std::string installation_id;
  Timestamp now{};  // the player's clock, against the rollout's phases
};
// `local` is the local manifest copy.
InstallFacts install_facts(const std::filesystem::path& install_dir, const UpdateState& state,
                           const std::optional<Manifest>& local, bool force = false);

// Sets facts.installation_id when `remote` has a rollout the run does not ignore. A missing or
// malformed identity is replaced by a new one, saved only when `may_save` (the run holds the
// lock); an INFO line says so once, and that nothing was saved when it was not.
void read_rollout_identity(InstallFacts& facts, const Manifest& remote, const std::filesystem::path& install_dir,
                           bool may_save, spdlog::logger& log);

// What to do with the published release. Only an update to another version is held back by a
// rollout: a first install (no local copy) is not, since a new player must get the game, and
// neither is an unfinished apply or a reinstall of the same version. A hold never leaves a tree an
// earlier run left half done (facts.cut_short) as it is: the release the unfinished apply was
// installing is installed anyway; for another release the backup is put back (PutBack), or without
// a backup to put back the release is installed anyway (hold_overridden says so for both).
UpdateDecision decide_update(const Manifest& remote, const std::optional<Manifest>& local,
                             const InstallFacts& facts = {});

// The line both front ends log when the decision is Redownload: "Installing {version}: no installed
// release in {install_dir}" on a first install (no local copy), else "Re-downloading: version
// {installed} same but local manifest has wrong tool type packages".
std::string redownload_line(const UpdateDecision& decision, std::string_view version,
                            const std::filesystem::path& install_dir);
// Whether the decision installs into an install directory without a local copy.
bool is_first_install(const UpdateDecision& decision);

// The line both front ends log when the decision is HeldBack, and why (for check --json).
std::string held_back_line(const UpdateDecision& decision, std::string_view version);
inline constexpr std::string_view kHeldBackReason =
    "this installation was rolled back from this release after it failed to start";
// "it is rolled out to {percent}% of players and this installation's place is {place:.2f}"
std::string rollout_hold_reason(const RolloutStand& stand);
// The line both front ends log when decision.hold_overridden and the release is installed:
// "An earlier run left the installation half done; installing {version} now although {reason}".
std::string hold_overridden_line(const UpdateDecision& decision, std::string_view version);

// Held back with the installation left half done (PutBack): puts the last good installation back
// from .backup and saves `rolled_back` (rolled_back_from as it was: the hold is not a crash), after
// the line "{unfinished}; putting the backup back while {version} is held back".
Status put_back_last_good(const std::filesystem::path& install_dir, StateStore& store, std::string_view version,
                          const StepReporter& reporter);

// For a run that installs nothing (UpToDate, HeldBack, PutBack): what earlier runs left in .staging
// of the published release's downloads (package, deltas, asset deltas, file list) is of no use, the
// release being installed already or held back (a run killed before it removed its package, a
// crash-loop rollback from it), and goes with the directories it leaves empty. Downloads of other
// releases and a repair's stay. Errors are ignored.
void drop_release_downloads(const Manifest& remote, const std::filesystem::path& install_dir);

// Records that `target` is being fetched over `installed` (new_version, old_version, status
// downloading) and saves the record. An apply that did not finish keeps its status: the record is
// what tells the next apply to keep the backup, however many runs are cut short before it. When
// the backup is kept (keeps_backup), old_version is the release it holds (its manifest copy), not
// the tree's.
Status record_download_start(StateStore& store, const std::filesystem::path& install_dir, const std::string& target,
                             const std::string& installed);

// The delta the published release lists from the installed version, for a plain update (a local
// copy of this tool type, another version).
std::optional<DeltaInfo> find_package_delta(const Manifest& remote, const UpdateDecision& decision);

// The chunk plan of an update to `remote` (update/chunk_plan.hpp), when the chunk way can be taken:
// a plain update or an unfinished one, a release with a content store and a file list (`list`)
// that names chunks (a chunking publisher's), and a list copy of the installed release. nullopt otherwise, or after a
// line "Chunk update not possible: {why}" when planning fails. `may_save_record`: what was hashed is noted in the
// installation's file record (a run holding the lock).
std::optional<ChunkPlan> plan_chunk_update(const Manifest& remote, const UpdateDecision& decision, const FileList* list,
                                           const std::filesystem::path& install_dir, bool may_save_record,
                                           spdlog::logger& log);

// The way an update takes first: the delta from the installed release when it downloads no more
// than the chunks (or there is no plan), else the chunks when they download less than the package,
// else the package.
enum class UpdateWay { Package, Delta, Chunks };
UpdateWay cheapest_way(const Manifest& remote, const UpdateDecision& decision, const ChunkPlan* plan);
// What that way downloads, as its lines show it ("{X} instead of {package}"); nullopt for the package.
std::optional<std::uint64_t> cheaper_way_bytes(const Manifest& remote, const UpdateDecision& decision,
                                               const ChunkPlan* plan);

// What the update would download: for the package, what the cheapest way (cheapest_way) fetches
// (0 when the installation is up to date or the release has no package); plus, for the
// asset bundle, nothing when the local copy records the published digest and the file is there,
// the size of the release's delta from the recorded digest, else the whole bundle. The bundle is
// judged by the local copy's record, not hashed: a damaged bundle costs more than announced.
std::uint64_t download_size(const Manifest& remote, const std::optional<Manifest>& local,
                            const UpdateDecision& decision, const std::filesystem::path& install_dir,
                            const ChunkPlan* plan = nullptr);

// Before anything is fetched: measures the room of the update's ways (update/update_room.hpp) and
// refuses the update when neither the way tried first (cheapest_way) nor the full package fits
// ("Not enough room to install {version}: ..."). The chunk way takes no package in staging: its
// chunks, and what its plan writes. Returns the measure for prepare_cheaper_way. Errors also:
// those of select_platform_package.
Result<UpdateRoom> check_room_before_fetch(const Manifest& remote, const UpdateDecision& decision, const FileList* list,
                                           const ChunkPlan* plan, const StateStore& store,
                                           const std::filesystem::path& install_dir);

// Logs "Delta update {installed} -> {version}: {delta} instead of {package}", downloads the delta
// into staging (resumable, like a package), verifies it, reads its index and checks that the
// installation holds every file it builds on. Nothing in the installation is touched. nullopt when
// any of that fails, after one line: "Delta update not usable, downloading the full package: {}".
// Then, with what the delta writes known from its index, the room of `room`'s backup and of that
// is checked: when it does not fit but the package does (the delta's bytes given back), the delta
// is removed and nullopt returned after the same line; when neither fits, the room error, the
// delta kept for the next run.
Result<std::optional<ReadyDelta>> prepare_delta(const DeltaInfo& delta, const Manifest& remote,
                                                const UpdateDecision& decision, const UpdateRoom& room,
                                                std::string_view channel, const std::filesystem::path& install_dir,
                                                const StepReporter& reporter, const HttpOptions& options);

// The way cheapest_way picks, prepared: the delta (prepare_delta), or the chunks: after the line
// "Chunk update {installed} -> {version}: {chunks} instead of {package}", the chunks `plan` lacks
// are fetched into staging (fetch_chunks) and the installed files it reads are checked again.
// Nothing in the installation is touched. nullopt for the package, or after log_chunk_fallback's
// line when the chunks' room does not fit while the package's does, or a fetch or check fails.
Result<std::optional<ReadyDelta>> prepare_cheaper_way(const Manifest& remote, const UpdateDecision& decision,
                                                      const UpdateRoom& room, std::optional<ChunkPlan> plan,
                                                      std::string_view channel,
                                                      const std::filesystem::path& install_dir,
                                                      const StepReporter& reporter, const HttpOptions& options);

// Builds the new version from the delta or chunk plan under the apply marker (after the backup).
// False after the same fallback line when it fails part way: unpacking the full package over the
// installation then ends in the same tree, since the delta only writes entries the package holds.
bool apply_prepared_delta(const ReadyDelta& delta, const std::filesystem::path& install_dir,
                          const StepReporter& reporter);

// After a delta failed part way the installation holds parts of two releases. `fetch` brings the
// verified full package, which is unpacked over it. When the package cannot be had (a failed or
// cancelled download), the installation is put back from .backup and the state says
// `downloading` again, so no run ends between two releases; fetch's error is returned.
Status finish_after_failed_delta(const std::function<Result<std::filesystem::path>()>& fetch,
                                 const std::filesystem::path& install_dir, StateStore& store,
                                 const StepReporter& reporter);

// What an update run that failed did, as far as starting the installed client after it goes.
struct FailedRun {
  bool held_lock = false;  // the run held the install directory's lock
  bool changed = false;    // the run began to change files of the installation (a backup, an unpack, a rollback)
};
// Whether the installed client may still start after a failed update run: the run held the lock
// and changed nothing, no apply, restore or repair is unfinished (backup_must_stay, judged by the
// record as the run left it), and there is a client to start. The window offers "Play" on it, and
// the command line starts the client.
bool may_start_after_failure(const std::filesystem::path& install_dir, const UpdateState& state, const FailedRun& run);

// manifest.json in the install directory becomes the published manifest, written whole and
// flushed: a crash never leaves a half-written copy that would block every later run. Then the
// lists kept of applies (update/applying_lists.hpp) are removed: the tree holds that release whole.
Status save_local_manifest(const Manifest& remote, const std::filesystem::path& install_dir);

}  // namespace dm
