// Delta updates through the built updater against the local update host: the delta is used when it
// fits the installation, and any doubt falls back to the full package with the same end state.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "delta_builder.hpp"
#include "install/layout.hpp"
#include "support/e2e_env.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// Every version shares data.bin, so a delta between two of them is a small part of the package.
constexpr std::size_t kShared = 1024 * 1024;

// Runs with --no-launch leave the state at Pending, as the tests below check. Writing success by
// hand stands in for a client start, so the next update takes this installation as the last good
// one and backs it up.
void mark_started(const UpdaterEnv& env) { write_file(env.install_dir() / kStateFileName, R"({"status": "success"})"); }

// An ASSERT in a void helper returns from the helper alone: after a failed install the state is
// not marked as started, but the calling test still runs on.
void install(UpdaterEnv& env, const BuiltRelease& release) {
  env.serve(env.stage(release));
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  mark_started(env);
}

// Publishes `to` with a delta from `from`, its files stored whole: the delta is then the only
// way short of the package.
void publish_with_delta(UpdaterEnv& env, const BuiltRelease& from, const BuiltRelease& to) {
  // Comes before stage, since it governs how the files of the release staged next are stored. The
  // delta is then entered into the manifest before serve publishes it.
  env.store_whole_files();
  Manifest manifest = env.stage(to);
  env.add_delta(manifest, from, to);
  env.serve(manifest);
}

// Gives the path as the host records it in a request, for example
// "/deltas/1.0.0-to-1.0.1.dmdelta". To find the file under host_root, callers drop the slash with
// substr(1): joining an absolute path with operator/ would discard host_root.
std::string delta_path(const BuiltRelease& from, const BuiltRelease& to) {
  return "/deltas/" + from.version + "-to-" + to.version + ".dmdelta";
}
std::string package_path(const BuiltRelease& release) { return "/" + tools::default_package_url(release.version); }

