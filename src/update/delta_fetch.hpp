#pragma once
// Fetching a delta and checking that the installation holds what it builds on, for a package
// delta and for the asset bundle's.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "delta/delta_format.hpp"
#include "download/http.hpp"
#include "manifest/manifest.hpp"
#include "update/step_reporter.hpp"

namespace dm {

// "{:.1f} MiB", as the delta lines show sizes.
std::string mib_text(std::uint64_t bytes);

// The line every step logs when a delta is given up for the full download: "Delta update not
// usable, downloading the full package: {why}".
void log_delta_fallback(const StepReporter& reporter, const Error& why);

// The line the chunk way logs when it is given up for the full download: "Chunk update not
// usable, downloading the full package: {why}".
void log_chunk_fallback(const StepReporter& reporter, const Error& why);

// A delta, or a chunk plan (`chunk_dir` set, `file` empty), checked and ready to apply.
struct ReadyDelta {
  std::filesystem::path file;
  DeltaIndex index;
  std::filesystem::path chunk_dir = {};  // where a chunk plan's staged chunks are
};

// Downloads the delta into staging (resumable, like a package), checks its SHA-256 (a whole file
// with another digest is removed), reads its index and checks that the installation holds every
// file it builds on. Files of the installed release it builds on that differ are brought back from
// the store first (repair_files); nothing else in the installation changes. `whole_tree`: a package
// delta, which stands in for the package over the whole installation, so what it leaves in place
// is checked against the list copy as well (an asset bundle's delta stands in for that one file).
// Errors: "Delta verification failed", "Installed {link|directory} differs from the delta's base:
// {path}", and those of the download and the checks.
Result<ReadyDelta> fetch_delta(const DeltaInfo& delta, bool whole_tree, std::string_view channel,
                               const std::filesystem::path& install_dir, const StepReporter& reporter,
                               const HttpOptions& options);

}  // namespace dm
