#pragma once
// The update state record and its file, update-state.json.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/rfc3339.hpp"

namespace dm {

enum class UpdateStatus { Idle, Checking, Downloading, Applying, Pending, Success, Failed, RolledBack };

struct UpdateState {
  UpdateStatus status = UpdateStatus::Idle;
  std::optional<std::string> new_version;
  std::optional<std::string> old_version;
  std::optional<Timestamp> applied_at;
  std::uint32_t startup_attempts = 0;
  std::optional<Timestamp> first_startup_in_window;
  std::optional<std::string> error;
  // The version a rollback took the installation away from (the local copy's before the restore),
  // so that it is not installed again while it is still the published one.
  std::optional<std::string> rolled_back_from;

  bool operator==(const UpdateState&) const = default;
};

std::string_view status_json_text(UpdateStatus status);                // "rolled_back"
std::string_view status_display_text(UpdateStatus status);             // "RolledBack"
std::optional<UpdateStatus> parse_status(std::string_view json_text);  // exact match only

// File text: two-space pretty print, fields in record order, absent fields left out, no final
// line break. Text that is not valid UTF-8 comes out with U+FFFD in its place (save_state refuses it).
std::string serialize_state(const UpdateState& state);
// Strict reading: duplicate keys, unknown status texts, out-of-range or fractional attempts and
// trailing data are errors; unknown keys are skipped; null optional fields are absent.
Result<UpdateState> parse_state(std::string_view text);

// The default record when nothing exists at the path; "Failed to read update state file" or
// "Failed to parse update state JSON" over the cause otherwise.
Result<UpdateState> load_state(const std::filesystem::path& path);
// Creates missing parent directories, then writes the file through write_file_atomically (a unique
// "update-state.json.tmp-XXXXXX", flushed, renamed over the file); on failure the previous file is
// left as it was: "Failed to write temporary state file" / "Failed to rename state file". Text
// fields that are not valid UTF-8 fail with "Failed to serialize update state" before anything is
// written.
Status save_state(const UpdateState& state, const std::filesystem::path& path);

}  // namespace dm
