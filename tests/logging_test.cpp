#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/log_setup.hpp"
#include "main/logging.hpp"
#include "support/temp_dir.hpp"

namespace dm {
namespace {

TEST(LogFilter, AcceptsOnlyValuesThatParseWhole) {
  struct Case {
    const char* spec;
    bool valid;
    const char* default_level;
    std::size_t targets;
  };
  const Case cases[] = {
      {"info", true, "info", 0},
      {"debug", true, "debug", 0},
      {"warn,dm_updater::download=trace", true, "warn", 1},
      {" dm_updater = debug , error ", true, "error", 1},
      {"info,", true, "info", 0},
      {"verbose", false, "", 0},
      {"info,dm_updater=loud", false, "", 0},
      {"=debug", false, "", 0},
      {"INFO", false, "", 0},  // level names are lower case, as the logger reads them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto filter = parse_log_filter(c.spec);
    ASSERT_EQ(filter.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(filter->default_level, c.default_level);
    EXPECT_EQ(filter->targets.size(), c.targets);
  }
}

// A terminal (the slave side of a new pseudo-terminal, raw: no line-end translation) or a pipe;
// `read_end` gets what was written to `write_end`.
struct Output {
  int write_end = -1;
  int read_end = -1;
};
Output open_output(bool terminal) {
  Output out;
  if (!terminal) {
    int fds[2];
    if (::pipe(fds) == 0) out = {fds[1], fds[0]};
    return out;
  }
  out.read_end = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (out.read_end < 0 || ::grantpt(out.read_end) != 0 || ::unlockpt(out.read_end) != 0) return out;
  out.write_end = ::open(::ptsname(out.read_end), O_RDWR | O_NOCTTY);
  termios raw{};
  if (out.write_end >= 0 && ::tcgetattr(out.write_end, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(out.write_end, TCSANOW, &raw);
  }
  return out;
}

// What the progress of one transfer at these fractions, then its end, writes on standard output.
std::string progress_output(bool terminal, const std::vector<double>& fractions) {
  const Output out = open_output(terminal);
  EXPECT_GE(out.write_end, 0);
  EXPECT_GE(out.read_end, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(out.write_end, STDOUT_FILENO);
  const ProgressFn progress = console_progress("Downloading");
  for (double fraction : fractions) progress(fraction);
  end_progress_line();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(out.write_end);
  ::fcntl(out.read_end, F_SETFL, O_NONBLOCK);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out.read_end, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out.read_end);
  return text;
}

std::string whole_percent_lines(int from, int to) {
  std::string lines;
  for (int percent = from; percent <= to; ++percent) lines += "Downloading: " + std::to_string(percent) + "%\n";
  return lines;
}

// A terminal shows one line redrawn in place; a pipe or a file keeps every line, so it gets one per
// whole percent, whatever the number of updates.
TEST(ConsoleProgress, RedrawsOnATerminalAndWritesAFewWholeLinesElsewhere) {
  std::vector<double> thousandths;
  for (int i = 0; i <= 1000; ++i) thousandths.push_back(i / 1000.0);
  struct Case {
    const char* name;
    bool terminal;
    std::vector<double> fractions;
    std::string expected;
  };
  const Case cases[] = {
      {"terminal", true, {0.1, 0.1004, 1.0}, "\rDownloading: 10.0%\rDownloading: 10.0%\rDownloading: 100.0%\n"},
      {"pipe, a thousand updates", false, thousandths, whole_percent_lines(0, 100)},
      // A transfer that starts again (a resumed or a second download) is shown from where it is.
      {"pipe, repeats and a restart",
       false,
       {0.0, 0.004, 0.5, 0.509, 0.2},
       "Downloading: 0%\nDownloading: 50%\nDownloading: 20%\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_output(c.terminal, c.fractions), c.expected);
  }
}

TEST(LogLine, PlainFormHasTimeLevelAndMessage) {
  EXPECT_EQ(format_log_line("2025-03-01T12:34:56.789012Z", " INFO", "Checking for updates...", false),
            "2025-03-01T12:34:56.789012Z  INFO Checking for updates...");
  EXPECT_EQ(format_log_line("T", "DEBUG", "m", false), "T DEBUG m");
}

TEST(LogLine, ColouredFormDimsTimeAndColoursLevel) {
  const std::string line = format_log_line("T", " WARN", "careful", true);
  EXPECT_EQ(line, "\x1b[2mT\x1b[0m \x1b[33m WARN\x1b[0m careful");
}

// Whatever sits at updater.log, the run logs into a fresh plain file there: a link (symbolic or
// hard) is replaced, never written through, a FIFO neither blocks nor receives the lines, and an
// old log is truncated.
TEST(GuiLogging, WritesAPlainFileAndNeverThroughWhatWasPlantedThere) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    void (*plant)(const fs::path& victim, const fs::path& log);
  } cases[] = {
      {"symbolic link", [](const fs::path& v, const fs::path& l) { fs::create_symlink(v, l); }},
      {"dangling link", [](const fs::path& v, const fs::path& l) { fs::create_symlink(v.string() + "-new", l); }},
      {"hard link", [](const fs::path& v, const fs::path& l) { fs::create_hard_link(v, l); }},
      {"FIFO", [](const fs::path&, const fs::path& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0); }},
      {"old log", [](const fs::path&, const fs::path& l) { test::write_file(l, "old run\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path victim = dir / "outside" / "victim";
    const fs::path log_file = dir / "inst" / "updater.log";
    test::write_file(victim, "precious");
    fs::create_directories(log_file.parent_path());
    c.plant(victim, log_file);
    init_gui_logging(log_file.parent_path());
    log::get(log::kMain)->info("hello");
    log::install(nullptr, nullptr);  // closes the file
    EXPECT_EQ(test::read_file(victim), "precious");
    EXPECT_FALSE(fs::exists(victim.string() + "-new"));
    ASSERT_EQ(fs::symlink_status(log_file).type(), fs::file_type::regular);
    const std::string text = test::read_file(log_file);
    EXPECT_TRUE(text.ends_with(" INFO hello\n")) << text;
    EXPECT_EQ(text.find("old run"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace dm
