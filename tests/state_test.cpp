/*
 * Pins the saved form of the update state record and what happens when reading or writing it
 * fails. The tests climb from small pieces to whole files: status names and RFC 3339 times first,
 * then serialize_state and parse_state on strings, then load_state and save_state on paths inside
 * a TempDir. kMay1 and full_state() are shared fixtures, so changing either one shifts the
 * expected texts of several tests. Error messages are compared as literal text, which makes their
 * wording, and in some rows their line and column, part of what callers can rely on.
 */
#include "install/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::read_file;
using test::TempDir;
using test::write_file;

// Entries left by a save beside the state file ("update-state.json.tmp...").
std::vector<std::string> temporary_files(const fs::path& dir) {
  // The prefix match catches the bare ".tmp" name as well as one with more characters after it.
  // Directory iteration has no fixed order, so callers compare the result with a list of at most
  // one name.
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("update-state.json.tmp")) out.push_back(name);
  }
  return out;
}

// A state file name of 249 bytes: allowed, but not with the 11 bytes of the temporary suffix.
const std::string kLongName = std::string(232, 's') + "update-state.json";

// 2024-05-01T10:00:00Z
const Timestamp kMay1 = Timestamp{seconds{1714557600}};

// The JSON text is checked in both directions because it is stored and read back, the display text
// only on the way out. RolledBack shows why the two are separate: it is stored as "rolled_back"
// but displayed as "RolledBack".
TEST(UpdateStatusText, JsonAndDisplayTextsForEveryValue) {
  const struct {
    UpdateStatus status;
    std::string_view json;
    std::string_view display;
  } cases[] = {
      {UpdateStatus::Idle, "idle", "Idle"},
      {UpdateStatus::Checking, "checking", "Checking"},
      {UpdateStatus::Downloading, "downloading", "Downloading"},
      {UpdateStatus::Applying, "applying", "Applying"},
      {UpdateStatus::Pending, "pending", "Pending"},
      {UpdateStatus::Success, "success", "Success"},
      {UpdateStatus::Failed, "failed", "Failed"},
      {UpdateStatus::RolledBack, "rolled_back", "RolledBack"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_json_text(c.status), c.json);
    EXPECT_EQ(status_display_text(c.status), c.display);
    EXPECT_EQ(parse_status(c.json), c.status) << c.json;
  }
}

// Display names, other letter case, surrounding spaces and the empty text must all give nullopt,
// so that nothing but the exact stored spelling is taken for a status.
TEST(UpdateStatusText, ParseMatchesExactlyOnly) {
  for (std::string_view text : {"Pending", "rolledBack", "RolledBack", "ROLLED_BACK", " idle", "idle ", ""}) {
    EXPECT_EQ(parse_status(text), std::nullopt) << text;
  }
}

