#pragma once
// Unpacks a release package (.tar.zst) with nothing in between written to disk: libzstd decodes it
// once to check its member headers, then again into the standard input of the system tar, which
// unpacks it with the leading directory stripped and xattrs kept.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dm {

// Exactly: "-xf", "-", "-b", "256", "-C", dest, "--strip-components=1", "--xattrs" (the archive on
// standard input, read in 128 KiB records).
std::vector<std::string> tar_arguments(const std::filesystem::path& dest);

// What the apply needs to know about an unpacked package.
struct PackageContents {
  // Every directory member, relative to the destination after the strip (normalised, no trailing
  // slash), in archive order.
  std::vector<std::filesystem::path> directories;
};

// What a pass saw of the package: equal records mean tar got what the first pass checked.
struct PassRecord {
  std::string members;     // SHA-256 over every member as the checks took it
  std::uint64_t size = 0;  // decoded bytes (the tar stream)
  bool operator==(const PassRecord&) const = default;
};

// A regular file an unpacking writes: its path below the destination and its size.
struct UnpackedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// What writing `files` (of `entries` entries in all) over `dest` adds to its file system as it
// stands: each file's blocks (allocated_size) beyond those of the regular file it replaces (tar
// removes that first; any other entry there frees nothing), and a block per entry. The measure of
// check_package, and of a release's file list before its package is fetched.
std::uint64_t space_to_unpack(std::span<const UnpackedFile> files, std::uint64_t entries,
                              const std::filesystem::path& dest);

// A package whose every member header was read and checked for one destination.
struct CheckedPackage {
  std::filesystem::path archive;
  PassRecord first;
  // What unpacking it adds to the destination's file system as it stood at the check
  // (space_to_unpack of its members).
  std::uint64_t space_needed = 0;
};

// The first read: decodes the package and checks every member header. Nothing is unpacked, and
// nothing in `dest` changes (it is created when missing; temporary directories earlier versions
// left behind are removed). A member that could reach one of the updater's own entries in `dest`
// (is_updater_entry_name, compared as macOS compares names) or a place outside it, or a header that
// cannot be read, fails the check.
Result<CheckedPackage> check_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

// "Not enough disk space: ..." (ensure_free_space) unless `dest` has room for checked.space_needed.
Status ensure_room_to_unpack(const CheckedPackage& checked, const std::filesystem::path& dest);

// The second read, into tar. tar is stopped before it has the whole archive when this read differs
// from the first or fails the checks (what it unpacked until then stays: callers apply over a
// backup).
Result<PackageContents> unpack_checked_package(const CheckedPackage& checked, const std::filesystem::path& dest);

// check_package, ensure_room_to_unpack and unpack_checked_package; before them, when the package
// states its unpacked size in its frame header, `dest` must have room for all of it.
//
// Errors: the file-system error (destination), "Failed to open archive: {}", "Not enough disk
// space: ..." (before anything is written, or over tar's error when the destination filled up),
// "Failed to create zstd decoder", "Failed to decompress archive", "Package contains a reserved
// name: {}", "Package member lands outside the destination: {}", "Cannot read package member
// headers", "Package changed while it was being unpacked", "Failed to execute tar command", "tar
// extraction failed: {}".
Result<PackageContents> extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace dm
