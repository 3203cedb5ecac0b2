#include "download/http.hpp"

namespace dm {

bool StallCheck::stalled(Clock::time_point now, std::uint64_t bytes) {
  if (bytes < mark_bytes) mark_bytes = bytes;  // a redirect: the next body counts from zero
  if (bytes - mark_bytes >= min_bytes) {
    mark_time = now;
    mark_bytes = bytes;
    return false;
  }
  return now - mark_time >= stall_time;
}

}  // namespace dm