// The fraction takes the shortest of three, six or nine digits that loses nothing, and zeros
// inside that group stay: 120 ms gives ".120" and 1500 us gives ".001500". A whole second gets no
// fraction and no dot. The last row adds 14 hours less 1 ns to 10:00, which must stay at the very
// end of the same day instead of rounding up to midnight.
TEST(Rfc3339, FormatsFractionWithThreeSixOrNineDigitsOnlyWhenNonZero) {
  const struct {
    nanoseconds after_may1;
    std::string_view rfc3339;
    std::string_view display;
  } cases[] = {
      {0ns, "2024-05-01T10:00:00Z", "2024-05-01 10:00:00 UTC"},
      {1ms, "2024-05-01T10:00:00.001Z", "2024-05-01 10:00:00.001 UTC"},
      {120ms, "2024-05-01T10:00:00.120Z", "2024-05-01 10:00:00.120 UTC"},
      {1500us, "2024-05-01T10:00:00.001500Z", "2024-05-01 10:00:00.001500 UTC"},
      {1ns, "2024-05-01T10:00:00.000000001Z", "2024-05-01 10:00:00.000000001 UTC"},
      {123456789ns, "2024-05-01T10:00:00.123456789Z", "2024-05-01 10:00:00.123456789 UTC"},
      {hours{14} - 1ns, "2024-05-01T23:59:59.999999999Z", "2024-05-01 23:59:59.999999999 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(kMay1 + c.after_may1), c.rfc3339);
    EXPECT_EQ(format_display_time(kMay1 + c.after_may1), c.display);
  }
}

// Before the epoch the count is negative, so the split into day, second and fraction has to round
// down. One nanosecond before 1970 is second 59 with a fraction of 999999999; rounding toward zero
// would land on 1970-01-01 with a negative fraction. 1969 has 365 days, so the second case falls
// exactly on its first day.
TEST(Rfc3339, FormatsInstantsBeforeTheEpoch) {
  EXPECT_EQ(format_rfc3339(Timestamp{-1ns}), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(Timestamp{-days{365}}), "1969-01-01T00:00:00Z");
}

// The offset is subtracted from the written time: 12:00 at +02:00 and 04:30 at -05:30 are both
// 10:00 UTC. Lower-case letters or a space as separator are accepted too. Fraction digits after
// the ninth are cut off, not rounded, and a leap second rolls over, so 09:59:60 equals 10:00:00.
TEST(Rfc3339, ParsesAnyOffsetIntoUtc) {
  const struct {
    std::string_view text;
    Timestamp expected;
  } cases[] = {
      {"2024-05-01T10:00:00Z", kMay1},
      {"2024-05-01t10:00:00z", kMay1},
      {"2024-05-01 10:00:00Z", kMay1},
      {"2024-05-01T12:00:00+02:00", kMay1},
      {"2024-05-01T04:30:00-05:30", kMay1},
      {"2024-05-01T10:00:00+00:00", kMay1},
      {"2024-05-01T10:00:00-00:00", kMay1},
      {"2024-05-01T10:00:00.5Z", kMay1 + 500ms},
      {"2024-05-01T10:00:00.000001Z", kMay1 + 1us},
      {"2024-05-01T10:00:00.1234567891234Z", kMay1 + 123456789ns},
      {"2024-02-29T00:00:00Z", Timestamp{sys_days{2024y / 2 / 29}}},
      {"2024-05-01T09:59:60Z", kMay1},
      {"1969-12-31T23:59:59.999999999Z", Timestamp{-1ns}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Fields must have their full width, an offset needs its colon, and nothing may stand before or
// after the text. Days are checked against the real calendar, so 29 February passes for 2024 above
// but fails here for 2023. Second 60 is accepted as a leap second while 61 is not. The last row
// starts with a full-width digit, which is several UTF-8 bytes and must not count as an ASCII
// digit.
TEST(Rfc3339, RejectsMalformedAndOutOfRangeTexts) {
  for (std::string_view text : {"",
                                "2024-05-01",
                                "2024-05-01T10:00:00",
                                "2024-05-01T10:00Z",
                                "2024-5-01T10:00:00Z",
                                "2024-05-01X10:00:00Z",
                                "2024-05-01T10:00:00.Z",
                                "2024-05-01T10:00:00+0200",
                                "2024-05-01T10:00:00+2:00",
                                "2024-05-01T10:00:00Z ",
                                " 2024-05-01T10:00:00Z",
                                "2023-02-29T00:00:00Z",
                                "2024-13-01T00:00:00Z",
                                "2024-00-01T00:00:00Z",
                                "2024-04-31T00:00:00Z",
                                "2024-05-01T24:00:00Z",
                                "2024-05-01T10:60:00Z",
                                "2024-05-01T10:00:61Z",
                                "2024-05-01T10:00:00+24:00",
                                "2024-05-01T10:00:00+02:60",
                                "9999-12-31T23:59:59Z",  // past what a nanosecond count can hold
                                "0001-01-01T00:00:00Z",
                                "2024-05-01T10:00:00,5Z",
                                "２024-05-01T10:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

// Gives a value to each of the seven keys of the file layout, so a field lost in saving or loading
// shows up as an unequal record. The two times use different precision on purpose of coverage: 250
// ms is written with three fraction digits, 7 us with six.
UpdateState full_state() {
  UpdateState state;
  state.status = UpdateStatus::Pending;
  state.new_version = "1.2.0";
  state.old_version = "1.1.0";
  state.applied_at = kMay1 + 250ms;
  state.startup_attempts = 2;
  state.first_startup_in_window = kMay1 + 7us;
  state.error = "Rollback performed due to crash loop or manual request";
  return state;
}

// Unset optional fields are left out instead of being written as null, while status and
// startup_attempts appear even in a default record. Key order, the two-space indent and the
// absence of a final newline are all fixed by these literals.
TEST(SerializeState, WritesTheExactFileLayout) {
  EXPECT_EQ(serialize_state(UpdateState{}), "{\n  \"status\": \"idle\",\n  \"startup_attempts\": 0\n}");
  EXPECT_EQ(serialize_state(full_state()),
            "{\n"
            "  \"status\": \"pending\",\n"
            "  \"new_version\": \"1.2.0\",\n"
            "  \"old_version\": \"1.1.0\",\n"
            "  \"applied_at\": \"2024-05-01T10:00:00.250Z\",\n"
            "  \"startup_attempts\": 2,\n"
            "  \"first_startup_in_window\": \"2024-05-01T10:00:00.000007Z\",\n"
            "  \"error\": \"Rollback performed due to crash loop or manual request\"\n"
            "}");
}

TEST(SerializeState, EscapesTextAndKeepsUtf8) {
  UpdateState state;
  state.status = UpdateStatus::RolledBack;
  state.startup_attempts = 4294967295u;
  state.error = "quote \" backslash \\ nl \n tab \t ctl \x01 del \x7f é ✓ /";
  EXPECT_EQ(serialize_state(state),
            "{\n  \"status\": \"rolled_back\",\n  \"startup_attempts\": 4294967295,\n"
            "  \"error\": \"quote \\\" backslash \\\\ nl \\n tab \\t ctl \\u0001 del \x7f é ✓ /\"\n}");
  // Parsing undoes the escapes, so the record must come back equal, including the raw control
  // character.
  EXPECT_EQ(parse_state(serialize_state(state)), state);
}

// A null optional field means the same as an absent one, and a missing startup_attempts counts as
// 0. Keys may come in any order, and unknown ones are skipped whatever type or nesting their value
// has, so a file with extra fields still loads. Equal instants compare equal whatever offset they
// were written with.
TEST(ParseState, AcceptsValidFiles) {
  UpdateState only_attempts;
  only_attempts.startup_attempts = 4294967295u;
  UpdateState with_time;
  with_time.applied_at = kMay1;
  const struct {
    std::string text;
    UpdateState expected;
  } cases[] = {
      {R"({"status":"idle"})", UpdateState{}},
      {" \n\t{ \"status\" : \"idle\" } \r\n", UpdateState{}},
      {R"({"status":"idle","new_version":null,"old_version":null,"applied_at":null,
           "first_startup_in_window":null,"error":null})",
       UpdateState{}},
      {R"({"startup_attempts":4294967295,"status":"idle"})", only_attempts},
      {R"({"channel":"prod","status":"idle","extra":{"a":[1,2.5e3,-0.0,{"b":null}],"c":true},"n":[]})", UpdateState{}},
      {R"({"status":"idle","applied_at":"2024-05-01T12:00:00+02:00"})", with_time},
      {R"({"status":"idle","applied_at":"2024-05-01T10:00:00Z"})", with_time},
      {serialize_state(full_state()), full_state()},
  };
  for (const auto& c : cases) {
    auto parsed = parse_state(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Duplicates are refused even for unknown keys and even when the first value was null. A count
// must be written as a plain integer: 1.0 and 1e2 fail although their values are whole. Columns
// start at 1 and point at the offending token: in {"status":null} the key ends at column 9 and the
// colon is column 10, so null is reported at column 11. Values under unknown keys are skipped but
// still have to be valid JSON, hence the many rows with "x".
TEST(ParseState, RejectsInvalidFilesWithAReason) {
  const struct {
    std::string text;
    std::string_view message;  // the start of the error message
  } cases[] = {
      {R"({"status":"idle","status":"idle"})", "duplicate field `status`"},
      {R"({"status":"idle","new_version":null,"new_version":"1"})", "duplicate field `new_version`"},
      {R"({"status":"idle","channel":1,"channel":2})", "duplicate field `channel`"},
      {R"({"status":"Pending"})", "unknown variant \"Pending\", expected one of `idle`, `checking`"},
      {R"({"status":"rolledBack"})", "unknown variant \"rolledBack\""},
      {R"({"status":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"startup_attempts":0})", "missing field `status`"},
      {"{}", "missing field `status`"},
      {R"({"status":"idle","startup_attempts":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"status":"idle","startup_attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"status":"idle","startup_attempts":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"status":"idle","startup_attempts":1e2})", "invalid type: floating point `1e2`, expected u32"},
      {R"({"status":"idle","startup_attempts":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"status":"idle","startup_attempts":null})", "invalid type: null, expected u32"},
      {R"({"status":"idle","startup_attempts":01})", "invalid number"},
      {R"({"status":"idle","applied_at":"yesterday"})", "invalid RFC 3339 timestamp `yesterday` at line 1 column 31"},
      {R"({"status":"idle","applied_at":"2024-02-30T00:00:00Z"})", "RFC 3339 timestamp"},
      {R"({"status":"idle","applied_at":1714557600})", "invalid type: integer `1714557600`, expected a string"},
      {R"({"status":"idle"}x)", "trailing characters at line 1 column 18"},
      {R"({"status":"idle"} {})", "trailing characters"},
      {R"({"status":"idle",})", "trailing comma"},
      {R"({"status":"idle" "error":"x"})", "expected `,` or `}` at line 1 column 18"},
      {R"({"status" "idle"})", "expected `:`"},
      {R"({status:"idle"})", "key must be a string"},
      {R"(["idle"])", "invalid type: sequence, expected struct UpdateState at line 1 column 1"},
      {"null", "invalid type: null, expected struct UpdateState"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"status":"idle")", "EOF while parsing an object"},
      {R"({"status":"idle","x":[1,2)", "EOF while parsing a list"},
      {R"({"status":"id)", "EOF while parsing a string"},
      {R"({"status":"idle","x":tru})", "expected ident"},
      {R"({"status":"idle","x":'a'})", "expected value"},
      {R"({"status":"idle","x":"\ud800"})", "lone leading surrogate in hex escape"},
      {R"({"status":"idle","x":"\udc00"})", "lone trailing surrogate in hex escape"},
      {R"({"status":"idle","x":"\q"})", "invalid escape"},
      {"{\"status\":\"idle\",\"x\":\"a\x01\"}", "control character"},
      {"{\"status\":\"idle\",\"x\":\"\xff\"}", "invalid UTF-8 in string"},
      {"{\"status\":\"idle\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_state(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // Only as much of the message as the row spells out is compared, so a row can leave out a long
    // tail or the position.
    EXPECT_EQ(parsed.error().message.substr(0, c.message.size()), c.message) << c.text;
  }
}

TEST(ParseState, NestingUpToTheLimitIsSkipped) {
  // The record itself is one level; 127 more fit.
  const std::string text = R"({"status":"idle","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Together with the row of 200 brackets in the test above, this holds the limit from both sides:
  // 128 levels in total are accepted, while 201 are refused.
  EXPECT_TRUE(parse_state(text));
}

TEST(ParseState, ReportsLineAndColumnOnLaterLines) {
  auto parsed = parse_state("{\n  \"status\": \"idle\",\n  \"startup_attempts\": \"x\"\n}");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "invalid type: string \"x\", expected u32 at line 3 column 23");
}

// The record keeps only the instant, not the offset it was written with. 12:00:00.5 at +02:00 is
// therefore saved as 10:00:00.500Z, with the fraction widened to three digits.
TEST(ParseState, OffsetTimestampIsWrittenBackInUtc) {
  auto parsed = parse_state(R"({"status":"pending","applied_at":"2024-05-01T12:00:00.5+02:00"})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->applied_at, kMay1 + 500ms);
  EXPECT_NE(serialize_state(*parsed).find("\"applied_at\": \"2024-05-01T10:00:00.500Z\""), std::string::npos);
}

// The parent directory is missing as well as the file. That still counts as a first start with the
// default record, not as an error, and merely reading must not leave a directory behind.
TEST(LoadState, MissingFileGivesTheDefaultRecordAndCreatesNothing) {
  TempDir dir;
  const fs::path path = dir / "install" / "update-state.json";
  auto state = load_state(path);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, UpdateState{});
  EXPECT_FALSE(fs::exists(dir / "install"));
}

TEST(LoadState, ReadsOnlyStatusAsDefaults) {
  TempDir dir;
  write_file(dir / "update-state.json", R"({"status":"idle"})");
  auto state = load_state(dir / "update-state.json");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, UpdateState{});
}

// The outer message tells whether reading or parsing failed, and the single cause below it holds
// the detail. Invalid UTF-8 counts as a read failure here, although parse_state has its own
// message for it, so the encoding is checked before the JSON is parsed. In "bad-utf8" the byte c3
// opens a two-byte character, but 28 cannot continue it.
TEST(LoadState, ReportsReadAndParseFailuresOverTheirCause) {
  TempDir dir;
  write_file(dir / "bad-json" / "update-state.json", R"({"status":"Pending"})");
  write_file(dir / "bad-utf8" / "update-state.json", "{\"status\":\"idle\",\"error\":\"\xc3\x28\"}");
  fs::create_directories(dir / "is-dir" / "update-state.json");
  // Planted in place of the file: a FIFO would block a read forever, /dev/zero never ends.
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo" / "update-state.json").c_str(), 0600), 0);
  fs::create_directories(dir / "endless");
  fs::create_symlink("/dev/zero", dir / "endless" / "update-state.json");
  const struct {
    std::string_view sub;
    std::string_view message;
  } cases[] = {
      {"bad-json", "Failed to parse update state JSON"}, {"bad-utf8", "Failed to read update state file"},
      {"is-dir", "Failed to read update state file"},    {"fifo", "Failed to read update state file"},
      {"endless", "Failed to read update state file"},
  };
  for (const auto& c : cases) {
    auto state = load_state(dir / c.sub / "update-state.json");
    ASSERT_FALSE(state) << c.sub;
    EXPECT_EQ(state.error().message, c.message);
    // Fatal on purpose of the next line, which indexes the first cause.
    ASSERT_EQ(state.error().causes.size(), 1u);
    EXPECT_FALSE(state.error().causes[0].empty());
  }
  // The parser's own message has to survive as the cause, otherwise a log would say that parsing
  // failed but not why.
  EXPECT_NE(load_state(dir / "bad-json" / "update-state.json").error().causes[0].find("unknown variant"),
            std::string::npos);
}

// Both missing levels, "a" and "b", are created by the save. The directory listing proves that the
// temporary file has been renamed or removed, and the mode is compared exactly, so extra bits fail
// as well as missing ones.
TEST(SaveState, CreatesMissingDirectoriesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "update-state.json";
  ASSERT_TRUE(save_state(full_state(), path));
  EXPECT_EQ(read_file(path), serialize_state(full_state()));
  EXPECT_EQ(temporary_files(dir / "a" / "b"), std::vector<std::string>{});
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0644));
  auto loaded = load_state(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, full_state());
}

// The leftover file keeps its name and its 1000 bytes, which shows that a save neither reuses nor
// cleans up that fixed name. The listing holds just this one entry, so the save's own temporary
// file is gone.
TEST(SaveState, LeavesAStaleTemporaryFileAloneAndReplacesTheOldState) {
  TempDir dir;
  const fs::path path = dir / "update-state.json";
  write_file(dir / "update-state.json.tmp", std::string(1000, 'x'));
  write_file(path, R"({"status":"failed"})");
  ASSERT_TRUE(save_state(UpdateState{}, path));
  EXPECT_EQ(read_file(path), serialize_state(UpdateState{}));
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{"update-state.json.tmp"});
  EXPECT_EQ(read_file(dir / "update-state.json.tmp"), std::string(1000, 'x'));
}

// A link planted at the state file or at the old fixed temporary name must never lead the save
// into another file: the link at the state file is replaced by the new file, its target untouched.
TEST(SaveState, NeverWritesThroughAPlantedLink) {
  for (const char* link_name : {"update-state.json", "update-state.json.tmp"}) {
    SCOPED_TRACE(link_name);
    // A new directory for each link name keeps the result of one round from affecting the next.
    TempDir dir;
    write_file(dir / "victim", "precious");
    fs::create_symlink(dir / "victim", dir / link_name);
    ASSERT_TRUE(save_state(full_state(), dir / "update-state.json"));
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    // is_symlink looks at the entry itself, whereas reading would follow a link and could not tell
    // the two apart.
    EXPECT_FALSE(fs::is_symlink(dir / "update-state.json"));
    EXPECT_EQ(read_file(dir / "update-state.json"), serialize_state(full_state()));
  }
}

// The loaded record has no place for unknown keys, and a save rewrites the whole file from the
// record. "channel" therefore disappears, and new_version, being null, is left out.
TEST(SaveState, DropsUnknownKeysAndNullFieldsOnTheNextSave) {
  TempDir dir;
  const fs::path path = dir / "update-state.json";
  write_file(path, R"({"status":"pending","channel":"prod","new_version":null,"startup_attempts":1})");
  auto state = load_state(path);
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_TRUE(save_state(*state, path));
  EXPECT_EQ(read_file(path), "{\n  \"status\": \"pending\",\n  \"startup_attempts\": 1\n}");
}

// Each row stops the save at a different stage: creating the directory, turning the record into
// text, and writing the temporary file. The long name has 232 + 17 = 249 bytes, and 11 more make
// 260, above the usual limit of 255 for one name.
TEST(SaveState, FailedSavesLeaveThePreviousFileAlone) {
  const std::string old_text = R"({"status":"pending"})";
  UpdateState bad_text;
  // The byte ff never occurs in UTF-8. The space after it also ends the hex escape, which would
  // otherwise take in the "b" of "broken" as another digit.
  bad_text.error = "\xff broken";
  const struct {
    std::string_view name;
    void (*prepare)(const fs::path& dir);
    fs::path relative;  // the state path, relative to the test directory
    UpdateState state;
    std::string_view message;
  } cases[] = {
      {"parent is a file", [](const fs::path& d) { write_file(d / "blocker", "x"); }, "blocker/update-state.json",
       UpdateState{}, "Failed to create state file directory"},
      {"text not UTF-8", [](const fs::path&) {}, "update-state.json", bad_text, "Failed to serialize update state"},
      // The name itself fits, the temporary name beside it is too long for the file system.
      {"temporary name too long", [](const fs::path&) {}, kLongName, UpdateState{},
       "Failed to write temporary state file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "update-state.json", old_text);
    write_file(dir / kLongName, old_text);
    // Runs after both state files are in place, so each row starts with old contents that a failed
    // save could damage.
    c.prepare(dir.path());
    auto saved = save_state(c.state, dir.path() / c.relative);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message, c.message) << c.name;
    ASSERT_EQ(saved.error().causes.size(), 1u) << c.name;
    EXPECT_EQ(read_file(dir / "update-state.json"), old_text) << c.name;
    EXPECT_EQ(read_file(dir / kLongName), old_text) << c.name;
    EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{}) << c.name;
  }
}

// Writing "keep" below the path makes the path itself a directory, and a regular file cannot be
// renamed over a directory. The save thus fails at its last step, when the temporary file already
// exists and has to be removed again.
TEST(SaveState, FailedRenameKeepsWhatIsAtThePath) {
  TempDir dir;
  const fs::path path = dir / "update-state.json";
  write_file(path / "keep", "x");
  auto saved = save_state(UpdateState{}, path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Failed to rename state file");
  ASSERT_EQ(saved.error().causes.size(), 1u);
  EXPECT_EQ(read_file(path / "keep"), "x");
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
}

// One path serves all rounds, so each save after the first also replaces an existing file, and a
// status left over from the round before would be noticed.
TEST(SaveState, RoundTripsEveryStatus) {
  TempDir dir;
  for (auto status : {UpdateStatus::Idle, UpdateStatus::Checking, UpdateStatus::Downloading, UpdateStatus::Applying,
                      UpdateStatus::Pending, UpdateStatus::Success, UpdateStatus::Failed, UpdateStatus::RolledBack}) {
    UpdateState state = full_state();
    state.status = status;
    ASSERT_TRUE(save_state(state, dir / "update-state.json"));
    auto loaded = load_state(dir / "update-state.json");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, state);
  }
}

}  // namespace
}  // namespace dm
