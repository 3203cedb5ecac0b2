// Publishing with deltas from earlier releases: the delta a release lists must turn an
// installation of the earlier package into exactly what unpacking the new package over it gives,
// asset-bundle deltas must appear only when the bundle changed, and a damaged earlier release
// must fail the publish before the manifest changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "delta/delta.hpp"
#include "extract/extract.hpp"
#include "install/layout.hpp"
#include "manifest/file_list.hpp"
#include "manifest/manifest.hpp"
#include "publish.hpp"
#include "publish_delta.hpp"
#include "support/binary_runner.hpp"
#include "support/e2e_env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

const std::string kWorld = random_bytes(4 << 20, 1);  // the large file both releases share
// 256 KiB, so that the last edit at offset 200,000 still lies inside it.
const std::string kMusic = random_bytes(256 << 10, 2);

// Each edit puts 8 bytes in the place of 8, so the length stays the same and the bytes after it do
// not move. The text must hold at least 200,000 bytes, or replace throws; the music file has
// 262,144 and the asset bundle 1,048,576.
std::string edited(std::string text) {
  for (std::size_t at : {1000u, 90000u, 200000u}) text.replace(at, 8, "EDITED!!");
  return text;
}

// A client tree: 1.0.0, or 1.0.1 with a changed script, version and music file, an added file,
// and the large file and the read-only directory unchanged.
void write_client(const fs::path& dir, std::string_view version) {
  const bool second = version != "1.0.0";
  const fs::path res = dir / "Duskmere.app/Contents/Resources";
  fs::create_directories(dir / "Duskmere.app/Contents/MacOS");
  fs::create_directories(res / "locked");
  write_file(dir / "Duskmere.app/Contents/MacOS/Duskmere", fmt::format("#!/bin/sh\necho {}\n", version));
  fs::permissions(dir / "Duskmere.app/Contents/MacOS/Duskmere", static_cast<fs::perms>(0755));
  write_file(res / "version.txt", version);
  write_file(res / "world.pak", kWorld);
  write_file(res / "music.pak", second ? edited(kMusic) : kMusic);
  write_file(res / "locked/readme.txt", "read-only directory");
  // Set only after the file inside is written, because an ordinary user cannot create files in a
  // directory with mode 0555.
  fs::permissions(res / "locked", static_cast<fs::perms>(0555));
  if (second) write_file(res / "whats-new.txt", "Faster loading of the harbour district.\n");
  // Each version has a file the other lacks. An update from 1.0.0 thus meets a file the new
  // package does not hold, and the delta has to treat it just as unpacking over the old tree does.
  write_file(dir / fmt::format("only-{}.txt", version), version);
}

// Gives an empty text on success, so it can be streamed into an assertion without first asking
// whether there is an error.
template <typename T>
std::string why(const Result<T>& r) {
  return r ? std::string() : r.error().joined();
}

// An ASSERT cannot be used in a function that returns a value, so failures are recorded with
// EXPECT and an empty manifest is returned. The caller goes on and its own comparisons fail as
// well.
Manifest read_manifest(const fs::path& dir) {
  Result<std::string> text = json::read_utf8_file(dir / "manifest.json");
  EXPECT_TRUE(text) << why(text);
  Result<Manifest> manifest = parse_manifest(text ? *text : "");
  EXPECT_TRUE(manifest) << why(manifest);
  return manifest ? *manifest : Manifest{};
}

// Builds the entry the manifest should hold from the file on disk: url is both the listed address
// and the path below the output directory. Since digest and size are computed afresh, comparing
// this with the manifest also checks those two. A file that cannot be read gives an empty digest
// and size 0, which match no real delta.
DeltaInfo listed(const fs::path& out, std::string from, std::string url) {
  Result<tools::FileDigest> digest = tools::digest_file(out / url);
  EXPECT_TRUE(digest) << why(digest);
  return {std::move(from), std::move(url), digest ? digest->sha256 : "", digest ? digest->size : 0};
}

// Applies the delta the way the updater does: index, bases checked, then the apply.
void apply(const fs::path& delta, const fs::path& install) {
  // A failing ASSERT returns from this helper only, so the calling test continues and also fails
  // at its comparison of the results.
  Result<DeltaIndex> index = read_delta_index(delta);
  ASSERT_TRUE(index) << why(index);
  // The bases are checked before anything is applied; on a mismatch apply_delta is not called.
  Status sources = check_delta_sources(*index, install);
  ASSERT_TRUE(sources) << why(sources);
  Status applied = apply_delta(delta, *index, install);
  ASSERT_TRUE(applied) << why(applied);
}

