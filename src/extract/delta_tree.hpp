#pragma once
// Checks of an installation against a delta index, shared by the checks before an apply and the
// apply itself (extract/delta.cpp, extract/delta_apply.cpp).

#include <sys/types.h>

#include <filesystem>

#include "common/error.hpp"
#include "extract/delta_format.hpp"

namespace dm::delta {

// The permission bits an unpack clears: none for the superuser, the umask for anyone else (as tar
// does unless told to keep permissions).
mode_t cleared_mode_bits();

// Refuses links of the index that lead into a reserved name or onto `install_dir` itself.
Status check_links(const DeltaIndex& index, const std::filesystem::path& install_dir);

// Every entry of the index is in `install_dir` as listed: type, mode (less `cleared`), size,
// SHA-256, link target. Errors: "Installed tree differs from the delta after applying: {path}".
Status verify_tree(const DeltaIndex& index, const std::filesystem::path& install_dir, mode_t cleared);

}  // namespace dm::delta
