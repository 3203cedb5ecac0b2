#pragma once
// Log output of the two run modes and the start-up lines of command-line mode.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/download.hpp"
#include "manifest/channels.hpp"

namespace dm {

// Console logging on standard output: filter "warn" when quiet, else $SPDLOG_LEVEL when the whole
// value parses, else "info". Colours unless NO_COLOR is set to a non-empty value.
void init_console_logging(bool quiet);

// File logging to updater.log in the install directory (created, truncated; the previous run's log
// is kept as updater.log.1, replacing the one before). A link or anything
// but a plain file at that name is replaced, never written through. When the file cannot be
// created the run goes on without log output.
void init_gui_logging(const std::filesystem::path& install_dir);

// The progress of one transfer on standard output, called with the fraction done. On a terminal a
// line "{label}: 42.3%" redrawn in place by each call, ended (a line break) by end_progress_line and
// before any log line written to standard output. Into a pipe or a file, where every redraw would
// stay, a whole line "{label}: 42%" each time the whole percent changes: at most 101 per transfer.
ProgressFn console_progress(std::string label);
void end_progress_line();

// The three INFO start-up lines of command-line mode.
void log_startup_lines(std::string_view channel, const std::filesystem::path& install_dir, const SigningKeys& keys);

// Parsed filter: a default level plus per-target levels. nullopt when any directive is invalid.
struct LogFilter {
  std::string default_level = "info";
  std::vector<std::pair<std::string, std::string>> targets;  // (target, level)
};
std::optional<LogFilter> parse_log_filter(std::string_view spec);

// One formatted line without the line break: "{time} {level:>5} {message}".
std::string format_log_line(std::string_view time, std::string_view level, std::string_view message, bool colour);

}  // namespace dm
