// The publication time the publisher signs: it must be readable, not ahead of the publisher's
// clock, and not before an earlier release's, or updaters that install the release would refuse
// the releases after it. Refusals come before anything is written.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/rfc3339.hpp"
#include "manifest/manifest.hpp"
#include "publish.hpp"
#include "publish_delta.hpp"
#include "support/binary_runner.hpp"
#include "support/e2e_env.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// Builds an earlier release in memory; its directory is never created and matters only as text the
// messages quote, such as `releases/1.1.0`. The directory is put together before `version` is
// moved from, so these two statements must keep their order.
tools::EarlierRelease earlier_at(std::string version, std::string published_at) {
  tools::EarlierRelease release;
  release.dir = "releases/" + version;
  release.manifest.version = std::move(version);
  release.manifest.published_at = std::move(published_at);
  return release;
}

// Each row gives a time to publish at, the earlier releases and the outcome. An accepted time
// yields a list of notes, a refused one an error with causes, so a row fills in just the side it
// expects.
TEST(PublicationTime, IsCheckedAgainstTheClockAndTheEarlierReleases) {
  // The clock is passed in, so the margins can be tested to the second whatever the machine's own
  // time is.
  const Timestamp now = parse_rfc3339("2026-03-01T12:00:00Z").value();
  struct Case {
    const char* name;
    std::string time;
    std::vector<tools::EarlierRelease> earlier;
    std::string error;  // empty: accepted
    // Defaulted, as is `notes`, so that rows expecting neither can leave them out. An empty list
    // is still compared: an unexpected cause or note fails the row.
    std::vector<std::string> causes = {};
    std::vector<std::string> notes = {};
  };
  const std::string ahead = "it lies more than 10 minutes past this machine's clock (2026-03-01T12:00:00Z)";
  // The earlier release's time goes into the `{}`. The rows wrap this string in `fmt::runtime`
  // because it is not a compile-time constant, which fmt needs to check a format string while
  // compiling.
  const std::string later = "was published later, at {}, and updaters that installed it would refuse this release";
  // Two margins apply. The release's own time may be up to 10 minutes ahead: 12:10:00 passes and
  // 12:10:01 does not, while 13:05+01:00 is 12:05 UTC and passes although its text reads later. An
  // earlier release binds this one unless its time is more than 24 hours ahead: 18:00 is six hours
  // ahead and still refuses a release at 12:00, whereas the year 2062 gives only a note. A time
  // equal to the earlier one is accepted.
  const Case cases[] = {
      {"now", "2026-03-01T12:00:00Z", {}, ""},
      {"last week", "2026-02-22T12:00:00Z", {}, ""},
      {"ten minutes ahead", "2026-03-01T12:10:00Z", {}, ""},
      {"ahead as text, not as an instant", "2026-03-01T13:05:00+01:00", {}, ""},
      {"just past the margin", "2026-03-01T12:10:01Z", {}, "Cannot publish at 2026-03-01T12:10:01Z: " + ahead},
      {"a mistyped year", "2062-03-01T12:00:00Z", {}, "Cannot publish at 2062-03-01T12:00:00Z: " + ahead},
      {"not a time",
       "yesterday",
       {},
       "Cannot publish at `yesterday`: give an RFC 3339 time such as 2026-03-01T12:00:00Z",
       {"invalid RFC 3339 timestamp `yesterday`"}},
      {"a date alone",
       "2026-03-01",
       {},
       "Cannot publish at `2026-03-01`: give an RFC 3339 time such as 2026-03-01T12:00:00Z",
       {"invalid RFC 3339 timestamp `2026-03-01`"}},
      {"after the earlier releases",
       "2026-03-01T12:00:00Z",
       {earlier_at("1.0.0", "2026-01-01T00:00:00Z"), earlier_at("1.1.0", "2026-03-01T12:00:00Z")},
       ""},
      {"before an earlier release",
       "2026-02-28T00:00:00Z",
       {earlier_at("1.0.0", "2026-01-01T00:00:00Z"), earlier_at("1.1.0", "2026-02-28T00:00:01Z")},
       "Cannot publish at 2026-02-28T00:00:00Z: the earlier release 1.1.0 (releases/1.1.0) " +
           fmt::format(fmt::runtime(later), "2026-02-28T00:00:01Z")},
      {"before an earlier release a few hours ahead of the clock",
       "2026-03-01T12:00:00Z",
       {earlier_at("1.1.0", "2026-03-01T18:00:00Z")},
       "Cannot publish at 2026-03-01T12:00:00Z: the earlier release 1.1.0 (releases/1.1.0) " +
           fmt::format(fmt::runtime(later), "2026-03-01T18:00:00Z")},
      {"before an earlier release updaters ignore",
       "2026-03-01T12:00:00Z",
       {earlier_at("1.1.0", "2062-03-01T12:00:00Z")},
       "",
       {},
       {"The earlier release 1.1.0 (releases/1.1.0) was published at 2062-03-01T12:00:00Z, more than 24 hours past "
        "this machine's clock: updaters ignore that time, so this release is not held to it"}},
      {"an earlier time that does not parse", "2026-03-01T12:00:00Z", {earlier_at("1.1.0", "yesterday")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = tools::check_publication_time(c.time, now, c.earlier);
    // An accepted time counts as an empty message, so one comparison catches a wrong refusal, a
    // wrong acceptance and a wrong text.
    EXPECT_EQ(checked ? "" : checked.error().message, c.error);
    if (!checked) {
      EXPECT_EQ(checked.error().causes, c.causes);
      // A refused time has no list of notes, so the dereference below must not be reached.
      continue;
    }
    EXPECT_EQ(*checked, c.notes);
  }
}

// Publishes real output directories from a one-file client tree. Each version gets its own
// directory beside the others, so one release can serve as delta base for the next.
class PublishTime : public ::testing::Test {
 protected:
  PublishTime() { write_file(dir_ / "client" / "Duskmere.app" / "version.txt", "1"); }

  // `out_dir` needs `version` before it is moved into the spec, so the order of these assignments
  // matters.
  tools::ReleaseSpec spec(std::string version, std::string published_at) const {
    tools::ReleaseSpec s;
    s.client_dir = dir_ / "client";
    s.out_dir = dir_ / version;
    s.version = std::move(version);
    s.channel = "int";
    s.published_at = std::move(published_at);
    return s;
  }

  TempDir dir_;
};

// `publish_release` takes no clock, so this runs against the machine's own: 2062 lies ahead of it,
// and the 2025 dates lie behind it.
TEST_F(PublishTime, RefusesBeforeAnythingIsWritten) {
  ASSERT_TRUE(tools::publish_release(spec("1.0.0", "2025-06-01T00:00:00Z")));
  tools::ReleaseSpec before_earlier = spec("1.1.0", "2025-05-01T00:00:00Z");
  // Naming 1.0.0 as a delta base is what makes it an earlier release here. The time is fine by the
  // clock but a month before the base's, so only the comparison with the base can refuse it.
  before_earlier.delta_from = {dir_ / "1.0.0"};
  for (const tools::ReleaseSpec& s :
       {spec("1.1.0", "2062-03-01T12:00:00Z"), spec("1.1.0", "yesterday"), before_earlier}) {
    SCOPED_TRACE(s.published_at);
    const auto published = tools::publish_release(s);
    ASSERT_FALSE(published);
    // `rfind` with position 0 matches only at the start of the string, so this is a prefix test.
    EXPECT_EQ(published.error().message.rfind("Cannot publish at ", 0), 0u) << published.error().message;
    // The three specs share this output directory, so anything a refused run left behind would
    // also show up in the runs after it.
    EXPECT_FALSE(fs::exists(dir_ / "1.1.0"));
  }
}

// The way out after a release went out future-dated: fix the clock and publish the next release
// normally, deltas from the future-dated one included.
TEST_F(PublishTime, TheNextReleaseAfterAFutureDatedOneIsPublishedWithANote) {
  ASSERT_TRUE(tools::publish_release(spec("1.0.0", "2025-06-01T00:00:00Z")));
  // As an older publisher wrote it, unchecked.
  const fs::path manifest_path = dir_ / "1.0.0" / "manifest.json";
  // The manifest is rewritten after a normal publish because `publish_release` itself refuses a
  // time this far ahead.
  Manifest manifest = parse_manifest(read_file(manifest_path)).value();
  manifest.published_at = "2062-06-01T00:00:00Z";
  write_file(manifest_path, write_manifest(manifest));

  // Goes through the program rather than the library call, to pin the exit code and the `Error: `
  // prefix on standard error as well.
  RunResult refused = run_program({DM_PUBLISH_BINARY, "--client-dir", (dir_ / "client").string(), "--out-dir",
                                   (dir_ / "1.1.0").string(), "--version", "1.1.0", "--published-at", "yesterday"},
                                  {});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind("Error: Cannot publish at `yesterday`: give an RFC 3339 time", 0), 0u) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "1.1.0"));

  // No `--published-at` this time: the release has to go out although its base claims a time
  // decades later. The note goes to standard error and the exit code stays 0.
  RunResult published =
      run_program({DM_PUBLISH_BINARY, "--client-dir", (dir_ / "client").string(), "--out-dir",
                   (dir_ / "1.1.0").string(), "--version", "1.1.0", "--delta-from", (dir_ / "1.0.0").string()},
                  {});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  EXPECT_TRUE(Contains(published.err, "Note: The earlier release 1.0.0 (" + (dir_ / "1.0.0").string() +
                                          ") was published at 2062-06-01T00:00:00Z, more than 24 hours past this "
                                          "machine's clock: updaters ignore that time, so this release is not held "
                                          "to it\n"));
  EXPECT_TRUE(fs::exists(dir_ / "1.1.0" / "manifest.json"));
}

