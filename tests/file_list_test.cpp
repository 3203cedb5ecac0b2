// A release's file list: its JSON form round-trips, it is compressed in one bounded frame, and
// every list whose paths the delta index or a package would refuse is refused too.

#include "manifest/file_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zstd.h>

#include "common/sha256.hpp"
#include "support/temp_dir.hpp"

namespace dm {
namespace {

using Kind = FileListEntry::Kind;

// The same digest that `raw('a')` turns into bytes, kept as text, so entries made by `file` can be
// matched against the written JSON and the hand-written JSON below uses a digest the parser
// accepts.
const std::string kDigest(64, 'a');
// A digest as lists hold it, of 64 hex digits `digit`.
std::array<std::uint8_t, 32> raw(char digit) { return *digest_bytes(std::string(64, digit)); }

// Size, digest, stored size and target keep their defaults, since a directory is written with a
// mode and nothing more. A default-built entry therefore compares equal to one read back.
FileListEntry dir(std::string path, unsigned mode = 0755) { return {std::move(path), Kind::Directory, mode}; }
// Size 5, digest `a` and stored size 14 are repeated in the expected JSON and in the
// `stored_pieces` check, so they must change together. Several entries share one digest, which a
// list may do: equal contents can stand under different paths.
FileListEntry file(std::string path, unsigned mode = 0644) {
  return {std::move(path), Kind::File, mode, 5, raw('a'), 14, ""};
}
// Mode, size, digest and stored size are zeroed because a symlink's JSON carries a target alone,
// and a mode in it is refused as unexpected. Any other value here would be lost in writing and
// break the round trip.
FileListEntry link(std::string path, std::string target) {
  return {std::move(path), Kind::Symlink, 0, 0, {}, 0, std::move(target)};
}

// Other tests lean on the positions and values here: entry 3 is `Info.plist` and entry 4 is `run`,
// `readme.txt` sorts last so that names such as `x` or `z` can be appended in order, and its mode
// 0400 is unique so that a text replacement can find it.
FileList sample() {
  // Sorted by path is byte order: "Contents/Current" before "Contents/Info.plist", "run" after both.
  return {"1.2.0",
          {dir("Duskmere.app"), dir("Duskmere.app/Contents"), link("Duskmere.app/Contents/Current", "Info.plist"),
           file("Duskmere.app/Contents/Info.plist"), file("Duskmere.app/run", 0755), file("readme.txt", 0400)}};
}

TEST(FileList, WritesEachTypeWithItsOwnFieldsAndReadsItBack) {
  const std::string text = write_file_list(sample());
  // Two neighbouring entries are matched as one piece of text, which pins their order, the
  // indentation and the field order as well. The closing brace straight after `target` shows a
  // link has no mode, and the one after `stored_size` shows an uncut file writes no `chunks`.
  EXPECT_NE(text.find(R"({
      "path": "Duskmere.app/Contents/Current",
      "type": "symlink",
      "target": "Info.plist"
    },
    {
      "path": "Duskmere.app/Contents/Info.plist",
      "type": "file",
      "mode": "0644",
      "size": 5,
      "sha256": ")" + kDigest +
                      R"(",
      "stored_size": 14
    })"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({
      "path": "Duskmere.app",
      "type": "dir",
      "mode": "0755"
    })"),
            std::string::npos)
      << text;
  const FileList sorted = sample();
  const auto parsed = parse_file_list(write_file_list(sorted));
  ASSERT_TRUE(parsed) << parsed.error().joined();
  EXPECT_EQ(*parsed, sorted);

  const auto encoded = encode_file_list(sorted);
  ASSERT_TRUE(encoded);
  // The frame header must state the length of the JSON text. If the encoder left the size out,
  // zstd would return its huge "unknown" value and this comparison would fail.
  EXPECT_EQ(ZSTD_getFrameContentSize(encoded->data(), encoded->size()), write_file_list(sorted).size());
  const auto decoded = decode_file_list(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().joined();
  EXPECT_EQ(*decoded, sorted);
}

