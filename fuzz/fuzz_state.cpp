// Bytes into the update state reader; whatever it accepts must survive a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = dm::parse_state(text);
  if (!state) return 0;
  const std::string written = dm::serialize_state(*state);
  auto again = dm::parse_state(written);
  if (!again || *again != *state || dm::serialize_state(*again) != written) std::abort();
  return 0;
}
