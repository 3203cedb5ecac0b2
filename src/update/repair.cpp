// Repairing an installation (rules in repair.hpp).
//
// Marker rule: .repair-in-progress exists from before the first change until the tree checks
// intact again; a repair of some files only (the bases of a delta) never removes a marker it did
// not create, as it has not looked at the rest of the tree. While the marker is there, the tree is
// not a good installation: no apply backs it up and no cleanup removes .backup (backup_must_stay),
// and the next `repair`, or the next update (which installs the whole release again), finishes
// the work.

#include "update/repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/regular_file.hpp"
#include "common/sha256.hpp"
#include "common/zstd_context.hpp"
#include "delta/delta.hpp"
#include "install/backup.hpp"
#include "install/beneath.hpp"
#include "install/file_record.hpp"
#include "install/layout.hpp"
#include "install/marker.hpp"
#include "install/tree.hpp"
#include "install/unpacked_mode.hpp"
#include "manifest/channels.hpp"
#include "platform/atomic_file.hpp"
#include "platform/durable.hpp"
#include "platform/preallocate.hpp"
#include "update/asset_bundle.hpp"
#include "update/chunk_fetch.hpp"
#include "update/chunk_plan.hpp"
#include "update/dirs_in_the_way.hpp"
#include "update/list_copy.hpp"
#include "update/tree_comparison.hpp"
#include "update/written_files.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 1 << 20;

struct Repair {
  const fs::path& root;
  const InstalledRelease& release;
  std::string_view channel;
  const StepReporter& reporter;
  const HttpOptions& options;
  mode_t cleared;
  // The damaged files built from pieces (all but the whole store files `files_to_fetch` names),
  // and the entry of each in its index by path.
  const ChunkPlan& pieces;
  std::map<std::string_view, const DeltaEntry*> built;
  std::uint64_t total_bytes = 0;  // of the store files and chunks to fetch
  std::uint64_t done_bytes = 0;
};

// Where decode_stored puts what it decodes; a failure there is the output's, not the store file's.
using DecodedSink = std::function<Status(const char* data, std::size_t size)>;

// Decompresses the store file `stored` (one frame, at most e.size bytes) into `sink`, checked
// against the listed size and digest.
Status decode_stored(int stored, const FileListEntry& e, const DecodedSink& sink) {
  ZstdDCtx dctx(ZSTD_createDCtx());
  if (!dctx) return fail("out of memory");
  const auto in = std::make_unique<char[]>(kChunk);
  const auto buffer = std::make_unique<char[]>(ZSTD_DStreamOutSize());
  Sha256 digest;
  std::uint64_t total = 0;
  std::size_t left = 1;
  for (ssize_t n; (n = ::read(stored, in.get(), kChunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_error("Cannot read", "the store file", errno));
    ZSTD_inBuffer input{in.get(), static_cast<std::size_t>(n), 0};
    while (input.pos < input.size) {
      if (left == 0) return fail("it holds more than one zstd frame");
      ZSTD_outBuffer output{buffer.get(), ZSTD_DStreamOutSize(), 0};
      left = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(left)) return fail(ZSTD_getErrorName(left));
      total += output.pos;
      if (total > e.size) return fail(fmt::format("it decompresses to more than {} bytes", e.size));
      digest.update(buffer.get(), output.pos);
      if (sink) DM_TRY(sink(buffer.get(), output.pos));
    }
  }
  if (left != 0) return fail("its zstd frame is truncated");
  if (const std::string got = digest.final_hex(); total != e.size || got != digest_hex(e.sha256))
    return fail(fmt::format("it decompresses to {} bytes with digest {}", total, got));
  return {};
}

// A write of the repaired file that failed: a full disk is named as such.
Error write_failure(const FileListEntry& e, const fs::path& temp_path, int err) {
  Error error = errno_error("Cannot write", temp_path.string(), err);
  if (!is_out_of_space(err)) return error;
  return std::move(error).context(fmt::format("Not enough disk space to repair {}: it needs {} bytes in {}", e.path,
                                              e.size, temp_path.parent_path().string()));
}

fs::path stored_path(const Repair& r, const FileListEntry& e) {
  return repair_downloads_dir(r.root) / digest_hex(e.sha256);
}

