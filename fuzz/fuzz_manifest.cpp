// Bytes into the manifest reader; whatever it accepts must survive a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = dm::parse_manifest(text);
  if (!manifest) return 0;
  const std::string written = dm::write_manifest(*manifest);
  auto again = dm::parse_manifest(written);
  if (!again || *again != *manifest || dm::write_manifest(*again) != written) std::abort();
  return 0;
}