TEST(E2eDelta, DownloadsOnlyTheDeltaAndEndsInThePackagesTree) {
  UpdaterEnv env;
  const BuiltRelease& from = built_release("1.0.0", kShared);
  const BuiltRelease& to = built_release("1.0.1", kShared);
  install(env, from);
  // Taken after the install is marked as started and before anything new is published. It serves
  // twice: as the starting point for the expected tree and as what the backup must equal.
  const TreeSnapshot before = env.installation();
  publish_with_delta(env, from, to);

  // Asked before the update, while the installation is still on 1.0.0, so the size announced must
  // be that of the delta file and not of the package.
  RunResult check = env.run({"--quiet", "--json", "check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  const std::uint64_t delta_size = fs::file_size(env.host_root() / delta_path(from, to).substr(1));
  EXPECT_TRUE(Contains(check.out, "\"download_bytes\": " + std::to_string(delta_size)));

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Sizes are printed with one decimal, so 0.0 MiB means the delta is under about 0.05 MiB, while
  // the shared 1 MiB of data.bin accounts for the 1.0 MiB package.
  EXPECT_TRUE(Contains(r.out, "INFO Delta update 1.0.0 -> 1.0.1: 0.0 MiB instead of 1.0 MiB"));
  EXPECT_EQ(r.out.find("not usable"), std::string::npos) << r.out;
  EXPECT_EQ(env.requests_for(delta_path(from, to)).size(), 1u);
  EXPECT_TRUE(env.requests_for(package_path(to)).empty()) << "the full package must not be fetched";
  EXPECT_TRUE(SameTree(updated_from(before, from, to), env.unpacked()));
  EXPECT_TRUE(SameTree(before, env.backup()));
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
  EXPECT_FALSE(fs::exists(env.install_dir() / kStagingDirName));
}

// A release of thousands of files: the client tree of `tree_of` and 2,000 small asset files shared
// by every version, published as `version` (the same `tree_of` gives identical trees).
BuiltRelease many_files_release(const fs::path& dir, std::string_view version, std::string_view tree_of) {
  // Named after version, not tree_of: two releases built in the same directory from the same
  // tree_of would otherwise write into one tree.
  const fs::path tree = dir / ("client-" + std::string(version));
  write_client_tree(tree, tree_of);
  // The seed 100 * d + i runs from 0 to 1999 without repeats, for example 307 for pack03/asset007.
  // A file therefore gets the same bytes in both releases, while different files get different
  // seeds.
  for (int d = 0; d < 20; ++d)
    for (int i = 0; i < 100; ++i)
      write_file(tree / fmt::format("Duskmere.app/Contents/Resources/data/pack{:02}/asset{:03}.dat", d, i),
                 random_bytes(200, static_cast<unsigned>(100 * d + i)));
  BuiltRelease release{std::string(version), dir / (std::string(version) + ".tar.zst"), {}, tree};
  Result<tools::FileDigest> digest = tools::build_package(tree, release.package);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. On failure the release goes back with an empty digest and the test is already marked
  // as failed.
  EXPECT_TRUE(digest) << (digest ? "" : digest.error().joined());
  if (digest) release.digest = *digest;
  return release;
}

// A delta carries what differs, whatever the size of the tree: nothing between identical trees, a
// few entries when a few files change; the updater applies it and ends in the package's tree.
TEST(E2eDelta, ADeltaOfNearlyIdenticalTreesOfThousandsOfFilesCarriesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    bool identical;
    std::uint64_t max_bytes;
  };
  // Both limits are tiny beside 2,000 files of 200 bytes, 400,000 bytes in all. 64 bytes leave no
  // room for even one byte per file, and 2048 leave about one, so a delta that listed unchanged
  // files would exceed them.
  for (const Case& c : {Case{"identical trees", true, 64}, Case{"a few files changed", false, 2048}}) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the releases because their packages and trees lie inside this directory
    // and are read until the end of the iteration.
    TempDir trees;
    const BuiltRelease from = many_files_release(trees.path(), "1.0.0", "1.0.0");
    // In the identical case the release is called 1.0.1 but is built from the 1.0.0 client tree,
    // so the version number is all that moves.
    const BuiltRelease to = many_files_release(trees.path(), "1.0.1", c.identical ? "1.0.0" : "1.0.1");
    UpdaterEnv env;
    install(env, from);
    const TreeSnapshot before = env.installation();
    publish_with_delta(env, from, to);
    const fs::path delta = env.host_root() / delta_path(from, to).substr(1);
    EXPECT_LE(fs::file_size(delta), c.max_bytes);

    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "INFO Delta update 1.0.0 -> 1.0.1")) << r.out;
    EXPECT_EQ(r.out.find("not usable"), std::string::npos) << r.out;
    EXPECT_TRUE(env.requests_for(package_path(to)).empty()) << "the full package must not be fetched";
    EXPECT_TRUE(SameTree(updated_from(before, from, to), env.unpacked()));
    // With identical trees the comparison above would also hold if nothing had been applied; the
    // version in the local manifest copy shows that the update was carried through.
    EXPECT_TRUE(Contains(read_file(env.install_dir() / kManifestFileName), "\"version\": \"1.0.1\""));
  }
}

