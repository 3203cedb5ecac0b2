#pragma once
// Unpacks a release package (.tar.zst) with nothing in between written to disk: libzstd decodes it
// once to check its member headers, then again into the standard input of the system tar, which
// unpacks it with the leading directory stripped and xattrs kept.

#include <filesystem>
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

// Nothing is unpacked when a member could reach one of the updater's own entries in `dest`
// (is_updater_entry_name, compared as macOS compares names) or a place outside it, or when a member
// header cannot be read. Before that, temporary directories that earlier versions left behind are
// removed, and when the package states its unpacked size, `dest` must have room for it. The
// package is read twice; tar is stopped before it has the whole archive when the second read
// differs from the first or fails the checks (what it unpacked until then stays: callers apply
// over a backup).
//
// Errors: the file-system error (destination), "Failed to open archive: {}", "Not enough disk
// space: ..." (before anything is written, or over tar's error when the destination filled up), "Failed to create zstd
// decoder", "Failed to decompress archive", "Package contains a reserved name: {}", "Package member lands outside the
// destination: {}", "Cannot read package member headers", "Package changed while it was being unpacked", "Failed to
// execute tar command", "tar extraction failed: {}".
Result<PackageContents> extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace dm
