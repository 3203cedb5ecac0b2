#pragma once
// Unpacks a release package (.tar.zst): libzstd streams it into archive.tar in a private temporary
// directory, then the system tar unpacks that with the leading directory stripped and xattrs kept.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dm {

// Exactly: "-xf", tar_file, "-C", dest, "--strip-components=1", "--xattrs".
std::vector<std::string> tar_arguments(const std::filesystem::path& tar_file, const std::filesystem::path& dest);

// Errors: the file-system error (destination), "Failed to create temp directory",
// "Failed to open archive: {}", "Failed to create zstd decoder", "Failed to create temp tar file",
// "Failed to decompress archive", "Failed to execute tar command", "tar extraction failed: {}".
Status extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace dm