// A base the player changed comes back from the content store on its own, and the delta goes on:
// neither the package nor any other stored file is fetched.
TEST(E2eDelta, ABaseThePlayerChangedIsFetchedFromTheStoreAndTheDeltaGoesOn) {
  UpdaterEnv env;
  const BuiltRelease& from = built_release("1.0.0", kShared);
  const BuiltRelease& to = built_release("1.0.1", kShared);
  install(env, from);
  // Must precede the damage below: the backup is later compared with the release as installed, not
  // with the damaged file.
  const TreeSnapshot before = env.installation();
  const fs::path data = "Duskmere.app/Contents/Resources/data.bin";
  write_file(env.install_dir() / data, "damaged");
  publish_with_delta(env, from, to);
  // Marks where this run's requests begin, so the loop further down leaves out what the first
  // install fetched.
  const std::size_t earlier = env.host().requests().size();

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO 1 files the delta builds on differ from the installed release; fetching them"));
  EXPECT_EQ(r.out.find("not usable"), std::string::npos) << r.out;
  // Its store objects as the installed release lists them (its chunks), each once.
  const Result<FileList> list = read_file_list(env.host_root() / "lists/1.0.0.files.json.zst");
  ASSERT_TRUE(list) << list.error().joined();
  const auto listed = std::find_if(list->entries.begin(), list->entries.end(),
                                   [&](const FileListEntry& e) { return e.path == data.string(); });
  ASSERT_NE(listed, list->entries.end());
  // A multiset keeps repeats, so a piece fetched twice makes the two sides differ; in a plain set
  // the second request would vanish.
  std::multiset<std::string> pieces;
  for (const FileChunk& c : stored_pieces(*listed)) pieces.insert("/" + stored_file_url("files", c.sha256));
  std::multiset<std::string> stored;
  const auto requests = env.host().requests();
  for (std::size_t i = earlier; i < requests.size(); ++i) {
    if (requests[i].path.starts_with("/files/")) stored.insert(requests[i].path);
  }
  EXPECT_EQ(stored, pieces);
  EXPECT_TRUE(env.requests_for(package_path(to)).empty()) << "the full package must not be fetched";
  EXPECT_TRUE(SameTree(updated_from(before, from, to), env.unpacked()));
  EXPECT_TRUE(SameTree(before, env.backup())) << "the backup holds the installed release as it was published";
  EXPECT_FALSE(fs::exists(env.install_dir() / kRepairMarkerName));
}

// Each row spoils the delta's footing in its own way; the update falls back to the full package in
// the same run and ends exactly where the full package ends.
TEST(E2eDelta, AnyDoubtFallsBackToTheFullPackageWithTheSameEndState) {
  struct Case {
    const char* name;
    const char* reason;  // part of the fallback line
    // The lambdas in the rows capture nothing, which lets them convert to a plain function
    // pointer. delta_file arrives without its leading slash, ready to be joined to host_root.
    void (*spoil)(UpdaterEnv&, const std::string& delta_file);
  };
  const Case cases[] = {
      {"player modified a file the store cannot bring back", "Installed file differs from the delta's base",
       [](UpdaterEnv& env, const std::string&) {
         // Damaging data.bin is not enough, since the updater would fetch it again from the store
         // and go on with the delta. Removing the store's files closes that way and forces the
         // fallback.
         write_file(env.install_dir() / "Duskmere.app/Contents/Resources/data.bin", "damaged");
         fs::remove_all(env.host_root() / "files");
       }},
      {"tampered delta", "Delta verification failed",
       [](UpdaterEnv& env, const std::string& delta_file) {
         // Opening for both reading and writing keeps the content, where writing alone would
         // truncate it. One byte is overwritten at the end, so the size still matches the manifest
         // and the content check has to catch it.
         std::fstream f(env.host_root() / delta_file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-1, std::ios::end);
         f.put('\x7f');
       }},
      {"delta missing on the host", "HTTP request failed",
       [](UpdaterEnv& env, const std::string& delta_file) { fs::remove(env.host_root() / delta_file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterEnv env;
    const BuiltRelease& from = built_release("1.0.0", kShared);
    const BuiltRelease& to = built_release("1.0.1", kShared);
    install(env, from);
    publish_with_delta(env, from, to);
    c.spoil(env, delta_path(from, to).substr(1));
    // Taken after the spoiling, unlike in the test above: where the base cannot be repaired, the
    // backup must hold the installation as it was found, damaged file included.
    const TreeSnapshot before = env.installation();

    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "WARN Delta update not usable, downloading the full package: "));
    EXPECT_TRUE(Contains(r.out, c.reason));
    // getline splits at newlines alone, so a warning printed straight after an unfinished progress
    // line would share its line and show that line's percent sign.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (Contains(line, "WARN")) {
        EXPECT_FALSE(Contains(line, "%")) << "a log line glued to a progress line: " << line;
      }
    }
    EXPECT_EQ(env.requests_for(package_path(to)).size(), 1u);
    EXPECT_TRUE(SameTree(updated_from(before, from, to), env.unpacked()));
    EXPECT_TRUE(SameTree(before, env.backup()));
  }
}

