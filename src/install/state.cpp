/*
 * Turns the update state into JSON and back, and loads and saves it as a file. One table ties each
 * status to its texts, and one record format serves both writing and reading, so the two
 * directions share their keys. Loading gives a default state when there is no file, but reports
 * one that cannot be read or parsed. Saving creates the directory, checks the text and then writes
 * atomically, with a message of its own for each step that fails.
 */
#include "install/state.hpp"

#include <array>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "platform/atomic_file.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct StatusName {
  UpdateStatus status;
  std::string_view json;
  std::string_view display;
};

// The second column is what state files hold, so changing a text there makes files already written
// with it fail to parse. A new status needs a row here and a larger array size.
constexpr std::array<StatusName, 8> kStatusNames = {{
    {UpdateStatus::Idle, "idle", "Idle"},
    {UpdateStatus::Checking, "checking", "Checking"},
    {UpdateStatus::Downloading, "downloading", "Downloading"},
    {UpdateStatus::Applying, "applying", "Applying"},
    {UpdateStatus::Pending, "pending", "Pending"},
    {UpdateStatus::Success, "success", "Success"},
    {UpdateStatus::Failed, "failed", "Failed"},
    {UpdateStatus::RolledBack, "rolled_back", "RolledBack"},
}};

const StatusName& status_name(UpdateStatus status) {
  for (const auto& name : kStatusNames) {
    if (name.status == status) return name;
  }
  // A status without a row is treated as Idle: it would be saved as "idle" and come back as Idle
  // on the next load.
  return kStatusNames.front();
}

Status checked_text(const std::optional<std::string>& value, std::string_view key) {
  if (value && !is_valid_utf8(*value)) return fail(fmt::format("field `{}` is not valid UTF-8", key));
  return {};
}

}  // namespace

std::string_view status_json_text(UpdateStatus status) { return status_name(status).json; }
std::string_view status_display_text(UpdateStatus status) { return status_name(status).display; }

// The match is exact: "rolled_back" parses, while the display text "RolledBack" gives nullopt.
std::optional<UpdateStatus> parse_status(std::string_view json_text) {
  for (const auto& name : kStatusNames) {
    if (name.json == json_text) return name.status;
  }
  return std::nullopt;
}

namespace {

Result<UpdateStatus> status_from_text(std::string_view text) {
  if (auto status = parse_status(text)) return *status;
  std::string message = "unknown variant ";
  json::append_quoted(message, text);
  message += ", expected one of";
  // Comparing addresses finds the first row, which gets no comma, so the message ends "expected
  // one of `idle`, `checking`" and so on through the table.
  for (const auto& name : kStatusNames)
    message += fmt::format("{} `{}`", &name == kStatusNames.data() ? "" : ",", name.json);
  return fail(std::move(message));
}

// Built on the first call and shared by all later ones. The quoted keys are those in the file, so
// a renamed key no longer matches files already written.
const json::RecordFormat<UpdateState>& state_format() {
  static const json::RecordFormat<UpdateState> format{
      "struct UpdateState",
      {
          json::coded<UpdateState, UpdateStatus>(
              "status", &UpdateState::status, status_from_text,
              [](const UpdateStatus& status) { return std::string(status_json_text(status)); }),
          json::optional_text("new_version", &UpdateState::new_version),
          json::optional_text("old_version", &UpdateState::old_version),
          json::optional_coded<UpdateState, Timestamp>("applied_at", &UpdateState::applied_at, parse_rfc3339,
                                                       format_rfc3339),
          json::number("startup_attempts", &UpdateState::startup_attempts, json::Presence::Optional),
          json::optional_coded<UpdateState, Timestamp>("first_startup_in_window", &UpdateState::first_startup_in_window,
                                                       parse_rfc3339, format_rfc3339),
          json::optional_text("error", &UpdateState::error),
          json::optional_text("rolled_back_from", &UpdateState::rolled_back_from),
      },
      // Older files never repeat a key, so any repetition means the file is not one of ours.
      true};
  return format;
}

}  // namespace

std::string serialize_state(const UpdateState& state) { return json::write_record(state_format(), state); }

Result<UpdateState> parse_state(std::string_view text) { return json::read_document(text, state_format()); }

Result<UpdateState> load_state(const fs::path& path) {
  std::error_code ec;
  // A path whose existence cannot be determined is handled like an absent one; only a file known
  // to be there can lead to an error below.
  if (!fs::exists(path, ec) || ec) return UpdateState{};
  auto text = json::read_utf8_file(path);
  if (!text) return fail("Failed to read update state file", std::move(text.error()));
  auto state = parse_state(*text);
  if (!state) return fail("Failed to parse update state JSON", std::move(state.error()));
  return state;
}

namespace {

// Text that is not UTF-8 cannot go into the file faithfully; refuse instead of altering it.
Status check_serializable(const UpdateState& state) {
  // Only free text needs the check, as the status comes from the fixed table and the times are
  // formatted from values. The first bad field ends it and is named in the message.
  DM_TRY(checked_text(state.new_version, "new_version"));
  DM_TRY(checked_text(state.old_version, "old_version"));
  DM_TRY(checked_text(state.rolled_back_from, "rolled_back_from"));
  return checked_text(state.error, "error");
}

}  // namespace

Status save_state(const UpdateState& state, const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail("Failed to create state file directory",
                  fs_error("Cannot create directory", path.parent_path().string(), ec));
    }
  }
  // This comes before the write, so a refused state leaves the existing file as it was.
  if (auto checked = check_serializable(state); !checked) {
    return fail("Failed to serialize update state", std::move(checked.error()));
  }
  auto written = write_file_atomically_detailed(path, serialize_state(state));
  if (written) return {};
  // The step that failed picks the message: Replace means the rename, and any other step counts as
  // writing the temporary file.
  const bool renaming = written.error().step == AtomicWriteStep::Replace;
  return fail(renaming ? "Failed to rename state file" : "Failed to write temporary state file",
              std::move(written.error().error));
}

}  // namespace dm
