#pragma once
// Repairing an installation from its channel's content store: only the damaged entries of the
// installed release are fetched and replaced; whatever the release does not list stays as it is.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "download/http.hpp"
#include "update/dirs_in_the_way.hpp"
#include "update/step_reporter.hpp"

namespace dm {

struct RepairOutcome {
  std::string version;
  std::vector<std::string> repaired;  // in list order, assets.dmpak last; empty when nothing was damaged
  // Damaged links and files where a directory stands holding what the release does not account
  // for (update/dirs_in_the_way.hpp): left as they are, so the installation is not intact.
  std::vector<DirInTheWay> refused;
};

// Checks the installation (load_installed_release, compare_with_list); a list fetched from the
// host becomes the list copy. When anything is damaged: logs "Repairing {n} files of {version}
// ({bytes} to fetch)", creates .repair-in-progress, and for each damaged entry in list order
// (parents first) makes a missing or wrong-type directory, builds a file, places a link, or sets a
// mode through a descriptor. A file is built under a temporary name beside the target (checked
// against the listed size and digest, given the listed mode, flushed, renamed into place) from its
// pieces (plan_chunk_repair: what the damaged file itself still holds, intact files holding the
// same chunks, chunks a cut run staged, the rest fetched into .staging/chunks by fetch_chunks),
// or, when an earlier publisher stored it whole and too large for a chunk, from its store file
// (downloaded into .staging/store, resumable). An entry of the wrong type is removed first (a link
// is removed, never followed), except a directory where a link or a file is listed that holds
// anything the release does not account for: that one is left as it is, with a line "Leaving
// {path} as it is: {foreign_text}", and named in `refused` (the marker goes once the rest is
// intact). A damaged asset bundle is brought back by sync_asset_bundle. Then the installation is
// checked again, and the marker, the store downloads and the staged chunks are removed.
// `reporter` hears the progress over the stored bytes fetched; {bytes} are those really fetched.
// Before anything is fetched the store bytes not yet on disk, the chunks to stage and every file
// to build must fit ("Not enough disk space: ..."); a store file a cut run fetched whole is used
// again when its bytes are still those its transfer wrote (download_verified), and is checked
// again by decoding it. Errors: "Stored file for {path} does not hold its content: ..." (the
// target untouched), "Cannot fetch a chunk of {path}" over fetch_chunks' error (nothing changed),
// "Not enough disk space to repair {path}: it needs {size} bytes in {dir}" (the disk filled
// meanwhile), "The installation is still damaged after the repair: {paths}", and those of the
// steps.
Result<RepairOutcome> repair_installation(const std::filesystem::path& install_dir, std::string_view channel,
                                          const StepReporter& reporter, const HttpOptions& options);

// The error for entries a repair left as they are (none: success): "Not repaired: {paths} (a
// directory holding files the release did not install stands there; move them elsewhere and run
// `repair` again)", with foreign_text of each as a cause.
Status refuse_repair(std::span<const DirInTheWay> refused);

// Brings back the files of the installed release at `paths` (with parent directories that are
// missing) from the store, as repair_installation does, without examining the rest of the
// installation: the bases a delta builds on that the player changed or lost. The marker of a repair
// cut short before stays (the rest of the tree may still be damaged, so it is no good installation
// yet); one this run creates goes once these files are back. Errors as
// repair_installation's, "The installed release's file list does not name them all", and
// refuse_repair's for entries it left as they are (after repairing the others).
Status repair_files(const std::filesystem::path& install_dir, const std::vector<std::string>& paths,
                    std::string_view channel, const StepReporter& reporter, const HttpOptions& options);

}  // namespace dm