TEST(E2eDelta, ADeltaCutOffIsResumedByTheNextRun) {
  UpdaterEnv env;
  const BuiltRelease& from = built_release("1.0.0", kShared, 64 * 1024);
  const BuiltRelease& to = built_release("1.0.1", kShared, 3 * 1024 * 1024);
  install(env, from);
  const TreeSnapshot before = env.installation();
  publish_with_delta(env, from, to);
  // At 512 KiB a second, 3 MiB of new content takes about six seconds, which leaves time to kill
  // the updater with the delta partly on disk. Setting 0 later lifts the limit.
  env.host().set_bytes_per_second(512 * 1024);
  const fs::path partial = env.install_dir() / kStagingDirName / delta_path(from, to).substr(1);
  {
    BackgroundProcess updater(env.command({"update", "--no-launch"}), env.env(), env.home() / "first-run.log");
    ASSERT_TRUE(wait_until([&] { return size_or_zero(partial) > 0; })) << read_file(env.home() / "first-run.log");
    updater.kill_now();
  }
  const std::uint64_t kept = size_or_zero(partial);
  EXPECT_GT(kept, 0u);
  env.host().set_bytes_per_second(0);

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto requests = env.requests_for(delta_path(from, to));
  // One request from the killed run and one from the next. The second must carry a range, which
  // shows that it continued from the bytes kept in staging.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests.back().range.empty()) << "the second run must resume the delta";
  EXPECT_TRUE(env.requests_for(package_path(to)).empty());
  EXPECT_TRUE(SameTree(updated_from(before, from, to), env.unpacked()));
}

