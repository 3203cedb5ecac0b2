/*
 * Parses manifests from JSON, writes them back and picks packages from them. One manifest exists
 * twice, as text in kFullText and as a value from full_manifest(), and reading and writing are
 * each checked against the other form. Smaller documents come from manifest_text(), and tables of
 * them pin down what is accepted and which error is reported. Exact text matters throughout, down
 * to key order, indentation and column numbers. The last tests read a manifest from a directory on
 * disk.
 */
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Serves as parser input and as the exact expected output, so key order, the two-space indent and
// the lack of a final newline are part of the check. The second entry covers absent url, hash and
// size.
constexpr std::string_view kFullText = R"({
  "version": "1.4.0",
  "channel": "prod",
  "build_number": 1234,
  "published_at": "2024-05-01T10:00:00Z",
  "files": [
    {
      "platform": "macos-universal",
      "available": true,
      "url": "player/duskmere-1.4.0-macos.tar.zst",
      "sha256": "ab12",
      "size_bytes": 1048576
    },
    {
      "platform": "windows-x64",
      "available": false
    }
  ],
  "asset_url": "assets/assets-1.4.0.dmpak",
  "asset_sha256": "cd34",
  "asset_size_bytes": 42,
  "signature": "c2ln"
})";

// Must stay equal to what kFullText says: a field changed in only one of the two breaks both the
// read and the write test.
Manifest full_manifest() {
  Manifest m;
  m.version = "1.4.0";
  m.channel = "prod";
  m.build_number = 1234;
  m.published_at = "2024-05-01T10:00:00Z";
  m.files = {FileInfo{"macos-universal", true, "player/duskmere-1.4.0-macos.tar.zst", "ab12", 1048576},
             FileInfo{"windows-x64", false, std::nullopt, std::nullopt, std::nullopt}};
  m.asset_url = "assets/assets-1.4.0.dmpak";
  m.asset_sha256 = "cd34";
  m.asset_size_bytes = 42;
  m.signature = "c2ln";
  return m;
}

// A minimal valid manifest with `files_json` as its package list and `extra` inserted at the end.
std::string manifest_text(std::string_view files_json, std::string_view extra = "") {
  // Both arguments are pasted in unchecked, so tests can build broken documents too; extra must
  // bring its own leading comma. The fixed text before the list is 75 characters, so after "[]"
  // extra starts at column 78, and some expected messages depend on that.
  return std::string(R"({"version":"1","channel":"dev","build_number":1,"published_at":"p","files":)") +
         std::string(files_json) + std::string(extra) + "}";
}

TEST(ParseManifest, ReadsEveryField) {
  auto parsed = parse_manifest(kFullText);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, full_manifest());
  EXPECT_TRUE(parsed->has_asset_bundle());
}

// An entry with only its platform and availability.
FileInfo bare(std::string platform, bool available = true) {
  // url, sha256 and size_bytes keep their defaults, so a comparison with this value also proves
  // that the parser left them absent.
  FileInfo info;
  info.platform = std::move(platform);
  info.available = available;
  return info;
}

