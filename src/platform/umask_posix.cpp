/*
 * Learns the process umask by setting one, since umask(2) cannot merely read it.
 */
#include <sys/stat.h>

#include "platform/umask.hpp"

namespace dm::platform {

mode_t umask_by_setting() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace dm::platform