TEST(E2eDelta, AssetBundleIsPatchedWhenItMatchesTheDeltasBase) {
  UpdaterEnv env;
  std::string old_bundle(512 * 1024, '\0');
  // A repeatable pattern, starting 0, 138, 25, that needs no stored test data. The new bundle
  // overwrites five bytes at offset 1000 and keeps the length, so the delta stays very small.
  for (std::size_t i = 0; i < old_bundle.size(); ++i) old_bundle[i] = static_cast<char>((i * 7919) % 251);
  std::string new_bundle = old_bundle;
  new_bundle.replace(1000, 5, "patch");
  Manifest first = env.stage(built_release("1.0.0"));
  env.add_asset(first, old_bundle);
  env.serve(first);
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  mark_started(env);

  Manifest second = env.stage(built_release("1.0.1"));
  env.add_asset(second, new_bundle);
  const TempDir trees;
  // build_delta compares directories, so each bundle is placed alone in a tree under the name it
  // has in the installation.
  write_file(trees.path() / "old" / kAssetBundleName, old_bundle);
  write_file(trees.path() / "new" / kAssetBundleName, new_bundle);
  const fs::path delta = env.host_root() / "deltas" / "assets.dmdelta";
  ASSERT_TRUE(tools::build_delta(trees.path() / "old", trees.path() / "new", delta));
  const auto old_digest = tools::digest_file(trees.path() / "old" / kAssetBundleName);
  const auto delta_digest = tools::digest_file(delta);
  ASSERT_TRUE(old_digest && delta_digest);
  // The delta is tied to the digest of the old bundle, which lets the updater tell whether the
  // installed one is the right base.
  second.asset_deltas = {
      DeltaInfo{old_digest->sha256, "deltas/assets.dmdelta", delta_digest->sha256, delta_digest->size}};
  env.serve(second);

  RunResult check = env.run({"--quiet", "--json", "check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // This manifest offers a delta for the bundle but none for the client, so the expected download
  // is the whole package plus the asset delta.
  const std::uint64_t package_size = fs::file_size(env.host_root() / package_path(built_release("1.0.1")).substr(1));
  EXPECT_TRUE(Contains(check.out, "\"download_bytes\": " + std::to_string(package_size + delta_digest->size)));

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO Delta update of assets.dmpak: 0.0 MiB instead of 0.5 MiB"));
  EXPECT_EQ(env.requests_for("/assets.dmpak").size(), 1u) << "only the first install fetches the bundle whole";
  EXPECT_EQ(read_file(env.install_dir() / kAssetBundleName), new_bundle);
  EXPECT_FALSE(fs::exists(env.install_dir() / kStagingDirName)) << "the used asset delta must not stay behind";
}

// The delta replaced some files and then failed; the full package cannot be had either. The run
// must not end between two releases: the backup is put back and the state says downloading.
TEST(E2eDelta, ADeltaFailingPartWayWithoutThePackageRestoresTheBackup) {
  UpdaterEnv env;
  const BuiltRelease& from = built_release("1.0.0", kShared, 64 * 1024);
  const BuiltRelease& to = built_release("1.0.1", kShared, 64 * 1024);
  install(env, from);
  const TreeSnapshot before = env.installation();
  env.store_whole_files();
  Manifest manifest = env.stage(to);
  env.add_delta(manifest, from, to);
  env.spoil_delta_part_way(manifest);
  env.serve(manifest);
  // Moved aside rather than deleted, because the second half of the test needs it again. Until
  // then the fallback has nothing to download.
  fs::rename(env.host_root() / package_path(to).substr(1), env.home() / "package");

  RunResult failed = env.run({"update", "--no-launch"});
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  EXPECT_TRUE(Contains(failed.out, "WARN Delta update not usable, downloading the full package: "));
  EXPECT_TRUE(Contains(failed.out, "Putting the installation back from the backup"));
  EXPECT_TRUE(SameTree(before, env.installation()));
  // Downloading together with a missing apply marker means the next run starts as an ordinary
  // update, not as the completion of a broken apply.
  EXPECT_EQ(env.state().status, UpdateStatus::Downloading);
  EXPECT_FALSE(fs::exists(env.install_dir() / kApplyMarkerName));

  // The manifest still offers the spoiled delta, so the package has to be back for this run to
  // succeed.
  fs::rename(env.home() / "package", env.host_root() / package_path(to).substr(1));
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(SameTree(updated_from(before, from, to), env.unpacked()));
  EXPECT_TRUE(SameTree(before, env.backup()));
}

TEST(E2eDelta, KilledDuringTheDeltaApplyKeepsTheBackupAndTheNextRunFinishes) {
  const BuiltRelease& from = built_release("1.0.0", kShared, 64 * 1024);
  // The 16 MiB of new content draws out the apply, widening the time in which the kill can land.
  const BuiltRelease& to = built_release("1.0.1", kShared, 16 * 1024 * 1024);
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 10) << "the kill never landed during the apply";
    UpdaterEnv env;
    install(env, from);
    const TreeSnapshot before = env.installation();
    publish_with_delta(env, from, to);
    // False means the kill missed the apply. The attempt is dropped and the next starts from a
    // fresh environment, ten at the most, since a finished update leaves nothing to interrupt.
    if (!kill_update_when_present(env, env.install_dir() / kApplyMarkerName)) continue;

    EXPECT_EQ(env.state().status, UpdateStatus::Applying);
    EXPECT_TRUE(SameTree(before, env.backup()));
    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(SameTree(updated_from(before, from, to), env.unpacked()));
    EXPECT_TRUE(SameTree(before, env.backup())) << "the backup must still be the last good installation";
    EXPECT_EQ(env.state().status, UpdateStatus::Pending);
    // The loop has no end condition of its own: one kill that landed and passed the checks is
    // enough, and this ends the test.
    return;
  }
}

}  // namespace
}  // namespace dm::test
