// Placeholder until this module is written.
#include "main/logging.hpp"

namespace dm {
void init_console_logging(bool) {}
void init_gui_logging(const std::filesystem::path&) {}
void log_startup_lines(std::string_view, const std::filesystem::path&) {}
std::optional<LogFilter> parse_log_filter(std::string_view) { return std::nullopt; }
std::string format_log_line(std::string_view, std::string_view, std::string_view, bool) { return {}; }
}