// The store file of `e`, downloaded into staging (resumed when a cut repair left part of it) and
// checked to hold the listed content.
Status fetch_stored(Repair& r, const FileListEntry& e) {
  const std::string url =
      fmt::format("{}/{}", asset_base_url(r.channel), stored_file_url(*r.release.manifest.content_store, e.sha256));
  const auto progress = [&](double f) {
    const double done = static_cast<double>(r.done_bytes) + f * static_cast<double>(e.stored_size);
    r.reporter.report(done / static_cast<double>(std::max<std::uint64_t>(r.total_bytes, 1)));
  };
  // The store file is compressed: decoding it checks its content, not the digest of its bytes. One
  // a cut run fetched whole is used again when its bytes are still those the transfer wrote.
  const DownloadCheck check{.failure = fmt::format("Stored file for {} does not hold its content", e.path),
                            .content = [&](const fs::path& path) -> Status {
                              DM_TRY_ASSIGN(const UniqueFd stored, open_regular_file(path));
                              return decode_stored(stored.get(), e, {});
                            }};
  DM_TRY(download_verified({url, stored_path(r, e), digest_hex(e.sha256), e.stored_size, ExpectedDigest::OfContent},
                           check, progress, r.options));
  r.done_bytes += e.stored_size;
  return {};
}

// Writes the file's content into `fd`, a new file at `temp_path`.
using FileFiller = std::function<Status(int fd, const fs::path& temp_path)>;

// The file from its store file, checked against the list.
Status fill_from_store(const Repair& r, const FileListEntry& e, int fd, const fs::path& temp_path) {
  DM_TRY_ASSIGN(const UniqueFd stored, open_regular_file(stored_path(r, e)));
  Status written;
  const DecodedSink sink = [&](const char* data, std::size_t size) -> Status {
    if (!write_all(fd, data, size)) written = tl::unexpected(write_failure(e, temp_path, errno));
    return written;
  };
  if (Status decoded = decode_stored(stored.get(), e, sink); !decoded) {
    if (!written) return written;
    return fail(fmt::format("Stored file for {} does not hold its content", e.path), std::move(decoded.error()));
  }
  return {};
}

