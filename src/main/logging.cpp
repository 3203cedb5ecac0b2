#include "main/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "common/build_info.hpp"
#include "common/log.hpp"
#include "common/log_setup.hpp"
#include "install/layout.hpp"
#include "manifest/channels.hpp"

namespace dm {
namespace {

constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";

std::string_view level_label(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string_view level_colour(std::string_view label) {
  if (label == "TRACE") return "\x1b[35m";
  if (label == "DEBUG") return "\x1b[34m";
  if (label == " INFO") return "\x1b[32m";
  if (label == " WARN") return "\x1b[33m";
  return "\x1b[31m";
}

std::string format_time(spdlog::log_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  if (fraction < 0) fraction += 1'000'000, --seconds;
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// The progress line on standard output: redrawn in place, and ended before anything else is
// written there, so a log line never lands at its end.
struct ProgressLine {
  std::mutex mutex;
  bool open = false;
};
ProgressLine& progress_line() {
  static ProgressLine line;
  return line;
}

// Ends an open progress line; the caller holds progress_line().mutex.
void end_open_progress_line() {
  ProgressLine& line = progress_line();
  if (!line.open) return;
  std::fputc('\n', stdout);
  line.open = false;
}

// Redraws the open progress line (a terminal's carriage return goes back to its start).
void redraw_progress_line(std::string_view text) {
  std::lock_guard lock(progress_line().mutex);
  std::fputc('\r', stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  progress_line().open = true;
}

// A progress line of its own, for output that keeps every line.
void write_progress_record(std::string_view line) {
  std::lock_guard lock(progress_line().mutex);
  end_open_progress_line();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int whole_percent(double fraction) { return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0); }

// Writes each event as one whole line; base_sink holds the lock, so two threads never interleave.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(std::FILE* out, bool colour, bool owns) : out_(out), colour_(colour), owns_(owns) {}
  ~LineSink() override {
    if (owns_) std::fclose(out_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_log_line(format_time(msg.time), level_label(msg.level),
                                       std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    line += '\n';
    std::lock_guard progress(progress_line().mutex);
    if (out_ == stdout) end_open_progress_line();
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  void flush_() override { std::fflush(out_); }

 private:
  std::FILE* out_;
  bool colour_;
  bool owns_;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},      {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
  for (const auto& [name, level] : kLevels) {
    if (name == text) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

LogFilter filter_from_environment() {
  const char* value = std::getenv(kFilterVariable.data());
  if (value == nullptr || *value == '\0') return {};
  // spdlog's own loader skips entries it cannot read; the whole value must parse here, else "info".
  return parse_log_filter(value).value_or(LogFilter{});
}

log::LevelFn level_function(LogFilter filter) {
  return [filter = std::move(filter)](const std::string& target) {
    for (const auto& [name, level] : filter.targets) {
      if (name == target) return *parse_level(level);
    }
    return *parse_level(filter.default_level);
  };
}

// Only a regular file of our own is truncated and written. A link (symbolic or hard), a FIFO or a
// device planted at the name is removed as an entry (never its target) and the file made anew;
// O_NOFOLLOW and the check on the descriptor catch a swap between the two steps.
// Returns the descriptor or -1.
int open_log_file(const std::filesystem::path& path) {
  int extra = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
    if (::unlink(path.c_str()) != 0) return -1;
    extra = O_EXCL;
  }
  // O_NONBLOCK: a FIFO slipped in after the check must not block the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra, 0666);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ::ftruncate(fd, 0) == 0 &&
                      flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  if (!usable) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The previous run's log becomes updater.log.1 (replacing the one before). Only a regular file of
// our own moves: anything else at the name is left to open_log_file.
void keep_previous_log(const std::filesystem::path& install_dir) {
  const std::filesystem::path log = install_dir / kLogFileName;
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return;
  (void)::rename(log.c_str(), (install_dir / kPreviousLogFileName).c_str());
}

}  // namespace

std::optional<LogFilter> parse_log_filter(std::string_view spec) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= spec.size()) {
    const std::size_t comma = std::min(spec.find(',', start), spec.size());
    const std::string_view entry = trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!parse_level(entry)) return std::nullopt;
      filter.default_level = std::string(entry);
      continue;
    }
    const std::string_view target = trim(entry.substr(0, eq));
    const std::string_view level = trim(entry.substr(eq + 1));
    if (target.empty() || !parse_level(level)) return std::nullopt;
    filter.targets.emplace_back(std::string(target), std::string(level));
  }
  return filter;
}

std::string format_log_line(std::string_view time, std::string_view level, std::string_view message, bool colour) {
  if (!colour) return fmt::format("{} {} {}", time, level, message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}", time, level_colour(level), level, message);
}

void init_console_logging(bool quiet) {
  const char* no_colour = std::getenv("NO_COLOR");
  const bool colour = no_colour == nullptr || *no_colour == '\0';
  LogFilter filter = quiet ? LogFilter{"warn", {}} : filter_from_environment();
  log::install(std::make_shared<LineSink>(stdout, colour, false), level_function(std::move(filter)));
}

void init_gui_logging(const std::filesystem::path& install_dir) {
  std::error_code ec;
  std::filesystem::create_directories(install_dir, ec);  // a failure shows up when opening the file
  keep_previous_log(install_dir);
  const int fd = open_log_file(install_dir / kLogFileName);
  if (fd < 0) return;  // no log output for this run
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    return;
  }
  log::install(std::make_shared<LineSink>(file, false, true), level_function(filter_from_environment()));
}

ProgressFn console_progress(std::string label) {
  if (isatty(STDOUT_FILENO) == 1) {
    return [label = std::move(label)](double fraction) {
      redraw_progress_line(fmt::format("{}: {:.1f}%", label, fraction * 100.0));
    };
  }
  // Shared by copies of the function, which report the same transfer.
  auto shown = std::make_shared<int>(-1);
  return [label = std::move(label), shown](double fraction) {
    const int percent = whole_percent(fraction);
    if (percent == *shown) return;
    *shown = percent;
    write_progress_record(fmt::format("{}: {}%\n", label, percent));
  };
}

void end_progress_line() {
  std::lock_guard lock(progress_line().mutex);
  end_open_progress_line();
  std::fflush(stdout);
}

void log_startup_lines(std::string_view channel, const std::filesystem::path& install_dir, const SigningKeys& keys) {
  const auto logger = log::get(log::kMain);
  logger->info("dm-updater v{} ({}) - tool: {}, channel: {} (default: {}), install_dir: {}", build::build_version(),
               build::tool_display_name(), build::tool_type(), channel, build::default_channel(), install_dir.string());
  logger->info("Build: {}#{}", build::build_version(), build::build_number());
  logger->info("Signing keys: {}", signing_key_summary(keys));
}

}  // namespace dm