// Each case is the sample list (sorted) with one entry added or changed.
TEST(FileList, RefusesWhatTheInstallationMustNeverHold) {
  struct Case {
    const char* name;
    // Appended after `readme.txt` without sorting, so an entry like `/etc/passwd` or `README.txt`
    // is out of order too. The expected errors thereby fix which fault is reported first: bad
    // paths, reserved names, clashing names and missing parents all come before the sort order.
    std::vector<FileListEntry> extra;
    std::string error;
  };
  // Prefix of the errors about the list's form. Paths that leave the install directory and
  // reserved names have messages of their own, without it.
  const std::string invalid = "Invalid file list: ";
  // The expected text is the whole joined error, so a case fails if the right list is refused for
  // another reason. The NUL case passes its length, 3, because a string built from the bare
  // literal would end at the NUL and hold just `a`.
  const Case cases[] = {
      {"absolute", {file("/etc/passwd")}, "File list entry lands outside the install directory: /etc/passwd"},
      {"dot-dot", {file("../x")}, "File list entry lands outside the install directory: ../x"},
      {"dot-dot inside",
       {dir("x"), file("x/../../y")},
       "File list entry lands outside the install directory: x/../../y"},
      {"empty path", {file("")}, "File list entry lands outside the install directory: "},
      {"empty component", {dir("x"), file("x//b")}, invalid + "path `x//b` is not normalised"},
      {"dot component", {dir("x"), file("x/./b")}, invalid + "path `x/./b` is not normalised"},
      {"trailing slash", {dir("x/")}, invalid + "path `x/` is not normalised"},
      {"NUL", {file(std::string("a\0b", 3))}, invalid + "path `" + std::string("a\0b", 3) + "` is not normalised"},
      {"newline", {file("a\nb")}, invalid + "path `a\nb` is not normalised"},
      {"escape", {file("a\x1b")}, invalid + "path `a\x1b` is not normalised"},
      {"state file", {file("update-state.json")}, "File list contains a reserved name: update-state.json"},
      {"backup folded", {dir(".Backup")}, "File list contains a reserved name: .Backup"},
      {"staging with an ignorable code point",
       {dir(".\u200Cstaging")},
       "File list contains a reserved name: .\u200Cstaging"},
      {"below a reserved name", {dir(".backup"), file(".backup/x")}, "File list contains a reserved name: .backup"},
      {"listed twice", {file("readme.txt")}, invalid + "entry readme.txt is listed twice"},
      {"one name on macOS",
       {file("README.txt")},
       invalid + "entries readme.txt and README.txt are the same name on macOS"},
      {"below a file", {file("readme.txt/x")}, invalid + "entry readme.txt/x: its directory is not listed before it"},
      {"below a link",
       {file("Duskmere.app/Contents/Current/x")},
       invalid + "entry Duskmere.app/Contents/Current/x: its directory is not listed before it"},
      {"parent missing", {file("s/x")}, invalid + "entry s/x: its directory is not listed before it"},
      {"not sorted", {file("a")}, invalid + "entries are not sorted by path: readme.txt before a"},
      {"parent under another spelling",
       {file("duskmere.app/x")},
       invalid + "entry duskmere.app/x: its directory is not listed before it"},
      {"empty link target", {link("z", "")}, invalid + "entry z: bad link target"},
      // The updater's own records at the top, in any spelling macOS takes for them.
      {"manifest copy", {file("manifest.json")}, "File list contains a reserved name: manifest.json"},
      {"manifest copy folded", {file("Manifest.JSON")}, "File list contains a reserved name: Manifest.JSON"},
      {"list copy", {file("installed-files.json.zst")}, "File list contains a reserved name: installed-files.json.zst"},
      {"file record", {file("installed-files.record")}, "File list contains a reserved name: installed-files.record"},
      {"log", {file("updater.log")}, "File list contains a reserved name: updater.log"},
      {"previous log", {file("updater.log.1")}, "File list contains a reserved name: updater.log.1"},
      {"manifest temporary",
       {file("manifest.json.tmp-Ab12Cd")},
       "File list contains a reserved name: manifest.json.tmp-Ab12Cd"},
      {"repair marker", {file(".repair-in-progress")}, "File list contains a reserved name: .repair-in-progress"},
      // Links the package and delta checks refuse, wherever the installation is.
      {"link into the backup",
       {dir("z"), link("z/l", "../.backup")},
       "File list contains a reserved name: z/l: symbolic link z/l -> ../.backup leads to .backup"},
      {"link onto the install directory",
       {dir("z"), link("z/l", "..")},
       "File list contains a reserved name: z/l: symbolic link z/l -> .. leads to the install directory itself"},
      {"link onto the install directory from the top",
       {link("zl", ".")},
       "File list contains a reserved name: zl: symbolic link zl -> . leads to the install directory itself"},
      {"link to the manifest copy",
       {link("zl", "./z/../manifest.json")},
       "File list contains a reserved name: zl: symbolic link zl -> ./z/../manifest.json leads to manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileList list = sample();
    list.entries.insert(list.entries.end(), c.extra.begin(), c.extra.end());
    // The writer puts out a faulty list as it stands, so the refusal comes from the parser. A
    // check added to `write_file_list` would keep these cases from reaching it.
    const auto parsed = parse_file_list(write_file_list(list));
    // ASSERT leaves the whole test here, since there is no error to read from a list that parsed.
    // The cases after it are then not run.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().joined(), c.error);
  }
}

// What only the installation's place decides: links leading back in from outside, absolute
// links, and an asset bundle the release ships on its own.
TEST(FileList, RefusesAgainstTheInstallationWhatThePackageCheckRefuses) {
  test::TempDir tmp;
  // The directory's own name matters: the target `../inst/.backup/x` climbs out of it and comes
  // back in by that name, which can be noticed only when the install path is known.
  const std::filesystem::path inst = tmp / "inst";
  std::filesystem::create_directories(inst);
  struct Case {
    const char* name;
    FileListEntry entry;
    // Decides the fate of `assets.dmpak`: the same entry is refused when this is true and accepted
    // when it is false.
    bool separate_asset_bundle;
    std::string error;  // empty: accepted
  };
  const std::string reserved = "File list contains a reserved name: ";
  const Case cases[] = {
      {"absolute into the backup", link("zl", (inst / ".backup").string()), false,
       reserved + "zl: symbolic link zl -> " + (inst / ".backup").string() + " leads to .backup"},
      {"absolute onto the install directory", link("zl", inst.string()), false,
       reserved + "zl: symbolic link zl -> " + inst.string() + " leads to the install directory itself"},
      {"back in from outside", link("zl", "../inst/.backup/x"), false,
       reserved + "zl: symbolic link zl -> ../inst/.backup/x leads to .backup/x"},
      {"outside", link("zl", "../other/.backup"), false, ""},
      {"system library", link("zl", "/usr/lib"), false, ""},
      {"bundle beside a separate one", file("assets.dmpak"), true,
       reserved + "assets.dmpak: the release ships assets.dmpak on its own"},
      {"bundle in the package", file("assets.dmpak"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileList list = sample();
    list.entries.push_back(c.entry);
    // Sorting is needed here, unlike in the test above, because these lists must pass the parser
    // first. `assets.dmpak`, for one, belongs between the `Duskmere.app` entries and `readme.txt`,
    // and left at the end it would be refused for its order.
    std::sort(list.entries.begin(), list.entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // The parser is given no install path, so it has to let absolute links and links such as
    // `../inst/.backup/x` through. A caller who stops at parsing has not ruled them out.
    ASSERT_TRUE(parse_file_list(write_file_list(list))) << "left to the check against the installation";
    const Status checked = check_list_against_install(list, inst, c.separate_asset_bundle);
    EXPECT_EQ(checked ? "" : checked.error().joined(), c.error);
  }
}

// Hand-written JSON reaches faults that a `FileListEntry` cannot express, such as a missing,
// repeated or mistyped field, an unknown type or a digest that is not 64 lowercase hex digits.
TEST(FileList, RefusesMalformedEntries) {
  // Kept compact and on one line because some errors name a column. These are 26 characters, so in
  // `{"path":"a","type":"dir","mode":"4755"}` the entry starts at column 27 and the value of
  // `mode` at 59, the column expected below. Changing the version or adding a space moves them.
  const std::string head = R"({"version":"1","entries":[)";
  const std::string digest = "\"" + kDigest + "\"";
  struct Case {
    std::string entries;
    std::string error;
  };
  // The first case tells byte order from an order that ignores case: `A` is 0x41 and `a` is 0x61,
  // so `A0` must come before `a`, although folded names would put `a` first.
  const Case cases[] = {
      {R"({"path":"a","type":"dir","mode":"0755"},{"path":"A0","type":"dir","mode":"0755"})",
       "Invalid file list: entries are not sorted by path: a before A0"},
      {R"({"path":"a","type":"dir"})", "Invalid file list: entry a: missing field `mode`"},
      {R"({"path":"a","mode":"0755"})", "Invalid file list: entry a: missing field `type`"},
      {R"({"path":"a","type":"dir","mode":"0755","size":1})", "Invalid file list: entry a: unexpected field `size`"},
      {R"({"path":"a","type":"symlink","target":"b","mode":"0755"})",
       "Invalid file list: entry a: unexpected field `mode`"},
      {R"({"path":"a","type":"file","mode":"0644","size":1,"sha256":)" + digest + "}",
       "Invalid file list: entry a: missing field `stored_size`"},
      {R"({"path":"z","type":"file","mode":"0644","size":1,"sha256":"abc","stored_size":1})",
       "Invalid file list: entry z: bad sha256"},
      {R"({"path":"z","type":"file","mode":"0644","size":1,"sha256":")" + std::string(64, 'A') +
           R"(","stored_size":1})",
       "Invalid file list: entry z: bad sha256"},
      {R"({"path":"z","type":"file","mode":"0644","size":1,"sha256":")" + std::string(64, 'g') +
           R"(","stored_size":1})",
       "Invalid file list: entry z: bad sha256"},
      // A field missing is named before a digest that is not one.
      {R"({"path":"z","type":"file","mode":"0644","sha256":"abc","stored_size":1})",
       "Invalid file list: entry z: missing field `size`"},
      {R"({"path":"a","type":"dir","mode":"4755"})",
       "mode `4755` is not permission bits as four octal digits at line 1 column 59"},
      {R"({"path":"a","type":"dir","mode":"755"})",
       "mode `755` is not permission bits as four octal digits at line 1 column 59"},
      {R"({"path":"a","type":"dir","mode":493})", "invalid type: integer `493`, expected a string at line 1 column 59"},
      {R"({"path":"a","type":"fifo","mode":"0644"})", "unknown type `fifo` at line 1 column 46"},
      {R"({"path":"a","path":"b","type":"dir","mode":"0755"})", "duplicate field `path`"},
      {R"({"path":"a","type":"dir","mode":"0755","later":1,"later":2})", "duplicate field `later`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    const auto parsed = parse_file_list(head + c.entries + "]}");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().joined(), c.error);
  }
  // A missing top-level field is reported without the "Invalid file list" prefix and without a
  // position.
  EXPECT_EQ(parse_file_list(R"({"version":"1"})").error().joined(), "missing field `entries`");
  // Unknown fields are accepted in an entry and at the top level, so a list with additions still
  // reads. That holds for names the format does not know: `size` on a directory is refused, and so
  // is an unknown field given twice.
  EXPECT_TRUE(parse_file_list(head + R"({"path":"a","type":"dir","mode":"0755","later":1}], "more": {}})"));
}