// Builds the file under a temporary name beside it and renames it into place.
Status place_file(const Repair& r, const FileListEntry& e, const FileFiller& fill) {
  DM_TRY_ASSIGN(const Beneath at, open_parent_beneath(r.root, e.path));
  UniqueFd fd;
  const auto create = [&](const fs::path& candidate) {
    fd.reset(::openat(at.dir.get(), candidate.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
    return fd.is_open() ? 0 : -1;
  };
  DM_TRY_ASSIGN(const fs::path temp_path, create_unique_entry(at.path.parent_path() / kDeltaTempPrefix, create));
  TempEntry temp(at, temp_path);
  // The blocks first, so a disk too full for the file says so before any of it is written.
  if (const int err = platform::preallocate_file(fd.get(), static_cast<off_t>(e.size)); err != 0)
    return tl::unexpected(write_failure(e, temp_path, err));
  DM_TRY(fill(fd.get(), temp_path));
  if (::fchmod(fd.get(), e.mode & ~r.cleared) != 0)
    return tl::unexpected(errno_error("Cannot set permissions of", temp_path.string(), errno));
  DM_TRY(platform::make_file_durable(fd.get(), temp_path));
  if (fd.close() != 0) return tl::unexpected(errno_error("Cannot write", temp_path.string(), errno));
  DM_TRY(clear_directory_at(at));
  DM_TRY(temp.rename_into_place());
  return platform::make_directory_durable(at.path.parent_path());
}

Status place_link(const Repair& r, const FileListEntry& e) {
  DM_TRY_ASSIGN(const Beneath at, open_parent_beneath(r.root, e.path));
  const auto create = [&](const fs::path& candidate) {
    return ::symlinkat(e.target.c_str(), at.dir.get(), candidate.filename().c_str());
  };
  DM_TRY_ASSIGN(const fs::path temp_path, create_unique_entry(at.path.parent_path() / kDeltaTempPrefix, create));
  TempEntry temp(at, temp_path);
  DM_TRY(clear_directory_at(at));
  DM_TRY(temp.rename_into_place());
  return platform::make_directory_durable(at.path.parent_path());
}

// A directory where there is none (anything else at its place goes first); owner-writable while
// it is filled, its own mode comes last (set_modes).
Status make_directory(const Repair& r, const FileListEntry& e) {
  DM_TRY_ASSIGN(const Beneath at, open_parent_beneath(r.root, e.path));
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
  DM_TRY(remove_at(at.dir.get(), at.name, at.path));
  if (::mkdirat(at.dir.get(), at.name.c_str(), 0700) != 0)
    return tl::unexpected(errno_error("Cannot create directory", at.path.string(), errno));
  return {};
}

// The listed mode, set through a descriptor opened without following a link.
Status set_mode(const Repair& r, const FileListEntry& e) {
  const auto kind = e.kind == FileListEntry::Kind::Directory ? OpenKind::Directory : OpenKind::File;
  DM_TRY_ASSIGN(const UniqueFd fd, open_beneath(r.root, e.path, kind));
  if (::fchmod(fd.get(), e.mode & ~r.cleared) != 0)
    return tl::unexpected(errno_error("Cannot set permissions of", (r.root / e.path).string(), errno));
  return {};
}

std::set<std::string_view> mode_only(const TreeComparison& check) {
  std::set<std::string_view> paths;
  for (const WrongMode& m : check.wrong_mode) paths.insert(m.path);
  return paths;
}

// The files whose content is to replace (damaged in more than their mode).
std::vector<const FileListEntry*> files_to_build(const InstalledRelease& release, const TreeComparison& check) {
  const std::set<std::string_view> modes = mode_only(check);
  std::vector<const FileListEntry*> files;
  for (std::size_t index : check.damaged) {
    const FileListEntry& e = release.list.list.entries[index];
    if (e.kind == FileListEntry::Kind::File && !modes.contains(e.path)) files.push_back(&e);
  }
  return files;
}

// A file an earlier publisher stored whole, too large for a chunk: it is fetched as a store file
// (resumable), not as pieces.
bool stored_whole(const FileListEntry& e) {
  return e.chunks.empty() && (e.size > kMaxChunkSize || e.stored_size > kMaxStoredChunkSize);
}

// One file of each content stored whole: a content is fetched once however many files hold it.
std::vector<const FileListEntry*> files_to_fetch(const std::vector<const FileListEntry*>& built) {
  std::set<std::array<std::uint8_t, 32>> contents;
  std::vector<const FileListEntry*> files;
  for (const FileListEntry* e : built) {
    if (stored_whole(*e) && contents.insert(e->sha256).second) files.push_back(e);
  }
  return files;
}

// The pieces of every file to build that is not stored whole.
Result<ChunkPlan> plan_pieces(const fs::path& root, const InstalledRelease& release,
                              const std::vector<const FileListEntry*>& built) {
  std::vector<const FileListEntry*> files;
  std::copy_if(built.begin(), built.end(), std::back_inserter(files),
               [](const FileListEntry* e) { return !stored_whole(*e); });
  FileRecord record = load_file_record(root);
  Result<ChunkPlan> plan = plan_chunk_repair(release.list.list, files, root, record);
  keep_learnt(root, record);
  return plan;
}

// The file from its pieces (read from what the installation holds and the staged chunks, each
// checked) when the plan has it, else from its whole store file.
FileFiller filler(const Repair& r, const FileListEntry& e) {
  const auto it = r.built.find(e.path);
  if (it == r.built.end())
    return [&r, &e](int fd, const fs::path& temp_path) { return fill_from_store(r, e, fd, temp_path); };
  return [&r, entry = it->second](int fd, const fs::path& temp_path) {
    return write_chunk_file(r.pieces.index, *entry, staged_chunks_dir(r.root), r.root, fd, temp_path.string());
  };
}

// Everything but the modes of directories, in list order: parents exist before their entries.
Status repair_entries(const Repair& r, const TreeComparison& check) {
  const std::set<std::string_view> modes = mode_only(check);
  for (std::size_t index : check.damaged) {
    const FileListEntry& e = r.release.list.list.entries[index];
    switch (e.kind) {
      case FileListEntry::Kind::Directory:
        DM_TRY(make_directory(r, e));
        break;
      case FileListEntry::Kind::Symlink:
        DM_TRY(place_link(r, e));
        break;
      case FileListEntry::Kind::File:
        DM_TRY(modes.contains(e.path) ? set_mode(r, e) : place_file(r, e, filler(r, e)));
        break;
    }
  }
  return {};
}

// The damaged directories get their listed modes, deepest first; the others that were opened for
// writing get theirs back.
Status set_directory_modes(const Repair& r, const TreeComparison& check, const std::vector<DirMode>& opened) {
  std::set<fs::path> damaged;
  for (std::size_t index : check.damaged) {
    const FileListEntry& e = r.release.list.list.entries[index];
    if (e.kind == FileListEntry::Kind::Directory) damaged.insert(r.root / e.path);
  }
  std::vector<DirMode> untouched;
  for (const DirMode& dir : opened) {
    if (!damaged.contains(dir.path)) untouched.push_back(dir);
  }
  restore_directory_modes(untouched);
  for (auto it = check.damaged.rbegin(); it != check.damaged.rend(); ++it) {
    const FileListEntry& e = r.release.list.list.entries[*it];
    if (e.kind == FileListEntry::Kind::Directory) DM_TRY(set_mode(r, e));
  }
  return {};
}

std::optional<std::string> asset_digest(const Manifest& manifest) {
  return manifest.has_asset_bundle() ? manifest.asset_sha256 : std::nullopt;
}

std::vector<std::string> damaged_paths(const InstalledRelease& release, const TreeComparison& check) {
  std::vector<std::string> paths;
  for (std::size_t index : check.damaged) paths.push_back(release.list.list.entries[index].path);
  if (check.asset_damaged) paths.emplace_back(kAssetBundleName);
  return paths;
}

// What the repair writes at most: the store bytes not yet on disk (a cut run may have left some),
// and every file it builds beside the one it replaces, counted as if none were freed.
std::uint64_t room_needed(const Repair& r, const TreeComparison& check,
                          const std::vector<const FileListEntry*>& files) {
  std::uint64_t bytes = 0;
  for (const FileListEntry* e : files) {
    std::error_code ec;
    const std::uintmax_t there = fs::file_size(stored_path(r, *e), ec);
    bytes += ec || there > e->stored_size ? e->stored_size : e->stored_size - there;
  }
  bytes += r.pieces.staged_bytes;
  const std::set<std::string_view> modes = mode_only(check);
  for (std::size_t index : check.damaged) {
    const FileListEntry& e = r.release.list.list.entries[index];
    if (e.kind == FileListEntry::Kind::File && !modes.contains(e.path)) bytes += e.size;
  }
  return bytes;
}

// The file a chunk named in `error` (a fetch names the chunk's URL) is a piece of, for the message.
std::optional<std::string_view> file_lacking(const Repair& r, const Error& error) {
  const std::string text = error.joined();
  for (const FileChunk& c : r.pieces.to_fetch) {
    if (text.find(digest_hex(c.sha256)) == std::string::npos) continue;
    for (const DeltaEntry& e : r.pieces.index.entries) {
      for (const ChunkPiece& p : e.pieces) {
        if (p.base == kStagedPiece && p.sha256 == c.sha256) return e.path;
      }
    }
  }
  return std::nullopt;
}

// The chunks the plan lacks, fetched into staging, each checked before it is written there.
Status fetch_pieces(Repair& r) {
  if (r.pieces.to_fetch.empty()) return {};
  StepReporter part = r.reporter;
  part.progress = [&](double f) {
    const double done = static_cast<double>(r.done_bytes) + f * static_cast<double>(r.pieces.fetch_bytes);
    r.reporter.report(done / static_cast<double>(std::max<std::uint64_t>(r.total_bytes, 1)));
  };
  part.end_progress = {};  // the repair's transfer goes on with the store files
  Status fetched = fetch_chunks(r.pieces.to_fetch, r.channel, *r.release.manifest.content_store,
                                staged_chunks_dir(r.root), part, r.options);
  if (!fetched) {
    if (const std::optional<std::string_view> path = file_lacking(r, fetched.error()))
      return fail(fmt::format("Cannot fetch a chunk of {}", *path), std::move(fetched.error()));
    return fetched;
  }
  r.done_bytes += r.pieces.fetch_bytes;
  return {};
}

// Every store file is fetched and checked before the first change: one that does not verify
// leaves the installation as it was, and the marker goes again. A kill meanwhile leaves the marker,
// which only keeps .backup until a run finishes the repair.
Status repair_damage(Repair& r, const TreeComparison& check, const std::vector<const FileListEntry*>& files) {
  const bool cut_short_before = repair_cut_short(r.root);
  DM_TRY(create_marker(r.root / kRepairMarkerName));
  Status fetched = fetch_pieces(r);
  for (const FileListEntry* e : files) {
    if (fetched) fetched = fetch_stored(r, *e);
  }
  if (!fetched) {
    if (!cut_short_before) (void)remove_marker(r.root / kRepairMarkerName);
    return fetched;
  }
  DM_TRY_ASSIGN(const std::vector<DirMode> opened, open_directories_for_writing(r.root, kReservedNames));
  Status repaired = repair_entries(r, check);
  if (Status modes = set_directory_modes(r, check, opened); repaired && !modes) repaired = std::move(modes);
  DM_TRY(repaired);
  if (check.asset_damaged) DM_TRY(sync_asset_bundle(r.release.manifest, r.channel, r.root, r.reporter, r.options));
  return {};
}

// The damaged links and files where a directory stands holding what the release does not account
// for (a player's folder where a link is listed): they are left as they are, never removed.
Result<std::vector<DirInTheWay>> refused_entries(const fs::path& root, const InstalledRelease& release,
                                                 const TreeComparison& check) {
  const FileList* lists[] = {&release.list.list};
  std::vector<DirInTheWay> refused;
  for (std::size_t index : check.damaged) {
    const FileListEntry& e = release.list.list.entries[index];
    if (e.kind == FileListEntry::Kind::Directory) continue;
    DM_TRY_ASSIGN(std::vector<std::string> foreign, foreign_entries(root, e.path, lists));
    if (!foreign.empty()) refused.push_back({e.path, e.kind, std::move(foreign)});
  }
  return refused;
}

bool is_refused(std::string_view path, const std::vector<DirInTheWay>& refused) {
  return std::any_of(refused.begin(), refused.end(), [&](const DirInTheWay& d) { return d.path == path; });
}

// `check` without the refused entries.
TreeComparison without(TreeComparison check, const InstalledRelease& release, const std::vector<DirInTheWay>& refused) {
  std::erase_if(check.damaged,
                [&](std::size_t index) { return is_refused(release.list.list.entries[index].path, refused); });
  std::erase_if(check.wrong_type, [&](const WrongType& w) { return is_refused(w.path, refused); });
  return check;
}

// Fetches and replaces what `check` names as damaged, but for the refused entries (returned);
// `check_repaired` then says whether all the rest is back. `keep_marker` as end_repair's.
Result<std::vector<DirInTheWay>> run_repair(
    const fs::path& install_dir, const InstalledRelease& release, const TreeComparison& check, std::string_view channel,
    const StepReporter& reporter, const HttpOptions& options,
    const std::function<Status(const std::vector<DirInTheWay>&)>& check_repaired, bool keep_marker) {
  if (!release.manifest.content_store) return fail("This release has no content store to repair from");
  DM_TRY_ASSIGN(std::vector<DirInTheWay> refused, refused_entries(install_dir, release, check));
  for (const DirInTheWay& dir : refused) reporter.log->info("Leaving {} as it is: {}", dir.path, foreign_text(dir));
  const TreeComparison work = without(check, release, refused);
  if (work.intact()) {
    DM_TRY(end_repair(install_dir, keep_marker));
    return refused;
  }
  const std::vector<const FileListEntry*> built = files_to_build(release, work);
  const std::vector<const FileListEntry*> files = files_to_fetch(built);
  DM_TRY_ASSIGN(const ChunkPlan pieces, plan_pieces(install_dir, release, built));
  std::uint64_t bytes = pieces.fetch_bytes;
  for (const FileListEntry* e : files) bytes += e->stored_size;
  reporter.log->info("Repairing {} files of {} ({} bytes to fetch)", work.damage_count(), release.manifest.version,
                     bytes);
  Repair r{install_dir, release, channel, reporter, options, cleared_mode_bits(), pieces, {}, bytes};
  for (const DeltaEntry& e : pieces.index.entries) r.built.emplace(e.path, &e);
  DM_TRY(ensure_free_space(install_dir, room_needed(r, work, files)));
  Status repaired = repair_damage(r, work, files);
  reporter.transfer_over();
  if (repaired) repaired = check_repaired(refused);
  DM_TRY(repaired);
  // The staged chunks served this repair only.
  DM_TRY(remove_tree(staged_chunks_dir(install_dir)));
  DM_TRY(end_repair(install_dir, keep_marker));
  return refused;
}

// The entries at `paths` and their parents that are not directories, as damage to repair.
TreeComparison damage_at(const fs::path& install_dir, const FileList& list, const std::vector<std::string>& paths) {
  std::set<std::string_view> wanted(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::error_code ec;
      const std::string_view parent(path.data(), slash);
      if (!fs::is_directory(fs::symlink_status(install_dir / parent, ec))) wanted.insert(parent);
    }
  }
  TreeComparison check;
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    if (!wanted.contains(list.entries[i].path)) continue;
    check.damaged.push_back(i);
    check.changed.push_back(list.entries[i].path);
  }
  return check;
}

}  // namespace

