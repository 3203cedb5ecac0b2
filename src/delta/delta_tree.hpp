#pragma once
// Checks of an installation against a delta index, shared by the checks before an apply and the
// apply itself (delta/delta.cpp, delta/delta_apply.cpp).

#include <sys/types.h>

#include <filesystem>

#include "common/error.hpp"
#include "delta/delta_format.hpp"
#include "install/file_record.hpp"

namespace dm::delta {

// The mode bits an unpack clears: none for the superuser; for anyone else the umask's and the
// set-user-ID, set-group-ID and sticky bits, which tar only restores for the superuser (or when
// told to keep permissions).
mode_t cleared_mode_bits();

// The mode tar leaves on the entry `e` (a file or a directory) once `cleared` bits are taken from
// its mode; `current` is the mode the entry has on disk. A directory keeps the set-ID and sticky
// bits it has (an existing one's, or the set-group-ID a new one inherits from its parent) when
// they are among the cleared ones: tar then only sets its permission bits.
mode_t unpacked_mode(const DeltaEntry& e, mode_t current, mode_t cleared);

// Refuses links of the index that break the link rule (link_problem) in `install_dir`: "Delta
// contains a reserved name: {path}".
Status check_links(const DeltaIndex& index, const std::filesystem::path& install_dir);

// Every entry of the index is in `install_dir` as listed: type, mode (less `cleared`), size,
// SHA-256 (a file unchanged since `record` noted it is not read again), link target. Errors:
// "Installed tree differs from the delta after applying: {path}".
Status verify_tree(const DeltaIndex& index, const std::filesystem::path& install_dir, mode_t cleared,
                   FileRecord& record);

}  // namespace dm::delta
