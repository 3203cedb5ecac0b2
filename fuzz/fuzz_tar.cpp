// Bytes into the streaming tar header reader: however the same bytes are split into pieces, the
// outcome (members, or the error) must be the same; the member rules must take whatever it returns.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "extract/member_rules.hpp"
#include "extract/tar_reader.hpp"

namespace {

struct Outcome {
  std::vector<dm::TarMember> members;
  std::string error;
  bool at_end = false;
};

// The first byte picks the piece size, so the fuzzer explores splits as well as contents.
Outcome read(std::string_view bytes, std::size_t piece) {
  dm::TarReader reader;
  Outcome out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto members = reader.feed(bytes.substr(at, piece));
    if (!members) {
      out.error = members.error().message;
      break;
    }
    out.members.insert(out.members.end(), members->begin(), members->end());
  }
  out.at_end = reader.at_end();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97 * 13;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = read(bytes, bytes.size() + 1);
  const Outcome split = read(bytes, piece);
  // After an error, members of the failing piece are not returned: compare members only without one.
  const bool members_differ = whole.error.empty() && whole.members != split.members;
  if (members_differ || whole.error != split.error || whole.at_end != split.at_end) {
    std::fprintf(stderr, "whole: %zu members, end %d, error '%s'\nsplit by %zu: %zu members, end %d, error '%s'\n",
                 whole.members.size(), whole.at_end, whole.error.c_str(), piece, split.members.size(), split.at_end,
                 split.error.c_str());
    std::abort();
  }
  const std::vector<std::filesystem::path> dest_forms{"/dest"};
  for (const auto& member : whole.members) {
    (void)dm::check_member(member, dest_forms);
    (void)dm::stripped_member_path(member.name);
  }
  return 0;
}
