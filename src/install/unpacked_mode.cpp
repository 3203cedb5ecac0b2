/*
 * Works out which mode bits an unpack drops and which stay: 04775 under umask 022 becomes 0755 for
 * a user other than root.
 */
#include "install/unpacked_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/umask.hpp"

namespace dm {

mode_t cleared_mode_bits() { return ::geteuid() == 0 ? 0 : platform::current_umask() | S_ISUID | S_ISGID | S_ISVTX; }

mode_t unpacked_mode(std::uint32_t mode, bool directory, mode_t current, mode_t cleared) {
  const mode_t kept = static_cast<mode_t>(mode) & ~cleared;
  if (!directory) return kept;
  return kept | (current & cleared & (S_ISUID | S_ISGID | S_ISVTX));
}

}  // namespace dm