// A release that turns a directory into a link or a file, or a file into a link: the publisher
// names each such entry against the release it replaces in the channel and each --delta-from base.
TEST(PublishRetype, EntriesOfAnotherTypeThanInTheEarlierReleaseAreNoted) {
  TempDir dir;
  const fs::path old_tree = dir / "old" / "client";
  write_file(old_tree / "Engine.framework/Versions/Current/Engine", "engine");
  write_file(old_tree / "config/a.txt", "a");
  write_file(old_tree / "readme.txt", "readme");
  const fs::path new_tree = dir / "new" / "client";
  write_file(new_tree / "Engine.framework/Versions/A/Engine", "engine");
  // The link is relative, so it resolves to `Versions/A` beside it. In the old tree `Current` is a
  // real directory, created by writing a file below it.
  fs::create_symlink("A", new_tree / "Engine.framework/Versions/Current");
  write_file(new_tree / "config", "config");
  fs::create_symlink("config", new_tree / "readme.txt");
  const auto publish = [&](const fs::path& tree, const fs::path& out, const char* version,
                           std::vector<std::string> extra = {}) {
    // A fixed time per version: a republish with the same bytes is no new release.
    const std::string at = std::string(version) == "1.0.0" ? "2026-01-01T00:00:00Z" : "2026-01-02T00:00:00Z";
    std::vector<std::string> argv{DM_PUBLISH_BINARY, "--client-dir", tree.string(),    "--out-dir", out.string(),
                                  "--version",       version,        "--published-at", at};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_program(argv, {});
  };
  // The same 1.0.0 goes into two directories: 2.0.0 is later published over `channel`, while
  // `base` stays as it is and serves as the delta base. With nothing earlier to compare with,
  // neither run may print a note.
  for (const char* out : {"channel", "base"}) {
    RunResult first = publish(old_tree, dir / out, "1.0.0");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err.find("Note:"), std::string::npos) << first.err;
  }
  // Matched as one block, so the three notes must follow each other in this order. Only the
  // entries that were directories carry the warning about removal; a file that becomes a link gets
  // the short form.
  const std::string notes =
      "Note: Engine.framework/Versions/Current is a directory in 1.0.0 and a link in 2.0.0: updaters from 1.0.0 "
      "remove that directory before unpacking, and refuse the update while it holds files no release installed\n"
      "Note: config is a directory in 1.0.0 and a file in 2.0.0: updaters from 1.0.0 remove that directory before "
      "unpacking, and refuse the update while it holds files no release installed\n"
      "Note: readme.txt is a file in 1.0.0 and a link in 2.0.0\n";
  // Published after 1.0.0 into the same channel, and with 1.0.0's output as its delta base.
  RunResult after = publish(new_tree, dir / "channel", "2.0.0");
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_TRUE(Contains(after.err, notes));
  // `other` is a fresh directory without a release to replace, so the notes can come only from the
  // `--delta-from` base.
  RunResult based = publish(new_tree, dir / "other", "2.0.0", {"--delta-from", (dir / "base").string()});
  ASSERT_EQ(based.exit_code, 0) << based.err;
  EXPECT_TRUE(Contains(based.err, notes));
  // Republished, it has nothing to say.
  RunResult again = publish(new_tree, dir / "channel", "2.0.0");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("Note:"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace dm::test