// dest may already hold a tree. Unpacking the old package and then the new one into the same
// folder gives the reference that the delta is measured against.
void unpack(const fs::path& package, const fs::path& dest) {
  Result<PackageContents> r = extract_package(package, dest);
  ASSERT_TRUE(r) << why(r);
}

// Both client trees are written for each test, but nothing is published until the test asks for
// it. Every version has its own output directory, so an earlier release can be named, damaged or
// copied without touching the next one.
class PublishDelta : public ::testing::Test {
 protected:
  PublishDelta() {
    write_client(client("1.0.0"), "1.0.0");
    write_client(client("1.0.1"), "1.0.1");
  }
  fs::path client(std::string_view version) const { return tmp_ / fmt::format("client-{}", version); }
  fs::path release_dir(std::string_view version) const { return tmp_ / fmt::format("R-{}", version); }
  // The file is named by the length of its content: 1,048,576 bytes go to asset-1048576.dmpak. Two
  // contents of equal length would overwrite each other, so a test that needs both must make their
  // lengths differ.
  fs::path asset(std::string_view content) const {
    const fs::path file = tmp_ / fmt::format("asset-{}.dmpak", content.size());
    write_file(file, content);
    return file;
  }

  tools::ReleaseSpec spec(std::string_view version) const {
    tools::ReleaseSpec s;
    s.client_dir = client(version);
    s.out_dir = release_dir(version);
    s.version = version;
    // A fixed time keeps the output independent of the clock.
    s.published_at = "2024-05-01T12:00:00Z";
    s.delta_level = 3;
    return s;
  }
  Result<tools::Release> publish(tools::ReleaseSpec s) const { return tools::publish_release(s); }

  TempDir tmp_;
};

// The case the deltas exist for: a large file unchanged, a few small changes.
TEST_F(PublishDelta, DeltaGivesWhatTheNewPackageGivesUnpackedOverTheOld) {
  ASSERT_TRUE(publish(spec("1.0.0")));
  tools::ReleaseSpec next = spec("1.0.1");
  next.delta_from = {release_dir("1.0.0")};
  Result<tools::Release> r = publish(next);
  ASSERT_TRUE(r) << why(r);

  const fs::path out = release_dir("1.0.1");
  const std::string url = "deltas/duskmere-1.0.0-to-1.0.1.dmdelta";
  const Manifest manifest = read_manifest(out);
  EXPECT_EQ(manifest.deltas, std::vector<DeltaInfo>{listed(out, "1.0.0", url)});
  EXPECT_TRUE(manifest.asset_deltas.empty());
  ASSERT_EQ(r->deltas.size(), 1u);
  EXPECT_EQ(r->deltas[0].left_out, "");
  EXPECT_EQ(r->deltas[0].full_bytes, manifest.files.front().size_bytes);
  // The delta must stay below a twentieth of the package. The two random files alone make the
  // package about 4,456,000 bytes, so the limit is near 223,000. Carrying the 262,144-byte music
  // file whole would already break it, and so would carrying the large unchanged file.
  EXPECT_LT(r->deltas[0].size_bytes * 20, r->deltas[0].full_bytes);

  const fs::path old_package = release_dir("1.0.0") / tools::default_package_url("1.0.0");
  // Both folders start from the same old package. One is then brought forward by the new package
  // and the other by the delta, and the two trees have to come out the same.
  unpack(old_package, tmp_ / "by-package");
  unpack(r->package_path, tmp_ / "by-package");
  unpack(old_package, tmp_ / "by-delta");
  apply(out / url, tmp_ / "by-delta");
  EXPECT_TRUE(SameTree(snapshot_tree(tmp_ / "by-package"), snapshot_tree(tmp_ / "by-delta")));
}

// One row gives the bundle of the earlier and of the later release, and whether a delta between
// them must be listed. Rows that expect a delta have both bundles, which the end of the test
// relies on when it reads them.
struct AssetCase {
  std::string name;
  std::optional<std::string> before, after;  // asset bundle contents; nullopt: none
  bool delta;
};

class PublishAssetDelta : public PublishDelta, public ::testing::WithParamInterface<AssetCase> {};

const std::string kBundle = random_bytes(1 << 20, 3);

