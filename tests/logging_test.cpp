#include <gtest/gtest.h>

#include "main/logging.hpp"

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

}  // namespace
}  // namespace dm
