#pragma once
// The process's file-mode creation mask, which decides the modes an unpack gives.

#include <sys/types.h>

namespace dm::platform {

// Read-only where the system shows it, else umask_by_setting.
mode_t current_umask();
// Sets the mask and back to read it: a file another thread creates meanwhile gets 022.
mode_t umask_by_setting();

}  // namespace dm::platform