TEST_P(PublishAssetDelta, ListedOnlyWhenTheBundleChanged) {
  const AssetCase& c = GetParam();
  tools::ReleaseSpec first = spec("1.0.0");
  if (c.before) first.asset_file = asset(*c.before);
  Result<tools::Release> r1 = publish(first);
  ASSERT_TRUE(r1) << why(r1);
  tools::ReleaseSpec next = spec("1.0.1");
  // Files of another size than the first's, so both stay on disk.
  if (c.after) next.asset_file = asset(*c.after + "\n");
  // For an unchanged bundle the first release's file is used again, without the added newline, so
  // both releases carry the same bytes. The first condition keeps out the case of no bundle at
  // all, where the two optionals would compare equal too.
  if (c.after && c.before == c.after) next.asset_file = *first.asset_file;
  next.delta_from = {release_dir("1.0.0")};
  Result<tools::Release> r = publish(next);
  ASSERT_TRUE(r) << why(r);

  const Manifest manifest = read_manifest(release_dir("1.0.1"));
  // The client tree differs in every row, so the package's delta is there whatever happens to the
  // bundle.
  EXPECT_EQ(manifest.deltas.size(), 1u);
  if (!c.delta) {
    EXPECT_TRUE(manifest.asset_deltas.empty());
    // Only the package's delta was written.
    for (const fs::directory_entry& e : fs::directory_iterator(release_dir("1.0.1") / "deltas"))
      EXPECT_EQ(e.path().filename(), "duskmere-1.0.0-to-1.0.1.dmdelta");
    return;
  }
  // The name is made from the digests of the two bundles, the first 16 characters of each, and not
  // from the release versions.
  const std::string url = tools::asset_delta_url(*r1->manifest.asset_sha256, *manifest.asset_sha256);
  EXPECT_EQ(url, fmt::format("deltas/assets-{}-to-{}.dmdelta", r1->manifest.asset_sha256->substr(0, 16),
                             manifest.asset_sha256->substr(0, 16)));
  // In an asset delta the from field holds the full digest of the earlier bundle, where a package
  // delta holds a version.
  EXPECT_EQ(manifest.asset_deltas,
            std::vector<DeltaInfo>{listed(release_dir("1.0.1"), *r1->manifest.asset_sha256, url)});
  // The updater keeps the bundle as assets.dmpak; the delta turns the old one into the new one.
  write_file(tmp_ / "bundle" / kAssetBundleName, *c.before);
  apply(release_dir("1.0.1") / url, tmp_ / "bundle");
  EXPECT_EQ(read_file(tmp_ / "bundle" / kAssetBundleName), *c.after + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishAssetDelta,
                         ::testing::Values(AssetCase{"Edited", kBundle, edited(kBundle), true},
                                           AssetCase{"Unchanged", kBundle, kBundle, false},
                                           AssetCase{"NoneBefore", std::nullopt, kBundle, false},
                                           AssetCase{"NoneAfter", kBundle, std::nullopt, false}),
                         CaseName{});

// damage is called with the directory of a release that was published intact. cause is a part of
// the text that must appear somewhere in the joined error chain.
struct DamageCase {
  std::string name;
  std::function<void(const fs::path& release)> damage;
  std::string cause;
};

class PublishFromDamagedRelease : public PublishDelta, public ::testing::WithParamInterface<DamageCase> {};

// Nothing of the new release is written: the earlier one is checked before the package is built,
// and the manifest already there stays.
TEST_P(PublishFromDamagedRelease, FailsBeforeWritingAnything) {
  tools::ReleaseSpec first = spec("1.0.0");
  // The bundle is published as well, so that there is one for the row that tampers with it.
  first.asset_file = asset(kBundle);
  ASSERT_TRUE(publish(first));
  GetParam().damage(release_dir("1.0.0"));
  // The text is no valid manifest and need not be one: it only has to be recognised afterwards. It
  // is put there before the publish, so that an early overwrite would show.
  write_file(release_dir("1.0.1") / "manifest.json", "the manifest served until now");

  tools::ReleaseSpec next = spec("1.0.1");
  next.delta_from = {release_dir("1.0.0")};
  Result<tools::Release> r = publish(next);
  ASSERT_FALSE(r);
  const std::string chain = r.error().joined();
  // The chain names the directory of the earlier release first, so that with several --delta-from
  // directories the damaged one can be told from the rest; the precise cause follows further on.
  EXPECT_TRUE(Contains(chain, fmt::format("Cannot use the earlier release in {}: ", release_dir("1.0.0").string())));
  EXPECT_TRUE(Contains(chain, GetParam().cause));
  EXPECT_EQ(read_file(release_dir("1.0.1") / "manifest.json"), "the manifest served until now");
  EXPECT_FALSE(fs::exists(release_dir("1.0.1") / tools::default_package_url("1.0.1")));
  EXPECT_FALSE(fs::exists(release_dir("1.0.1") / "deltas"));
}

// One more byte leaves the old content in front untouched, but changes the digest.
void append_byte(const fs::path& file) { write_file(file, read_file(file) + "x"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishFromDamagedRelease,
    ::testing::Values(
        DamageCase{"TamperedPackage",
                   [](const fs::path& dir) { append_byte(dir / tools::default_package_url("1.0.0")); },
                   "does not match its manifest: SHA-256 mismatch"},
        DamageCase{"MissingPackage", [](const fs::path& dir) { fs::remove(dir / tools::default_package_url("1.0.0")); },
                   "does not match its manifest: Failed to open file for verification"},
        DamageCase{"TamperedAssetBundle", [](const fs::path& dir) { append_byte(dir / "assets.dmpak"); },
                   "assets.dmpak does not match its manifest: SHA-256 mismatch"},
        DamageCase{"MissingManifest", [](const fs::path& dir) { fs::remove(dir / "manifest.json"); }, "Cannot read"},
        DamageCase{"ManifestNotJson", [](const fs::path& dir) { write_file(dir / "manifest.json", "{"); },
                   "Cannot read"}),
    CaseName{});

// The command line: --delta-from repeatable, one line per delta, a same-version directory passed
// over with a note.
TEST_F(PublishDelta, CommandLinePrintsEachDelta) {
  ASSERT_TRUE(publish(spec("1.0.0")));
  ASSERT_TRUE(publish(spec("1.0.1")));  // the same version, published before
  const fs::path out = tmp_ / "R-cli";
  // The program gets PATH and a TMPDIR inside this test's own folder, so its temporary files do
  // not land in the shared one.
  const EnvMap env{{"PATH", std::getenv("PATH")}, {"TMPDIR", tmp_.path().string()}};
  RunResult run = run_program({DM_PUBLISH_BINARY, "--client-dir", client("1.0.1").string(), "--out-dir", out.string(),
                               "--version", "1.0.1", "--delta-from", release_dir("1.0.0").string(), "--delta-from",
                               release_dir("1.0.1").string(), "--delta-level", "3"},
                              env);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::string url = "deltas/duskmere-1.0.0-to-1.0.1.dmdelta";
  const Manifest manifest = read_manifest(out);
  const DeltaInfo delta = listed(out, "1.0.0", url);
  EXPECT_EQ(manifest.deltas, std::vector<DeltaInfo>{delta});
  // The size is optional in the manifest; value_or(1) keeps the division defined if it is missing.
  // A delta of 50 bytes against a package of 1,000 would be printed as 5.0%.
  const double percent = 100.0 * static_cast<double>(delta.size_bytes) /
                         static_cast<double>(manifest.files.front().size_bytes.value_or(1));
  EXPECT_TRUE(Contains(run.out, fmt::format("Delta from 1.0.0: {} ({} bytes, {:.1f}% of the package)\n", url,
                                            delta.size_bytes, percent)));
  // Naming the same version is not an error: the exit code is 0, the manifest lists only the delta
  // from 1.0.0, and the note says why the other is not there.
  EXPECT_TRUE(Contains(
      run.out, fmt::format("No delta from 1.0.1: {} holds this same version\n", release_dir("1.0.1").string())));
}

// Published again unchanged, a tree of thousands of files gives a delta of a header and an empty
// index; one changed file adds only its own entry, its directories and its frame. Each applies to
// what the package gives.
TEST_F(PublishDelta, ADeltaCarriesOnlyWhatDiffersFromTheEarlierRelease) {
  const fs::path tree = tmp_ / "many";
  // 30 folders of 100 files make 3,000 files. The seed 100 * d + i runs from 0 to 2,999 without
  // repeating, so no two files are written from the same seed.
  for (int d = 0; d < 30; ++d)
    for (int i = 0; i < 100; ++i)
      write_file(tree / fmt::format("data/pack{:02}/asset{:03}.dat", d, i),
                 random_bytes(300, static_cast<unsigned>(100 * d + i)));
  const fs::path out = tmp_ / "R-many";
  const EnvMap env{{"PATH", std::getenv("PATH")}, {"TMPDIR", tmp_.path().string()}};
  // Every version goes into the same output directory, so the files of the earlier releases stay
  // beside the new ones, while manifest.json describes the latest.
  const auto publish_cli = [&](std::string_view version, std::vector<std::string> extra) {
    std::vector<std::string> args = {DM_PUBLISH_BINARY, "--client-dir", tree.string(),       "--out-dir",
                                     out.string(),      "--version",    std::string(version)};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult run = run_program(args, env);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  };
  struct Step {
    const char* version;
    const char* from;
    std::function<void()> change;
    // The largest delta allowed. The first step changes nothing, which leaves the header and 64
    // bytes for an empty index. The second replaces one file by 7 bytes and has 512 bytes in
    // total, far too few to mention the other 2,999 files.
    std::uint64_t max_bytes;
  };
  const Step steps[] = {
      {"1.0.1", "1.0.0", [] {}, kDeltaHeaderSize + 64},
      {"1.0.2", "1.0.1", [&] { write_file(tree / "data/pack07/asset042.dat", "changed"); }, 512},
  };
  publish_cli("1.0.0", {});
  // The order matters: the second step takes its delta from 1.0.1, which the first step publishes,
  // and its change must come after that publish.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version);
    step.change();
    // Here --delta-from is given a version and not a path; the earlier release lies in the output
    // directory itself.
    publish_cli(step.version, {"--delta-from", step.from});
    const std::string url = fmt::format("deltas/duskmere-{}-to-{}.dmdelta", step.from, step.version);
    const Manifest manifest = read_manifest(out);
    EXPECT_EQ(manifest.deltas, std::vector<DeltaInfo>{listed(out, step.from, url)});
    EXPECT_LE(fs::file_size(out / url), step.max_bytes);

    // Each step has folders of its own, so files unpacked for one version cannot stand in for
    // files missing from the next.
    const fs::path by_package = tmp_ / fmt::format("by-package-{}", step.version);
    const fs::path by_delta = tmp_ / fmt::format("by-delta-{}", step.version);
    const fs::path old_package = out / tools::default_package_url(step.from);
    unpack(old_package, by_package);
    unpack(out / tools::default_package_url(step.version), by_package);
    unpack(old_package, by_delta);
    apply(out / url, by_delta);
    EXPECT_TRUE(SameTree(snapshot_tree(by_package), snapshot_tree(by_delta)));
  }
}

// A delta as large as the package saves nothing: it is left out and its file removed.
TEST_F(PublishDelta, DeltaNoSmallerThanThePackageIsLeftOut) {
  const fs::path a = tmp_ / "small-a", b = tmp_ / "small-b";
  // The seeds run from 100 to 139 in one tree and from 200 to 239 in the other, so files of the
  // same name share no content. The delta would have to carry all 40 files of 2,000 random bytes,
  // 80,000 in total, just as the package does.
  for (unsigned i = 0; i < 40; ++i) {
    write_file(a / fmt::format("f{}", i), random_bytes(2000, 100 + i));
    write_file(b / fmt::format("f{}", i), random_bytes(2000, 200 + i));
  }
  tools::ReleaseSpec first = spec("1.0.0");
  first.client_dir = a;
  ASSERT_TRUE(publish(first));
  tools::ReleaseSpec next = spec("1.0.1");
  next.client_dir = b;
  next.delta_from = {release_dir("1.0.0")};
  Result<tools::Release> r = publish(next);
  ASSERT_TRUE(r) << why(r);
  // A delta that is left out is still reported, with the reason in left_out and with the url it
  // would have had. That url is used below to check that its file is gone.
  ASSERT_EQ(r->deltas.size(), 1u);
  EXPECT_TRUE(Contains(r->deltas[0].left_out, "is not smaller than the package"));
  EXPECT_TRUE(read_manifest(release_dir("1.0.1")).deltas.empty());
  EXPECT_FALSE(fs::exists(release_dir("1.0.1") / r->deltas[0].url));
}

// The earlier tree read from its list and store gives the very delta its unpacked package gives;
// a base file the store does not hold as listed fails the delta, and a release without a list is
// unpacked as before. Nothing is left in the temporary directory.
TEST_F(PublishDelta, TheDeltaFromTheStoreIsTheDeltaFromThePackage) {
  ASSERT_TRUE(publish(spec("1.0.0")));
  const fs::path old_dir = release_dir("1.0.0");
  const Result<FileList> list = read_file_list(old_dir / "lists/1.0.0.files.json.zst");
  ASSERT_TRUE(list) << why(list);
  // The music file is the one that matters here: it differs between the versions, so its delta is
  // a patch and needs the old content as a base. An unchanged file would never be read from the
  // store.
  const auto music = std::find_if(list->entries.begin(), list->entries.end(),
                                  [](const FileListEntry& e) { return e.path.ends_with("music.pak"); });
  ASSERT_NE(music, list->entries.end());
  ASSERT_GE(music->chunks.size(), 2u);  // the patch's base is rebuilt from chunks
  // The second chunk is chosen, so the damage lies beyond the start of the file and is met only
  // after the first chunk.
  const fs::path chunk = old_dir / stored_file_url("files", music->chunks[1].sha256);

  const fs::path scratch = tmp_ / "scratch";
  fs::create_directories(scratch);
  ScopedEnv env;
  // publish_release runs in this process, so it sees the changed TMPDIR. The folder is empty at
  // the start, and whatever a publish leaves behind can be found there.
  env.set("TMPDIR", scratch.string());
  struct Case {
    const char* name;
    // Works on a copy of the release. The path of the chunk belongs to the original, so the rows
    // turn it into a relative one and join it to the copy: old_dir/files/x becomes files/x, then
    // from/files/x.
    std::function<void(const fs::path& dir)> change;
    std::string error;  // empty: the delta is published
  };
  const Case cases[] = {
      {"from the store", [](const fs::path&) {}, ""},
      {"without a list", [](const fs::path& dir) { fs::remove_all(dir / "lists"); }, ""},
      {"a chunk of a base damaged",
       [&](const fs::path& dir) { write_file(dir / chunk.lexically_relative(old_dir), "not a zstd frame"); },
       "Cannot rebuild Duskmere.app/Contents/Resources/music.pak of the earlier release from "},
      {"a chunk of a base missing", [&](const fs::path& dir) { fs::remove(dir / chunk.lexically_relative(old_dir)); },
       "Cannot rebuild Duskmere.app/Contents/Resources/music.pak of the earlier release from "},
  };
  // Filled by the first row, the one that reads the store. The row without a list, which unpacks
  // the package, must then give the same bytes, so the first row has to stay first.
  std::string first_delta;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = tmp_ / "from", out = tmp_ / "out";
    fs::remove_all(from);
    fs::remove_all(out);
    fs::copy(old_dir, from, fs::copy_options::recursive);
    c.change(from);
    tools::ReleaseSpec next = spec("1.0.1");
    next.out_dir = out;
    next.delta_from = {from};
    const Result<tools::Release> r = publish(next);
    // Checked before the error rows leave the loop, so that a publish that fails halfway has to
    // clear its temporary files too.
    EXPECT_TRUE(fs::is_empty(scratch));
    if (!c.error.empty()) {
      // why gives an empty text for a success, so a publish that wrongly went through fails here
      // as well.
      EXPECT_TRUE(Contains(why(r), c.error)) << why(r);
      continue;
    }
    ASSERT_TRUE(r) << why(r);
    ASSERT_EQ(r->deltas.size(), 1u);
    ASSERT_EQ(r->deltas[0].left_out, "");
    const std::string delta = read_file(out / r->deltas[0].url);
    if (first_delta.empty()) first_delta = delta;
    EXPECT_EQ(delta, first_delta);
    // The base comes from the original release, not from the changed copy, so the trees are
    // compared on the same footing in each row that publishes.
    unpack(old_dir / tools::default_package_url("1.0.0"), tmp_ / "by-delta");
    apply(out / r->deltas[0].url, tmp_ / "by-delta");
    unpack(old_dir / tools::default_package_url("1.0.0"), tmp_ / "by-package");
    unpack(r->package_path, tmp_ / "by-package");
    EXPECT_TRUE(SameTree(snapshot_tree(tmp_ / "by-package"), snapshot_tree(tmp_ / "by-delta")));
    fs::remove_all(tmp_ / "by-delta");
    fs::remove_all(tmp_ / "by-package");
  }
}

}  // namespace
}  // namespace dm::test