TEST(ParseManifest, AppliesDefaultsNullsAndSkipsUnknownKeys) {
  // A missing available means true, null in an optional field equals a missing key, and unknown
  // keys are skipped along with whatever is nested in them.
  const struct {
    std::string text;
    std::vector<FileInfo> files;
  } cases[] = {
      {manifest_text("[]"), {}},
      {manifest_text(R"([{"platform":"macos-universal"}])"), {bare("macos-universal")}},
      {manifest_text(R"([{"platform":"p","available":false,"url":null,"sha256":null,"size_bytes":null}])"),
       {bare("p", false)}},
      {manifest_text(R"([{"extra":{"deep":[1,{"x":null}]},"platform":"p","arch":"arm64"}])",
                     R"(,"released_by":"ci","notes":[true,false,null,-1.5e-3])"),
       {bare("p")}},
      {manifest_text("[]", R"(,"signature":null,"asset_url":null,"asset_sha256":null,"asset_size_bytes":null)"), {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->files, c.files) << c.text;
    EXPECT_EQ(parsed->signature, std::nullopt);
    EXPECT_FALSE(parsed->has_asset_bundle());
  }
}

TEST(ParseManifest, AcceptsTheLargestUnsignedValue) {
  // The number is 2^64 - 1. A double has 53 bits of precision, so reading it through one would
  // round it and fail the comparison.
  auto parsed = parse_manifest(
      R"({"version":"1","channel":"c","build_number":18446744073709551615,"published_at":"p","files":[]})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->build_number, UINT64_MAX);
}

TEST(ParseManifest, RejectsInvalidDocumentsWithTheFirstProblem) {
  // Leaves build_number last so that a bad value can simply be appended. The text is 74 characters
  // long, which puts the value at column 75: the messages give the position of its first
  // character.
  const std::string head = R"({"version":"1","channel":"c","published_at":"p","files":[],"build_number":)";
  // When several fields are missing, version is named before channel and channel before
  // build_number: the first row lacks all three and reports version. Messages for missing and
  // duplicate fields carry no position, while type and syntax errors do. The row with 1000 open
  // brackets must hit the depth limit before the parser notices that the text ends.
  const struct {
    std::string text;
    std::string_view message;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {R"({"published_at":"p","files":[]})", "missing field `version`"},
      {R"({"version":"1","published_at":"p","files":[]})", "missing field `channel`"},
      {R"({"version":"1","channel":"c","published_at":"p"})", "missing field `build_number`"},
      {manifest_text(R"([{"url":"u"}])"), "missing field `platform`"},
      {manifest_text("[]", R"(,"version":"2")"), "duplicate field `version`"},
      {manifest_text(R"([{"platform":"p","url":"a","url":"b"}])"), "duplicate field `url`"},
      {manifest_text(R"([{"platform":"p","available":null}])"), "invalid type: null, expected a boolean..."},
      {manifest_text(R"([{"platform":"p","available":"true"}])"),
       "invalid type: string \"true\", expected a boolean..."},
      {head + "12.0}", "invalid type: floating point `12.0`, expected u64 at line 1 column 75"},
      {head + "-1}", "invalid value: integer `-1`, expected u64 at line 1 column 75"},
      {head + "18446744073709551616}", "invalid value: integer `18446744073709551616`, expected u64..."},
      {head + "1e3}", "invalid type: floating point `1e3`, expected u64..."},
      {head + "\"12\"}", "invalid type: string \"12\", expected u64..."},
      {head + "null}", "invalid type: null, expected u64..."},
      {manifest_text("{}"), "invalid type: map, expected a sequence..."},
      {manifest_text("null"), "invalid type: null, expected a sequence..."},
      {manifest_text(R"(["macos-universal"])"),
       "invalid type: string \"macos-universal\", expected struct FileInfo..."},
      {manifest_text("[]", R"(,"signature":5)"), "invalid type: integer `5`, expected a string..."},
      {R"(["1","dev",1,"p",[]])", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   \n", "EOF while parsing a value at line 2 column 1"},
      {manifest_text("[]") + " x", "trailing characters..."},
      {manifest_text("[]") + "{}", "trailing characters..."},
      {"{\n  \"version\": \"1\"\n  \"channel\": \"c\"\n}", "expected `,` or `}` at line 3 column 3"},
      {manifest_text("[{\"platform\":\"p\"},]"), "trailing comma..."},
      {manifest_text("[{\"platform\":\"p\"} {}]"), "expected `,` or `]`..."},
      {manifest_text("[]", ",\"x\":" + std::string(1000, '[')), "recursion limit exceeded..."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed) << c.text;
    const std::string_view expected = c.message;
    // The dots belong to the table, not to the message. They are cut off and the rest is compared
    // as a prefix, plus a check that some position is given, so such rows need no column count.
    // Rows without dots must match to the last character.
    if (expected.ends_with("...")) {
      const auto prefix = expected.substr(0, expected.size() - 3);
      EXPECT_EQ(parsed.error().message.substr(0, prefix.size()), prefix) << c.text;
      EXPECT_NE(parsed.error().message.find(" at line "), std::string::npos) << parsed.error().message;
    } else {
      EXPECT_EQ(parsed.error().message, expected) << c.text;
    }
  }
}

TEST(WriteManifest, WritesTheExactLayout) {
  EXPECT_EQ(write_manifest(full_manifest()), kFullText);
  // Hides the helper bare() within this test. Required keys are written even with default values
  // and an empty list stays on one line, but unset optional fields get no key.
  Manifest bare;
  bare.version = "2";
  bare.channel = "int";
  EXPECT_EQ(write_manifest(bare),
            "{\n  \"version\": \"2\",\n  \"channel\": \"int\",\n  \"build_number\": 0,\n"
            "  \"published_at\": \"\",\n  \"files\": []\n}");
}

TEST(WriteManifest, EscapesTextAndRoundTrips) {
  Manifest m = full_manifest();
  m.version = "1.0 \"beta\" \\ \n\t\x1f é ✓";
  m.files[0].url = "a/b\r";
  m.build_number = UINT64_MAX;
  const std::string text = write_manifest(m);
  EXPECT_NE(text.find(R"("version": "1.0 \"beta\" \\ \n\t\u001f é ✓")"), std::string::npos) << text;
  auto parsed = parse_manifest(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, m);
}

TEST(WriteManifest, LeavesOutNullAndUnknownKeys) {
  auto parsed = parse_manifest(
      manifest_text(R"([{"platform":"p","os":"x","sha256":null}])", R"(,"signature":null,"extra":{"a":1})"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Writing does not restore the text that was read: unknown keys and nulls are gone, and the
  // omitted available now appears as true.
  EXPECT_EQ(write_manifest(*parsed),
            "{\n  \"version\": \"1\",\n  \"channel\": \"dev\",\n  \"build_number\": 1,\n  \"published_at\": \"p\",\n"
            "  \"files\": [\n    {\n      \"platform\": \"p\",\n      \"available\": true\n    }\n  ]\n}");
}

// Keys added to a minimal manifest, and the error they give (nullptr: it parses).
struct ExtraKeys {
  const char* extra;
  const char* error;
};

// ASSERT_FALSE returns from this helper only, so the caller's loop goes on with the next row after
// a failure. Messages are compared whole, position included.
void expect_parsed(const ExtraKeys& c) {
  auto result = parse_manifest(manifest_text("[]", c.extra));
  if (c.error == nullptr) {
    EXPECT_TRUE(result) << c.extra << ": " << (result ? "" : result.error().message);
  } else {
    ASSERT_FALSE(result) << c.extra;
    EXPECT_EQ(result.error().message, c.error) << c.extra;
  }
}

TEST(Deltas, OptionalListsRoundTripAndAreCheckedLikeTheRest) {
  Manifest m = full_manifest();
  // Both lists hold DeltaInfo, but its first member is written as from_version in deltas and as
  // from_sha256 in asset_deltas. The round trip below shows that both keys lead back to that
  // member.
  m.deltas = {DeltaInfo{"1.3.0", "deltas/1.3.0-1.4.0.dmdelta", "ef56", 4096}};
  m.asset_deltas = {DeltaInfo{"cd33", "deltas/assets-cd33.dmdelta", "ab78", 17}};
  const std::string text = write_manifest(m);
  // Between the asset keys and the signature, each list indented like "files".
  EXPECT_NE(text.find(R"(  "asset_size_bytes": 42,
  "deltas": [
    {
      "from_version": "1.3.0",
      "url": "deltas/1.3.0-1.4.0.dmdelta",
      "sha256": "ef56",
      "size_bytes": 4096
    }
  ],
  "asset_deltas": [
    {
      "from_sha256": "cd33",
      "url": "deltas/assets-cd33.dmdelta",
      "sha256": "ab78",
      "size_bytes": 17
    }
  ],
  "signature": "c2ln"
})"),
            std::string::npos)
      << text;
  auto parsed = parse_manifest(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, m);
  // Without them a manifest is written (and signed) exactly as before.
  EXPECT_EQ(write_manifest(full_manifest()).find("deltas"), std::string::npos);

  // Each failing row has a single cause. Inside asset_deltas, from_version is just an unknown key
  // and is skipped, which leaves from_sha256 missing.
  for (const ExtraKeys& c : {
           ExtraKeys{R"(,"deltas":[{"from_version":"1","url":"u","sha256":"s","size_bytes":1,"x":2}])", nullptr},
           ExtraKeys{R"(,"deltas":[{"url":"u","sha256":"s","size_bytes":1}])", "missing field `from_version`"},
           ExtraKeys{R"(,"asset_deltas":[{"from_version":"1","url":"u","sha256":"s","size_bytes":1}])",
                     "missing field `from_sha256`"},
           ExtraKeys{R"(,"deltas":[{"from_version":"1","from_version":"2","url":"u","sha256":"s","size_bytes":1}])",
                     "duplicate field `from_version`"},
           ExtraKeys{R"(,"deltas":[{"from_version":"1","url":"u","sha256":"s"}])", "missing field `size_bytes`"},
       }) {
    expect_parsed(c);
  }
}

TEST(FileListFields, WrittenOnlyWhenPresentAndCheckedLikeTheRest) {
  // Without them, a manifest reads and writes byte for byte as before (and so signs the same).
  const auto old_form = parse_manifest(kFullText);
  ASSERT_TRUE(old_form) << old_form.error().message;
  EXPECT_EQ(old_form->file_list, std::nullopt);
  EXPECT_EQ(old_form->content_store, std::nullopt);
  EXPECT_EQ(write_manifest(*old_form), kFullText);

  Manifest m = full_manifest();
  m.file_list = FileListInfo{"lists/1.4.0.files.json.zst", "ef56", 777};
  m.content_store = "files";
  const std::string text = write_manifest(m);
  EXPECT_NE(text.find(R"(  "asset_size_bytes": 42,
  "file_list": {
    "url": "lists/1.4.0.files.json.zst",
    "sha256": "ef56",
    "size_bytes": 777
  },
  "content_store": "files",
  "signature": "c2ln"
})"),
            std::string::npos)
      << text;
  const auto parsed = parse_manifest(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, m);

  // Null counts as absent for both keys. The columns follow from manifest_text(): 77 characters
  // precede extra, and the comma, key and colon of file_list take 13 more, so its value begins at
  // column 91. For content_store they take 17, which gives 95.
  for (const ExtraKeys& c : {
           ExtraKeys{R"(,"file_list":null,"content_store":null)", nullptr},
           ExtraKeys{R"(,"file_list":{"url":"l","sha256":"s","size_bytes":1,"later":[1]})", nullptr},
           ExtraKeys{R"(,"file_list":{"sha256":"s","size_bytes":1})", "missing field `url`"},
           ExtraKeys{R"(,"file_list":{"url":"l","sha256":"s"})", "missing field `size_bytes`"},
           ExtraKeys{R"(,"file_list":{"url":"l","url":"m","sha256":"s","size_bytes":1})", "duplicate field `url`"},
           ExtraKeys{
               R"(,"file_list":"lists/1.files.json.zst")",
               "invalid type: string \"lists/1.files.json.zst\", expected struct FileListInfo at line 1 column 91"},
           ExtraKeys{R"(,"content_store":["files"])", "invalid type: sequence, expected a string at line 1 column 95"},
       }) {
    expect_parsed(c);
  }
}

FileInfo entry(std::string platform, bool available, std::optional<std::string> url,
               std::optional<std::string> sha256 = "aa", std::optional<std::uint64_t> size = 10) {
  // The default hash and size make an entry complete, so a test names only what it varies; an
  // explicit std::nullopt removes one of them.
  return FileInfo{std::move(platform), available, std::move(url), std::move(sha256), size};
}

TEST(SelectPlatformPackage, TakesTheFirstAvailableEntryWithAUrl) {
  // An entry that is unavailable or has no url is passed over, but the first one with both is
  // final: if it lacks a hash or size the result is an error, even when a complete entry follows.
  // Platform names must match in case as well.
  const struct {
    std::string_view name;
    std::vector<FileInfo> files;
    std::string expected;  // url of the choice, or the error message
  } cases[] = {
      {"no files", {}, "No package available for platform: macos-universal"},
      {"only entry unavailable",
       {entry("macos-universal", false, "a")},
       "No package available for platform: macos-universal"},
      {"other platforms only",
       {entry("macos-arm64", true, "a"), entry("MACOS-UNIVERSAL", true, "b")},
       "No package available for platform: macos-universal"},
      {"skips missing url and unavailable",
       {entry("macos-universal", true, std::nullopt), entry("macos-universal", false, "a"),
        entry("macos-universal", true, "b")},
       "b"},
      {"first lacks sha256",
       {entry("macos-universal", true, "a", std::nullopt), entry("macos-universal", true, "b")},
       "Missing sha256 in manifest"},
      {"first lacks size",
       {entry("macos-universal", true, "a", "aa", std::nullopt), entry("macos-universal", true, "b")},
       "Missing size_bytes in manifest"},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.files = c.files;
    auto choice = select_platform_package(m);
    // The actual result picks the branch, so a wrong outcome shows as a mismatch: falling through
    // to the second entry would give "b" where the sha256 message is expected.
    if (choice) {
      EXPECT_EQ(choice->url, c.expected) << c.name;
      EXPECT_EQ(choice->sha256, "aa");
      EXPECT_EQ(choice->size_bytes, 10u);
    } else {
      EXPECT_EQ(choice.error().message, c.expected) << c.name;
    }
  }
}

TEST(PlayerPackage, TellsThisToolTypeByItsUrl) {
  const struct {
    FileInfo file;
    bool expected;
  } cases[] = {
      {entry("macos-universal", true, "player/duskmere-1.0.tar.zst"), true},
      {entry("macos-universal", true, "duskmere-"), true},
      {entry("macos-universal", true, "gm/duskmere-1.0.tar.zst"), false},
      {entry("macos-universal", true, "duskmere-1.0-gm.tar.zst"), false},
      {entry("macos-universal", true, "duskmere-pragmatic.tar.zst"), false},
      {entry("macos-universal", true, "dmeditor/duskmere-1.0.tar.zst"), false},
      {entry("macos-universal", true, "Duskmere-1.0.tar.zst"), false},
      {entry("macos-universal", true, "duskmere-GM.tar.zst"), true},
      {entry("macos-universal", false, "duskmere-1.0.tar.zst"), false},
      {entry("macos-universal", true, std::nullopt), false},
      {entry("windows-x64", true, "duskmere-1.0.tar.zst"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_player_package(c.file), c.expected) << c.file.url.value_or("(none)");
    Manifest m;
    // The Windows entry does not qualify, so the answer depends on c.file alone and the search has
    // to go past the first entry.
    m.files = {entry("windows-x64", true, "duskmere-1.0.tar.zst"), c.file};
    EXPECT_EQ(has_player_package(m), c.expected);
  }
  EXPECT_FALSE(has_player_package(Manifest{}));
}

TEST(ReadLocalManifest, DistinguishesAbsentValidAndBrokenCopies) {
  TempDir dir;
  // No file is a normal case: the call succeeds with an empty optional, which local_version()
  // turns into "0.0.0". An empty file, further down, is an error instead.
  auto absent = read_local_manifest(dir.path());
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_EQ(local_version(*absent), "0.0.0");

  write_file(dir / "manifest.json", kFullText);
  auto present = read_local_manifest(dir.path());
  // Two layers are checked, that the read succeeded and that it found a manifest; the double
  // dereference below relies on both.
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, full_manifest());
  EXPECT_EQ(local_version(*present), "1.4.0");

  write_file(dir / "manifest.json", "");
  auto empty = read_local_manifest(dir.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "EOF while parsing a value at line 1 column 1");
  EXPECT_TRUE(empty.error().causes.empty());

  write_file(dir / "manifest.json", R"({"version":"1"})");
  auto missing = read_local_manifest(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `channel`");

  // 0xE2 0x82 begins a three-byte UTF-8 sequence whose last byte is missing. This error must name
  // the file, whereas the two parse errors above are the bare parser message.
  write_file(dir / "manifest.json", manifest_text("[]", ",\"x\":\"\xe2\x82\""));
  auto not_utf8 = read_local_manifest(dir.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_NE(not_utf8.error().message.find("manifest.json"), std::string::npos) << not_utf8.error().message;
  EXPECT_TRUE(not_utf8.error().causes.empty());
}

TEST(ReadLocalManifest, ADirectoryInPlaceOfTheFileIsAnError) {
  TempDir dir;
  // Something exists under that name, so the result must not be the empty optional; otherwise a
  // copy that cannot be read would pass for version 0.0.0.
  fs::create_directories(dir / "manifest.json");
  auto read = read_local_manifest(dir.path());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().causes.empty());
}

}  // namespace
}  // namespace dm
