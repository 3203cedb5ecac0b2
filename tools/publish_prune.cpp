/*
 * Sorts the files of a channel directory into kept, removable and left alone, and deletes the
 * removable ones. The release records and manifest.json are first turned into a plan with two sets
 * of names; the walk over the directory then tests each file against them. The plan and the walk
 * are both complete before the first removal, so an unreadable record or file list ends the run
 * with nothing deleted. Both sets and the walk spell names as '/'-separated paths relative to the
 * channel directory, since plain string comparison decides what stays.
 */
#include "publish_prune.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/path_rules.hpp"
#include "common/rfc3339.hpp"
#include "common/sha256.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "manifest/file_list.hpp"
#include "manifest/manifest.hpp"
#include "publish.hpp"
#include "publish_delta.hpp"
#include "publish_store.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string, std::less<>>;

struct Record {
  std::string name;  // releases/{version}.json
  Manifest manifest;
};

// A channel without a releases directory has no records, which is not an error.
Result<std::vector<Record>> read_records(const fs::path& out_dir) {
  std::vector<Record> records;
  const fs::path dir = out_dir / "releases";
  if (!entry_present(dir)) return records;
  DM_TRY_ASSIGN(const std::vector<fs::path> files,
                list_directory(dir, [](const fs::path& p) { return p.extension() == ".json"; }));
  for (const fs::path& file : files) {
    DM_TRY_ASSIGN(Manifest manifest, read_manifest_file(file));
    const std::string name = "releases/" + file.filename().string();
    // The version inside the record must lead back to the file's own name, so a record copied
    // under another name stops the prune instead of being taken for a release of its own.
    if (name != release_record_url(manifest.version))
      return fail(fmt::format("{} is the record of {}", file.string(), manifest.version));
    records.push_back({name, std::move(manifest)});
  }
  return records;
}

// Oldest first: by publication instant (a time that does not parse counts as oldest), then build.
void sort_by_publication(std::vector<Record>& records) {
  // The version breaks ties between equal instants and builds. std::sort is not stable, so without
  // it the listing order could decide which release is dropped.
  const auto key = [](const Record& r) {
    const auto time = parse_rfc3339(r.manifest.published_at);
    return std::tuple(time ? *time : Timestamp::min(), r.manifest.build_number, r.manifest.version);
  };
  std::sort(records.begin(), records.end(), [&](const Record& a, const Record& b) { return key(a) < key(b); });
}

void add_url(Names& names, const std::optional<std::string>& url) {
  // Normalised to match the spelling of the directory walk: "a/./b" has to become "a/b", or a
  // needed file would look unneeded. An absent url adds nothing.
  if (url && stays_inside(*url)) names.insert(fs::path(*url).lexically_normal().generic_string());
}

// The files a manifest names itself (its file list's store files aside).
void add_manifest_files(Names& names, const Manifest& m) {
  for (const FileInfo& f : m.files) add_url(names, f.url);
  if (m.has_asset_bundle()) add_url(names, m.asset_url);
  for (const DeltaInfo& d : m.deltas) add_url(names, d.url);
  for (const DeltaInfo& d : m.asset_deltas) add_url(names, d.url);
  if (m.file_list) add_url(names, m.file_list->url);
}

// The store objects the release's file list names (the chunks of a file cut in chunks, else the
// whole file); the list must be there and match its digest.
Status add_stored_files(Names& names, const fs::path& out_dir, const Manifest& m) {
  if (!m.file_list || !m.content_store) return {};
  // A lambda, so that each early return lands in `listed` and gets the release's version put over
  // it below.
  const auto listed = [&]() -> Result<FileList> {
    const std::optional<fs::path> path = path_inside(out_dir, m.file_list->url);
    if (!path) return fail(fmt::format("its url leaves the channel: {}", m.file_list->url));
    // The digest is checked before the entries are used: a damaged list could leave out objects,
    // and those would then be removed although the kept release needs them.
    DM_TRY(verify_file_sha256(*path, m.file_list->sha256));
    return read_file_list(*path);
  }();
  if (!listed)
    return fail(fmt::format("The file list of the kept release {} cannot be read", m.version),
                std::move(listed.error()));
  for (const FileListEntry& e : listed->entries) {
    if (e.kind != FileListEntry::Kind::File) continue;
    for (const FileChunk& piece : stored_pieces(e)) add_url(names, stored_file_url(*m.content_store, piece.sha256));
  }
  return {};
}

// Names the publisher writes by pattern, whoever needs them.
bool written_by_publisher(std::string_view name) {
  // The whole parent path is compared, so only files directly in these directories match:
  // "deltas/a.dmdelta" does, "deltas/x/a.dmdelta" does not.
  const fs::path path(name);
  const std::string dir = path.parent_path().generic_string();
  const std::string file = path.filename().string();
  if (dir == "releases") return file.ends_with(".json");
  if (dir == "deltas") return file.ends_with(".dmdelta");
  if (dir == "lists") return file.ends_with(".files.json.zst");
  // Builds the store path this digest would have and compares it with the full name, so a file
  // with a hex name elsewhere in the channel is not taken for a store object.
  return is_sha256_hex(file) && name == stored_file_url(kContentStoreDir, file);
}

