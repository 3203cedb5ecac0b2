#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/preallocate.hpp"

namespace dm::platform {

// Contiguous blocks when the volume has them, else any; a volume that cannot preallocate at all
// (ENOTSUP) still gets the size.
int preallocate_file(int fd, off_t length) {
  fstore_t store{F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0, length, 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) == -1) {
    store.fst_flags = F_ALLOCATEALL;
    if (::fcntl(fd, F_PREALLOCATE, &store) == -1 && errno != ENOTSUP) return errno;
  }
  return ::ftruncate(fd, length) == 0 ? 0 : errno;
}

}  // namespace dm::platform
