#pragma once
// Applying a delta (delta/delta_format.hpp) to an installation: the updater's cheaper way to the
// tree the full package would give.
//
// What "the tree the full package gives" means, and so what a delta does:
// - The package is unpacked OVER the installation: its entries replace what is at their paths,
//   and whatever the new release no longer has stays in place. A delta therefore removes nothing
//   the new tree lacks: there is no removal list. The index lists what the new tree changes (and
//   the directories above it) and the apply leaves every other entry as it is. Deltas of earlier
//   publishers list the whole new tree, unchanged files as "same"; both apply alike.
// - An entry whose type changes replaces what is installed at its path, as tar replaces a file
//   by a directory or a link: a file or link is removed, a directory with everything in it (tar
//   fails on a non-empty directory there; the delta gives the new tree instead).
// - Modes: as tar sets them, the index's bits for the superuser; for anyone else the permission
//   bits less the umask, without set-user-ID, set-group-ID and sticky bits on files, and a
//   directory keeps the ones it has on disk (install/unpacked_mode.hpp). Directories get their
//   modes after their contents are in place; directories the index does not name keep theirs
//   (they are opened for the owner while the apply writes).
// - Not carried: modification times and extended attributes of changed files, and hard links
//   (each path of a hard-linked set is its own file).
//
// Safety: an index with a path outside the install directory, on one of the updater's own entries
// (is_updater_entry_name) or with two paths that are one name on macOS (`Foo` and `foo`) is refused
// before anything is touched, as are links the link rule refuses (link_problem). Links are
// never followed while writing: every entry is created, renamed and removed relative to a chain of
// directory descriptors opened without following links, so a component another process swaps
// for a link makes the apply fail instead of writing elsewhere. Installed files are read, never
// mapped: one another process shortens gives an error, not a crash. Each new or changed file is built
// under a unique temporary name (".dm-delta-XXXXXX", exclusive, never through a link) in its own
// directory and renamed into place only once its SHA-256 matches the index, so no final name ever
// holds a half-built file. An error midway leaves a mix of old and new entries: callers apply
// after a backup and restore it on failure.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "delta/delta_format.hpp"
#include "install/file_record.hpp"

namespace dm {

// Reads and checks the header and index of `delta_file` (validate_delta_entries); the file must be
// exactly as long as its header says. Errors: "Cannot read delta {path}" over the cause, which is
// the file-system error, "Not a delta file", "Unsupported delta format version {v}", "Delta file is
// truncated", "Delta file has data past its payload", or an index error.
Result<DeltaIndex> read_delta_index(const std::filesystem::path& delta_file);

// Whether the installation holds every file the delta builds on ("same" entries, patch bases and
// `kept`: files of the installed release the index leaves as they are) as a regular file (no link
// on the way) with the expected size and SHA-256, and whether the index's links are safe in
// `install_dir`. Reads only. Errors: "Installed file differs from the delta's base: {path}" (the
// first mismatch, its reason as cause), "Delta contains a reserved name: {path}".
Status check_delta_sources(const DeltaIndex& index, const std::filesystem::path& install_dir,
                           std::span<const DeltaSource> kept = {});

// The files the delta builds on (as above) that the installation does not hold as it expects
// (missing, changed, not a regular file, behind a link), each once. Such a file can be fetched on
// its own (it is a file of the installed release) before the delta is applied.
std::vector<DeltaSource> differing_delta_sources(const DeltaIndex& index, const std::filesystem::path& install_dir,
                                                 std::span<const DeltaSource> kept = {});
// The same with the caller's file record, which learns what is hashed (and is not saved here: a run
// that does not hold the lock only reads).
std::vector<DeltaSource> differing_delta_sources(const DeltaIndex& index, const std::filesystem::path& install_dir,
                                                 std::span<const DeltaSource> kept, FileRecord& record);

// The files of the installed release (`installed`, from its file list) that `index` neither names
// nor replaces (no entry at the path, none above it that is not a directory). A delta names only
// what the release changes, so these are what the apply leaves in place: the unchanged files, and
// the files the new release drops (which the apply removes afterwards by the new list).
std::vector<DeltaSource> files_left_in_place(const DeltaIndex& index, std::span<const DeltaSource> installed);

// The free space apply_delta asks of the installation's file system before it writes: the size of
// every file it writes (all but the "same" ones), none of the files they replace counted as freed.
std::uint64_t delta_space_needed(const DeltaIndex& index);

// Brings `install_dir` to the new tree: directories, then files and links in index order, then the
// modes of directories, then a check of every listed entry (type, mode, size, SHA-256, link
// target). Expects check_delta_sources to have passed (a base that changed since makes its output
// fail its digest before it replaces anything; one that is shorter than the index says, or gets
// shorter while it is read, fails with "Installed file changed during the delta update: {path}").
// Errors: that, "Not enough disk space: ...", "Delta output does not match its digest: {path}",
// "Installed tree differs from the delta after applying: {path}", file-system errors naming the path.
Status apply_delta(const std::filesystem::path& delta_file, const DeltaIndex& index,
                   const std::filesystem::path& install_dir);

// Brings `install_dir` to the new tree as apply_delta does, from a chunk plan (an index whose files
// are "chunks" or "same", validate_chunk_plan): each file is put together from its pieces, read
// from the plan's bases in the installation (never through a link) or from "{chunk_dir}/{sha256}",
// each piece's SHA-256 checked as it is copied and the whole file's before it replaces anything.
// Expects check_delta_sources to have passed. Errors: those of apply_delta ("Installed file changed
// during the delta update: {path}" for a base that no longer holds a piece), "Staged chunk {sha256}
// does not hold its content", "Invalid delta index: {reason}".
Status apply_chunk_plan(const DeltaIndex& index, const std::filesystem::path& chunk_dir,
                        const std::filesystem::path& install_dir);

// The one-file builder of apply_chunk_plan, for callers that place the file themselves (a repair):
// writes the "chunks" entry `e` of `plan` into `fd` from its start, its room reserved first, each
// piece read as apply_chunk_plan reads it and checked by its SHA-256, the whole file's checked at
// the end. Errors: "Cannot allocate {temp_name}: ...", "Cannot write {temp_name}: ...", and
// apply_chunk_plan's for a piece or a whole that does not match.
Status write_chunk_file(const DeltaIndex& plan, const DeltaEntry& e, const std::filesystem::path& chunk_dir,
                        const std::filesystem::path& install_dir, int fd, const std::string& temp_name);

}  // namespace dm