// The sets overlap, as a kept release's own files are in both; run_prune tests `needed` first, so
// the overlap is kept.
struct Plan {
  Names needed;      // by the kept releases
  Names recognised;  // named by any release, or written by the publisher
  std::vector<std::string> kept_versions;
};

Result<Plan> plan_prune(const PruneSpec& spec) {
  DM_TRY_ASSIGN(std::vector<Record> records, read_records(spec.out_dir));
  sort_by_publication(records);
  std::optional<Manifest> current;
  // Without a manifest.json, only the newest `keep` records decide what is needed.
  if (const fs::path path = spec.out_dir / kManifestFileName; entry_present(path)) {
    DM_TRY_ASSIGN(current, read_manifest_file(path));
  }
  Plan plan;
  // The test guards the unsigned subtraction. 5 records with keep 2 give 3, so indexes 3 and 4 are
  // kept; 2 records with keep 5 give 0, so both are.
  const std::size_t first_kept = records.size() > spec.keep ? records.size() - spec.keep : 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Manifest& m = records[i].manifest;
    plan.recognised.insert(records[i].name);
    // Store objects are not added here: written_by_publisher knows them by pattern, so the file
    // list of a dropped release is never read and may be missing.
    add_manifest_files(plan.recognised, m);
    // The current release is kept however old it is: with 5 records, keep 2 and the current one at
    // index 1, the indexes kept are 1, 3 and 4.
    if (i < first_kept && !(current && current->version == m.version)) continue;
    plan.kept_versions.push_back(m.version);
    plan.needed.insert(records[i].name);
    add_manifest_files(plan.needed, m);
    DM_TRY(add_stored_files(plan.needed, spec.out_dir, m));
  }
  if (current) {
    // Added even when the record of this version was kept, because manifest.json is a separate
    // file and its urls may differ from the record's.
    add_manifest_files(plan.needed, *current);
    DM_TRY(add_stored_files(plan.needed, spec.out_dir, *current));
    if (std::find(plan.kept_versions.begin(), plan.kept_versions.end(), current->version) == plan.kept_versions.end())
      plan.kept_versions.push_back(current->version);
  }
  return plan;
}

Result<std::vector<fs::path>> files_below(const fs::path& out_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(out_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so the second test is what lists a link to a directory as an
    // entry. Real directories are not listed and so are not offered for removal.
    if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(it->path().lexically_relative(out_dir));
  }
  if (ec) return tl::unexpected(fs_error("Cannot list", out_dir.string(), ec));
  return files;
}

// Fills the whole report before deleting, so a dry run reports what a real run would set out to
// remove.
Status run_prune(const PruneSpec& spec, PruneReport& report) {
  DM_TRY_ASSIGN(const Plan plan, plan_prune(spec));
  report.kept_versions = plan.kept_versions;
  DM_TRY_ASSIGN(const std::vector<fs::path> files, files_below(spec.out_dir));
  std::vector<PrunedFile> records;
  for (const fs::path& rel : files) {
    const std::string name = rel.generic_string();
    // Skipped before any counting, so manifest.json shows up in neither the kept totals nor
    // `left_alone`.
    if (name == kManifestFileName) continue;
    std::error_code ec;
    const fs::path path = spec.out_dir / rel;
    // A link counts as 0 bytes, since removing it does not free its target.
    const std::uint64_t bytes = fs::is_symlink(path, ec) ? 0 : fs::file_size(path, ec);
    if (plan.needed.contains(name)) {
      ++report.kept_files;
      report.kept_bytes += bytes;
    } else if (plan.recognised.contains(name) || written_by_publisher(name)) {
      // A record goes last: a prune cut short leaves its release recognisable to the next one.
      (name.starts_with("releases/") ? records : report.removed).push_back({name, bytes});
    } else {
      report.left_alone.push_back(name);
    }
  }
  report.removed.insert(report.removed.end(), records.begin(), records.end());
  if (spec.dry_run) return {};
  // Removal follows the order of the vector and stops at the first failure; files already removed
  // stay removed.
  for (const PrunedFile& file : report.removed) DM_TRY(remove_tree(spec.out_dir / file.name));
  return {};
}

}  // namespace

// On failure the partly filled report is dropped and the caller gets only the error.
Result<PruneReport> prune_channel(const PruneSpec& spec) {
  PruneReport report;
  if (Status done = run_prune(spec, report); !done)
    return fail(fmt::format("Cannot prune {}", spec.out_dir.string()), std::move(done.error()));
  return report;
}

}  // namespace dm::tools
