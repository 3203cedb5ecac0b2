#pragma once
// Unpacks a release package (.tar.zst): libzstd streams it into archive.tar in a private temporary
// directory while its member headers are checked, then the system tar unpacks that with the
// leading directory stripped and xattrs kept.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dm {

// Exactly: "-xf", tar_file, "-C", dest, "--strip-components=1", "--xattrs".
std::vector<std::string> tar_arguments(const std::filesystem::path& tar_file, const std::filesystem::path& dest);

// What the apply needs to know about an unpacked package.
struct PackageContents {
  // Every directory member, relative to the destination after the strip (normalised, no trailing
  // slash), in archive order.
  std::vector<std::filesystem::path> directories;
};

// Nothing is unpacked when a member could reach one of the updater's own entries in `dest`
// (kReservedNames, compared as macOS compares names) or a place outside it, or when a member
// header cannot be read. Before that, temporary directories that earlier runs left behind are
// removed, and when the package states its unpacked size, the temporary directory and `dest`
// must have room for it.
//
// Errors: the file-system error (destination), "Failed to open archive: {}", "Not enough disk
// space: ..." (before anything is written, or over tar's error when the destination filled up), "Failed to create temp
// directory", "Failed to create zstd decoder", "Failed to create temp tar file", "Failed to decompress archive",
// "Package contains a reserved name: {}", "Package member lands outside the destination: {}", "Cannot read package
// member headers", "Failed to execute tar command", "tar extraction failed: {}".
Result<PackageContents> extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace dm
