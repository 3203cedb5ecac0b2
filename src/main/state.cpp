// Placeholder until this module is written.
#include "main/state.hpp"

namespace dm {
// Gives the same idle text for each status, empty strings for formatted times and states, and a
// default UpdateState from loading, without reading the path. Parsing a time or a state and saving
// return errors, so a caller that propagates a failed save stops there.
std::string_view status_json_text(UpdateStatus) { return "idle"; }
std::string_view status_display_text(UpdateStatus) { return "Idle"; }
std::optional<UpdateStatus> parse_status(std::string_view) { return std::nullopt; }
std::string format_rfc3339(Timestamp) { return {}; }
Result<Timestamp> parse_rfc3339(std::string_view) { return fail("not implemented: parse_rfc3339"); }
std::string format_display_time(Timestamp) { return {}; }
std::string serialize_state(const UpdateState&) { return {}; }
Result<UpdateState> parse_state(std::string_view) { return fail("not implemented: parse_state"); }
Result<UpdateState> load_state(const std::filesystem::path&) { return UpdateState{}; }
Status save_state(const UpdateState&, const std::filesystem::path&) { return fail("not implemented: save_state"); }
}
