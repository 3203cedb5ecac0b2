#pragma once
// The command-line verify and repair: what they print.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "download/http.hpp"
#include "main/output_format.hpp"

namespace dm {

// One line per finding on standard output ("missing: {path}", "changed: {path}", "wrong type:
// {path} (expected {file|directory|link})", "wrong mode: {path} ({mode}, expected {mode})", "not
// in the release: {path}") and a summary, or one JSON object {version, intact, checked, missing,
// changed, wrong_type, wrong_mode: [{path, mode, expected}], unlisted}. Exit status 0 when
// intact, 1 when damaged.
Result<int> run_verify(std::string_view channel, const std::filesystem::path& install_dir, const HttpOptions& http,
                       OutputFormat format);

// "Repaired {path}" per entry and a summary, or {version, repaired, intact: true}; the progress
// line "Repairing: {percent}%" unless the output is JSON.
Status run_repair(std::string_view channel, const std::filesystem::path& install_dir, const HttpOptions& http,
                  OutputFormat format);

}  // namespace dm