// A file cut in chunks: they round-trip, and they must make up exactly the file and its stored copy.
TEST(FileList, ChunksAddUpToTheFileTheyMake) {
  FileList list = sample();
  // A reference into the vector, so nothing may be added to `list.entries` while it is in use.
  FileListEntry& chunked = list.entries[3];
  chunked.size = 70000;
  chunked.stored_size = 300;
  // The chunks must match both totals set above: 65536 + 4464 = 70000 for the size and 200 + 100 =
  // 300 for the stored size.
  chunked.chunks = {{raw('b'), 65536, 200}, {raw('c'), 4464, 100}};
  const auto read = parse_file_list(write_file_list(list));
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(*read, list);
  EXPECT_EQ(stored_pieces(read->entries[3]), chunked.chunks);
  // A file without chunks comes back as one piece made of its own digest, size and stored size, so
  // a caller can go through the pieces without asking whether the file was cut.
  EXPECT_EQ(stored_pieces(read->entries[4]), (std::vector<FileChunk>{{raw('a'), 5, 14}}));

  // Leaves the entry open after its digest. Each case supplies the sizes and chunks, and the loop
  // closes the entry, the array and the object with `}]}`.
  const std::string head =
      R"({"version":"1","entries":[{"path":"a","type":"file","mode":"0644","sha256":")" + kDigest + "\",";
  const std::string b = "\"" + std::string(64, 'b') + "\"";
  struct Case {
    std::string fields;
    std::string error;
  };
  // Each case breaks one rule and keeps the others. In the first the sizes give 4 + 5 = 9 instead
  // of 10 while the stored sizes agree; in the second 2 + 2 = 4 instead of 5 while the sizes
  // agree. In the size-range case 1048577 + 1048575 is exactly 2097152, so the sums cannot be what
  // is refused.
  const Case cases[] = {
      {"\"size\":10,\"stored_size\":4,\"chunks\":[[" + b + ",4,2],[" + b + ",5,2]]",
       "Invalid file list: entry a: its chunks do not add up to its size and stored size"},
      {"\"size\":10,\"stored_size\":5,\"chunks\":[[" + b + ",5,2],[" + b + ",5,2]]",
       "Invalid file list: entry a: its chunks do not add up to its size and stored size"},
      {"\"size\":5,\"stored_size\":2,\"chunks\":[[" + b + ",5,2]]",
       "Invalid file list: entry a: a file of one chunk lists none"},
      {"\"size\":10,\"stored_size\":4,\"chunks\":[[\"x\",5,2],[" + b + ",5,2]]",
       "Invalid file list: entry a: bad chunk sha256"},
      {"\"size\":2097152,\"stored_size\":4,\"chunks\":[[" + b + ",1048577,2],[" + b + ",1048575,2]]",
       "Invalid file list: entry a: chunk " + std::string(64, 'b') + " has a size out of range"},
      {"\"size\":10,\"stored_size\":4,\"chunks\":[[" + b + ",5],[" + b + ",5,2]]",
       "Invalid file list: a chunk is [sha256, size, stored_size]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const auto parsed = parse_file_list(head + c.fields + "}]}");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().joined(), c.error);
  }
  // Even an empty `chunks` is refused on a directory: the presence of the field counts, not its
  // contents.
  EXPECT_EQ(parse_file_list(R"({"version":"1","entries":[{"path":"a","type":"dir","mode":"0755","chunks":[]}]})")
                .error()
                .joined(),
            "Invalid file list: entry a: unexpected field `chunks`");
}