Result<RepairOutcome> repair_installation(const fs::path& install_dir, std::string_view channel,
                                          const StepReporter& reporter, const HttpOptions& options) {
  DM_TRY_ASSIGN(const InstalledRelease release, load_installed_release(install_dir, channel, reporter, options));
  if (release.fetched) DM_TRY(save_file_list_copy(release.list, install_dir));
  // The first check reads every file, as `verify` does; what it learns spares the last one.
  RecordUse record{load_file_record(install_dir), false};
  DM_TRY_ASSIGN(const TreeComparison check,
                compare_with_list(release.list.list, install_dir, asset_digest(release.manifest), &record));
  keep_learnt(install_dir, record.files);
  RepairOutcome outcome{release.manifest.version, {}, {}};
  if (check.intact()) {
    DM_TRY(end_repair(install_dir));
    return outcome;
  }
  const auto check_repaired = [&](const std::vector<DirInTheWay>& refused) -> Status {
    // Each repaired file was flushed before it took its name.
    RecordUse trusted{find_written_entries(install_dir, release.list.list, install_dir / kRepairMarkerName).record,
                      true};
    DM_TRY_ASSIGN(const TreeComparison after,
                  compare_with_list(release.list.list, install_dir, asset_digest(release.manifest), &trusted));
    keep_learnt(install_dir, trusted.files);
    if (without(after, release, refused).intact()) return {};
    return fail(fmt::format("The installation is still damaged after the repair: {}",
                            fmt::join(damaged_paths(release, after), ", ")));
  };
  // The whole tree is checked again before the marker goes.
  DM_TRY_ASSIGN(outcome.refused,
                run_repair(install_dir, release, check, channel, reporter, options, check_repaired, false));
  outcome.repaired = damaged_paths(release, without(check, release, outcome.refused));
  return outcome;
}

