#pragma once
// The modes an unpack leaves on what it writes, which the checks after it expect: tar's rule for
// a process that is not the superuser.

#include <sys/types.h>

#include <cstdint>

namespace dm {

// The mode bits an unpack clears: none for the superuser; for anyone else the umask's and the
// set-user-ID, set-group-ID and sticky bits, which tar only restores for the superuser (or when
// told to keep permissions).
mode_t cleared_mode_bits();

// The mode tar leaves on an entry (a file, or a directory when `directory`) listed with `mode` once
// `cleared` bits are taken from it; `current` is the mode the entry has on disk. A directory keeps
// the set-ID and sticky bits it has (an existing one's, or the set-group-ID a new one inherits from
// its parent) when they are among the cleared ones: tar then only sets its permission bits.
mode_t unpacked_mode(std::uint32_t mode, bool directory, mode_t current, mode_t cleared);

}  // namespace dm
