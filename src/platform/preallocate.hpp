#pragma once
// Reserving a file's blocks before it is written through a mapping: a full disk then shows up as an
// error here, not as SIGBUS in the middle of a write.

#include <sys/types.h>

namespace dm::platform {

// Gives the file `length` bytes with their blocks allocated. Returns 0 or an errno value.
int preallocate_file(int fd, off_t length);

}  // namespace dm::platform
