#include <gtest/gtest.h>
#include <sys/stat.h>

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
