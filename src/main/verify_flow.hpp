#pragma once
// The command-line verify and repair: what they print.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "download/http.hpp"
#include "install/state.hpp"
#include "main/output_format.hpp"

namespace dm {

// One line per finding on standard output ("missing: {path}", "changed: {path}", "wrong type:
// {path} (expected {file|directory|link})", "wrong mode: {path} ({mode}, expected {mode})", "not
// in the release: {path}") and a summary, or one JSON object {version, intact, checked, missing,
// changed, wrong_type, wrong_mode: [{path, mode, expected}], unlisted}. Exit status 0 when
// intact, 1 when damaged.
//
// Nothing is checked (exit status 1, and one line or {intact: false, update, message}) while
// another run holds the lock (`holds_lock` false: update "in_progress", "An update is in progress:
// another dm-updater is working on {dir}; run `verify` again once it has finished"), nor when an
// earlier run left work half done (update "unfinished", with unfinished: restore, apply, repair or
// update; "{what} did not finish: run `update` to finish it, then `verify`"). A tree in the middle
// of an update is not damaged, and `repair` is not what it needs; and verify, which may fetch the
// release's list into .staging, never writes there while another run may.
Result<int> run_verify(std::string_view channel, const std::filesystem::path& install_dir, const HttpOptions& http,
                       OutputFormat format, const UpdateState& state, bool holds_lock);

// "Repaired {path}" per entry and a summary, or {version, repaired, intact: true}; the progress
// line "Repairing: {percent}%" unless the output is JSON.
Status run_repair(std::string_view channel, const std::filesystem::path& install_dir, const HttpOptions& http,
                  OutputFormat format);

}  // namespace dm