TEST(FileList, DecodingIsBoundedAndTakesOneWholeFrame) {
  const auto encoded = encode_file_list(sample());
  ASSERT_TRUE(encoded);
  // Zeros compress a thousandfold: a small download claiming far more than any list.
  const std::string zeros(kMaxFileListSize + 1, '\0');
  // `ZSTD_compressBound` gives room for the worst case, and the next line cuts the buffer to the
  // bytes really written. Left uncut, the zero bytes after the frame would be part of the input.
  std::string bomb(ZSTD_compressBound(zeros.size()), '\0');
  bomb.resize(ZSTD_compress(bomb.data(), bomb.size(), zeros.data(), zeros.size(), 1));
  // Makes sure the input itself is small, so that the refusal rests on the decompressed size.
  ASSERT_LT(bomb.size(), 1u << 20);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::string cannot = "Cannot decompress the file list: ";
  // zstd itself allows frames to follow one another, but a list must be exactly one, so two good
  // frames joined together are refused. Empty input counts as a truncated frame.
  const Case cases[] = {
      {"too large", bomb, cannot + "it decompresses to more than 268435456 bytes"},
      {"truncated", encoded->substr(0, encoded->size() - 4), cannot + "the frame is truncated"},
      {"two frames", *encoded + *encoded, cannot + "more than one zstd frame"},
      {"not zstd", "{\"version\":\"1\",\"entries\":[]}", cannot + "Unknown frame descriptor"},
      {"empty", "", cannot + "the frame is truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_file_list(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().joined(), c.error);
  }
}

// The text is read without the white space between its tokens: it must read to exactly what the
// whole text does, or fail with the same error at the line and column of the whole text.
TEST(FileList, DecodingReadsTheTextAsWrittenWhateverItsWhiteSpace) {
  test::TempDir dir;
  const std::string pretty = write_file_list(sample());
  // Changes the first match only. A `from` that is no longer in the text makes `replace` throw, so
  // a change in the writer's format cannot quietly turn a case into a copy of `pretty`.
  const auto changed = [&](std::string_view from, std::string_view to) {
    std::string text = pretty;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Chosen to catch careless removal of white space: `5 6` must not become 56, nor `0 400` become
  // the valid mode `0400`. An escaped quote does not end a string, while the quote after an
  // escaped backslash does. A vertical tab is not JSON white space and has to stay an error.
  const std::string texts[] = {
      pretty,
      changed("\"size\": 5", "\"size\": 5 6"),
      changed("\"size\": 5", "\"size\":\t\r\n5"),
      changed("\"mode\": \"0400\"", "\"mode\": \"0 400\""),
      changed("\"mode\": \"0400\"", "\"mode\": \"4400\""),
      changed("\"Info.plist\"", "\"Info.plist\"  \"x\""),
      changed("\"target\": \"Info.plist\"", "\"target\": \"Info  \\\" , plist\""),
      changed("\"version\": \"1.2.0\"", "\"version\" : \"1.2\\\\\" ,\"later\": [ true false ]"),
      changed("\"version\": \"1.2.0\"", "\"version\" : \"1.2\\\\\" ,\"later\": [ true,\n false ]"),
      changed("\"version\": \"1.2.0\"", "\"version\": \"1.2.0\"\v"),
      pretty + " \n x",
      "  \n" + pretty + "\n\t ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string encoded(ZSTD_compressBound(text.size()), '\0');
    // Compressed with zstd directly, because `encode_file_list` takes a parsed list and could not
    // carry malformed text or unusual spacing.
    encoded.resize(ZSTD_compress(encoded.data(), encoded.size(), text.data(), text.size(), 3));
    test::write_file(dir / "list.zst", encoded);
    const auto expected = parse_file_list(text);
    // Both ways in, from memory and from disk, are held to what `parse_file_list` makes of the
    // full text.
    for (const auto& read : {decode_file_list(encoded), read_file_list(dir / "list.zst")}) {
      // The message is built only when the two results differ, so if `read` succeeded it is
      // `expected` that has an error to show, and the other way round.
      ASSERT_EQ(bool(read), bool(expected)) << (read ? expected.error().joined() : read.error().joined());
      if (read)
        EXPECT_EQ(*read, *expected);
      else
        EXPECT_EQ(read.error().joined(), expected.error().joined());
    }
  }
  const auto encoded = encode_file_list(sample());
  ASSERT_TRUE(encoded);
  test::write_file(dir / "list.zst", *encoded);
  // The optional digest is that of the compressed bytes as stored, not of the JSON inside. With a
  // wrong one, the next line shows, even a well-formed file is refused.
  EXPECT_TRUE(read_file_list(dir / "list.zst", sha256_hex(*encoded)));
  EXPECT_FALSE(read_file_list(dir / "list.zst", sha256_hex("other")));
}

TEST(FileList, ReadsTheFileKeptOnDisk) {
  test::TempDir dir;
  const auto encoded = encode_file_list(sample());
  ASSERT_TRUE(encoded);
  test::write_file(dir / "1.2.0.files.json.zst", *encoded);
  const auto read = read_file_list(dir / "1.2.0.files.json.zst");
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(*read, sample());
  EXPECT_FALSE(read_file_list(dir.path()));  // a directory is not read
}

// The two digits make a directory and are repeated in the file name, which stays the full digest
// of 64 digits: `ab00...` is found at `files/ab/ab00...`.
TEST(FileList, StoredFileUrlSplitsByTheFirstTwoDigits) {
  EXPECT_EQ(stored_file_url("files", "ab" + std::string(62, '0')), "files/ab/ab" + std::string(62, '0'));
}

}  // namespace
}  // namespace dm