Status refuse_repair(std::span<const DirInTheWay> refused) {
  if (refused.empty()) return {};
  std::vector<std::string> paths;
  std::vector<std::string> causes;
  for (const DirInTheWay& dir : refused) {
    paths.push_back(dir.path);
    causes.push_back(foreign_text(dir));
  }
  return tl::unexpected(Error{fmt::format("Not repaired: {} (a directory holding files the release did not install "
                                          "stands there; move them elsewhere and run `repair` again)",
                                          fmt::join(paths, ", ")),
                              std::move(causes)});
}

Status repair_files(const fs::path& install_dir, const std::vector<std::string>& paths, std::string_view channel,
                    const StepReporter& reporter, const HttpOptions& options) {
  DM_TRY_ASSIGN(const InstalledRelease release, load_installed_release(install_dir, channel, reporter, options));
  const TreeComparison check = damage_at(install_dir, release.list.list, paths);
  // Counting would not do: the parents added to the damage could stand in for a path not listed.
  const std::set<std::string_view> listed(check.changed.begin(), check.changed.end());
  for (const std::string& path : paths) {
    if (!listed.contains(path)) return fail("The installed release's file list does not name them all");
  }
  // The caller checks what it needs of them (a delta checks its bases right after). Only these
  // files are looked at: the marker of a repair cut short before stays, the rest may be damaged.
  const bool cut_short_before = repair_cut_short(install_dir);
  DM_TRY_ASSIGN(const std::vector<DirInTheWay> refused,
                run_repair(
                    install_dir, release, check, channel, reporter, options,
                    [](const std::vector<DirInTheWay>&) { return Status{}; }, cut_short_before));
  return refuse_repair(refused);
}

}  // namespace dm
