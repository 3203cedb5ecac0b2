#include "update/rollout.hpp"

#include <cmath>
#include <string>

#include "common/sha256.hpp"

namespace dm {

double rollout_place(std::string_view installation_id, std::string_view version) {
  std::string input = "dm-rollout\n";
  input += installation_id;
  input += '\n';
  input += version;
  // The first 16 hex digits are the first 8 bytes, most significant first.
  const std::uint64_t x = std::stoull(sha256_hex(input).substr(0, 16), nullptr, 16);
  // 2^64: x / 2^64 lies in [0, 1). Rounding to a double can reach 1.0 for the very largest x.
  const double place = static_cast<double>(x) / 18446744073709551616.0 * 100.0;
  return place < 100.0 ? place : 99.99999999999999;
}

double shown_place(double place) { return std::floor(place * 100.0) / 100.0; }

RolloutStand rollout_stand(const Manifest& remote, std::string_view installation_id, Timestamp now) {
  RolloutStand stand;
  stand.place = rollout_place(installation_id, remote.version);
  if (remote.rollout) stand.percent = rollout_percent(*remote.rollout, remote.published_at, now);
  return stand;
}

}  // namespace dm
