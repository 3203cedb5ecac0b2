#include <fcntl.h>

#include "platform/preallocate.hpp"

namespace dm::platform {

// glibc writes a byte per block where the file system cannot allocate.
int preallocate_file(int fd, off_t length) { return length == 0 ? 0 : ::posix_fallocate(fd, 0, length); }

}  // namespace dm::platform
