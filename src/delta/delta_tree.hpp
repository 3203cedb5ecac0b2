#pragma once
// Checks of an installation against a delta index, shared by the checks before an apply and the
// apply itself (delta/delta.cpp, delta/delta_apply.cpp).

#include <sys/types.h>

#include <filesystem>

#include "common/error.hpp"
#include "delta/delta_format.hpp"
#include "install/file_record.hpp"

namespace dm::delta {

// Refuses links of the index that break the link rule (link_problem) in `install_dir`: "Delta
// contains a reserved name: {path}".
Status check_links(const DeltaIndex& index, const std::filesystem::path& install_dir);

// Every entry of the index is in `install_dir` as listed: type, mode (less `cleared`), size,
// SHA-256 (a file unchanged since `record` noted it is not read again), link target. Errors:
// "Installed tree differs from the delta after applying: {path}".
Status check_applied_tree(const DeltaIndex& index, const std::filesystem::path& install_dir, mode_t cleared,
                          FileRecord& record);

}  // namespace dm::delta
