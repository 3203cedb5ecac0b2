#include "update/delta_fetch.hpp"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "delta/delta.hpp"
#include "delta/delta_io.hpp"
#include "download/download.hpp"
#include "install/beneath.hpp"
#include "update/dirs_in_the_way.hpp"
#include "update/list_copy.hpp"
#include "update/repair.hpp"
#include "update/staging.hpp"

namespace dm {

namespace fs = std::filesystem;

std::string mib_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

void log_delta_fallback(const StepReporter& reporter, const Error& why) {
  reporter.log->warn("Delta update not usable, downloading the full package: {}", why.joined());
}

void log_chunk_fallback(const StepReporter& reporter, const Error& why) {
  reporter.log->warn("Chunk update not usable, downloading the full package: {}", why.joined());
}

namespace {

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
    if (e.kind == FileListEntry::Kind::File) files.push_back({e.path, e.size, digest_hex(e.sha256)});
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
    Result<Beneath> at = open_parent_beneath(install_dir, e->path);
    if (!at || !holds_as_listed(at->dir.get(), at->name, *e))
      return fail(fmt::format("Installed {} differs from the delta's base: {}", kind_word(e->kind), e->path));
  }
  return {};
}

}  // namespace

// `whole_tree`: a package delta, which stands in for the package over the whole installation (an
// asset bundle's delta stands in for that one file).
Result<ReadyDelta> fetch_delta(const DeltaInfo& delta, bool whole_tree, std::string_view channel,
                               const fs::path& install_dir, const StepReporter& reporter, const HttpOptions& options) {
  DM_TRY_ASSIGN(
      const PackageDownload target,
      prepare_package_download(PackageChoice{delta.url, delta.sha256, delta.size_bytes}, channel, install_dir));
  Result<std::string> fetched = download_verified(
      {target.url, target.path, delta.sha256, delta.size_bytes}, {.failure = "Delta verification failed"},
      [&](double f) { reporter.report(f); }, options);
  reporter.transfer_over();
  DM_TRY(fetched);
  DM_TRY_ASSIGN(DeltaIndex index, read_delta_index(target.path));
  // Without a list copy, what the delta leaves in place is not checked.
  const std::optional<FileList> installed = whole_tree ? read_installed_list_copy(install_dir) : std::nullopt;
  const std::vector<DeltaSource> kept =
      installed ? files_left_in_place(index, installed_files(*installed)) : std::vector<DeltaSource>();
  DM_TRY(fetch_differing_bases(index, kept, channel, install_dir, reporter, options));
  DM_TRY(check_delta_sources(index, install_dir, kept));
  if (installed) DM_TRY(check_others_left_in_place(index, *installed, install_dir));
  return ReadyDelta{target.path, std::move(index)};
}

}  // namespace dm
