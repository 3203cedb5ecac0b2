// `verify` and `repair` through the real updater against the local update host: an installation
// damaged in several ways is reported, only its damaged files are fetched from the content store,
// a repair killed part way is finished by the next run, and lists or store files that do not
// verify change nothing.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "manifest/file_list.hpp"
#include "support/e2e_env.hpp"
#include "support/tmpfs.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPadding = 2 * 1024 * 1024;

const std::string kExe = "Duskmere.app/Contents/MacOS/Duskmere";
const std::string kVersionTxt = "Duskmere.app/Contents/Resources/version.txt";
const std::string kLockedTxt = "Duskmere.app/Contents/Resources/locked/version.txt";
const std::string kData = "Duskmere.app/Contents/Resources/data.bin";

// 1.0.0 and then 2.0.0 installed (the backup holds 1.0.0), each published with its file list.
// Stored whole, as publishers before chunks stored them: a repair must still read such a store (the
// chunked store's repairs are the E2eChunkRepair cases).
void install_two_releases(UpdaterEnv& env) {
  env.store_whole_files();
  for (const char* version : {"1.0.0", "2.0.0"}) {
    env.serve(env.stage(built_release(version, kPadding)));
    RunResult r = env.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

// The installed release's list, as the host serves it.
FileList host_list(const UpdaterEnv& env, std::string_view version) {
  Result<FileList> list = read_file_list(env.host_root() / fmt::format("lists/{}.files.json.zst", version));
  EXPECT_TRUE(list) << list.error().joined();
  return list ? *list : FileList{};
}

const FileListEntry& entry(const FileList& list, std::string_view path) {
  for (const FileListEntry& e : list.entries) {
    if (e.path == path) return e;
  }
  ADD_FAILURE() << path << " is not listed";
  static const FileListEntry none;
  return none;
}

std::string store_path(const FileListEntry& e) { return "/" + stored_file_url("files", e.sha256); }

// Changes data.bin (same size), deletes only-2.0.0.txt, opens the executable for the group and
// others, and puts a link where the read-only directory's version.txt was.
void damage(const UpdaterEnv& env) {
  const fs::path dir = env.install_dir();
  {
    std::fstream f(dir / kData, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x01');
    f.put('\x02');
  }
  fs::remove(dir / "only-2.0.0.txt");
  ::chmod((dir / kExe).c_str(), 0777);
  const fs::path locked = (dir / kLockedTxt).parent_path();
  ::chmod(locked.c_str(), 0755);
  fs::remove(dir / kLockedTxt);
  fs::create_symlink("../version.txt", dir / kLockedTxt);
  ::chmod(locked.c_str(), 0555);
}

std::vector<std::string> paths_after(UpdaterEnv& env, std::size_t first) {
  std::vector<std::string> paths;
  const auto requests = env.host().requests();
  for (std::size_t i = first; i < requests.size(); ++i) paths.push_back(requests[i].path);
  return paths;
}

class E2eRepair : public ::testing::Test {
 protected:
  void SetUp() override { install_two_releases(env_); }
  std::size_t requests_so_far() { return env_.host().requests().size(); }

  // Damages the installation and kills the repair (SIGKILL) while it fetches data.bin's store file:
  // the tree is still damaged, with the repair's marker.
  void cut_repair() {
    damage(env_);
    const fs::path partial =
        env_.install_dir() / kStagingDirName / "store" / digest_hex(entry(host_list(env_, "2.0.0"), kData).sha256);
    env_.host().set_bytes_per_second(256 * 1024);
    ASSERT_TRUE(kill_when(env_, {"repair"}, [&] { return size_or_zero(partial) > 0; }));
    env_.host().set_bytes_per_second(0);
    ASSERT_TRUE(entry_present(env_.install_dir() / kRepairMarkerName));
  }

  UpdaterEnv env_;
};

TEST_F(E2eRepair, UpdateKeepsTheReleasesListBesideItsManifest) {
  EXPECT_EQ(read_file(env_.install_dir() / kFileListCopyName),
            read_file(env_.host_root() / "lists/2.0.0.files.json.zst"));
  RunResult r = env_.run({"--json", "-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const nlohmann::json out = json_alone(r);
  EXPECT_EQ(out["version"], "2.0.0");
  EXPECT_EQ(out["intact"], true);
  EXPECT_EQ(out["checked"], host_list(env_, "2.0.0").entries.size());
  EXPECT_EQ(out["missing"], nlohmann::json::array());
  // The update removed what only the earlier release had: nothing is left unlisted.
  EXPECT_EQ(out["unlisted"], nlohmann::json::array());
  // The backup keeps the list of the release it holds.
  EXPECT_EQ(read_file(env_.install_dir() / kBackupDirName / kFileListCopyName),
            read_file(env_.host_root() / "lists/1.0.0.files.json.zst"));

  r = env_.run({"verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Installation of 2.0.0 is intact (" +
                                  std::to_string(host_list(env_, "2.0.0").entries.size()) + " files checked)"));
  // Checking the files is not a start of the client: it never counts towards a rollback.
  EXPECT_EQ(env_.state().status, UpdateStatus::Pending);
  EXPECT_EQ(env_.state().startup_attempts, 0u);
}

TEST_F(E2eRepair, ReportsTheDamageAndRepairsOnlyWhatIsDamaged) {
  const fs::path saves = env_.install_dir() / "saves";
  write_file(saves / "slot1.sav", "the player's own");
  const TreeSnapshot backup = env_.backup();
  damage(env_);

  RunResult r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "missing: only-2.0.0.txt\n"));
  EXPECT_TRUE(Contains(r.out, "changed: " + kData + "\n"));
  EXPECT_TRUE(Contains(r.out, "wrong type: " + kLockedTxt + " (expected file)\n"));
  EXPECT_TRUE(Contains(r.out, "wrong mode: " + kExe + " (0777, expected 0555)\n"));
  EXPECT_TRUE(Contains(r.out, "not in the release: saves\n"));
  EXPECT_TRUE(Contains(r.out, "Installation of 2.0.0 is damaged: 4 of "));
  EXPECT_TRUE(Contains(r.out, "entries need repair (run `repair`)\n"));

  r = env_.run({"--json", "-q", "verify"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const nlohmann::json out = json_alone(r);
  EXPECT_EQ(out["intact"], false);
  EXPECT_EQ(out["missing"], nlohmann::json::array({"only-2.0.0.txt"}));
  EXPECT_EQ(out["changed"], nlohmann::json::array({kData}));
  EXPECT_EQ(out["wrong_type"], nlohmann::json::array({kLockedTxt}));
  EXPECT_EQ(out["wrong_mode"],
            nlohmann::json::parse(R"([{"expected": "0555", "mode": "0777", "path": ")" + kExe + R"("}])"));
  EXPECT_EQ(out["unlisted"], nlohmann::json::array({"saves"}));

  const std::size_t before = requests_so_far();
  r = env_.run({"--json", "-q", "repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const nlohmann::json repaired = json_alone(r);
  EXPECT_EQ(repaired["intact"], true);
  EXPECT_EQ(repaired["repaired"], nlohmann::json::array({kExe, kData, kLockedTxt, "only-2.0.0.txt"}));
  // Only data.bin's content: "2.0.0", which the two damaged small files hold, is copied from the
  // intact version.txt holding it too.
  const FileList list = host_list(env_, "2.0.0");
  ASSERT_EQ(entry(list, kLockedTxt).sha256, entry(list, kVersionTxt).sha256);
  const std::vector<std::string> requested = paths_after(env_, before);
  const std::multiset<std::string> fetched(requested.begin(), requested.end());
  EXPECT_EQ(fetched, (std::multiset<std::string>{store_path(entry(list, kData))}));

  r = env_.run({"verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(SameTree(updated_from(backup, built_release("1.0.0", kPadding), built_release("2.0.0", kPadding)),
                       snapshot_tree(env_.install_dir(), {kManifestFileName, kFileListCopyName, "saves"})));
  EXPECT_EQ(read_file(saves / "slot1.sav"), "the player's own");
  EXPECT_TRUE(SameTree(backup, env_.backup()));
  EXPECT_FALSE(entry_present(env_.install_dir() / kRepairMarkerName));
  EXPECT_FALSE(entry_present(env_.install_dir() / kStagingDirName));
}

// Directories come back with their modes, and whatever stands where a file belongs goes first.
TEST_F(E2eRepair, RebuildsMissingDirectoriesAndReplacesEntriesOfTheWrongType) {
  const fs::path dir = env_.install_dir();
  const fs::path locked = (dir / kLockedTxt).parent_path();
  ASSERT_TRUE(remove_tree(locked));
  fs::remove(dir / "only-2.0.0.txt");
  fs::create_directories(dir / "only-2.0.0.txt/inside");
  fs::remove(dir / kVersionTxt);
  ASSERT_EQ(::mkfifo((dir / kVersionTxt).c_str(), 0644), 0);

  RunResult r = env_.run({"-q", "repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Repaired " + kLockedTxt));
  struct stat st {};
  ASSERT_EQ(::stat(locked.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  EXPECT_EQ(read_file(dir / "only-2.0.0.txt"), "2.0.0");
  EXPECT_EQ(read_file(dir / kVersionTxt), "2.0.0");
  EXPECT_EQ(env_.run({"-q", "verify"}).exit_code, 0);
}

TEST_F(E2eRepair, AnIntactInstallationNeedsNoRepair) {
  const std::size_t before = requests_so_far();
  RunResult r = env_.run({"repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Installation of 2.0.0 is intact: nothing to repair"));
  EXPECT_TRUE(paths_after(env_, before).empty());
}

TEST_F(E2eRepair, RepairKilledPartWayIsFinishedByTheNextRun) {
  const TreeSnapshot backup = env_.backup();
  ASSERT_NO_FATAL_FAILURE(cut_repair());
  const FileList list = host_list(env_, "2.0.0");
  const FileListEntry& data = entry(list, kData);
  EXPECT_TRUE(SameTree(backup, env_.backup()));

  RunResult r = env_.run({"repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Repaired " + kData));
  EXPECT_TRUE(Contains(r.out, "Repairing: "));
  EXPECT_FALSE(entry_present(env_.install_dir() / kRepairMarkerName));
  EXPECT_EQ(env_.run({"verify"}).exit_code, 0);
  // The second run resumed the store file where the first stopped.
  const auto requests = env_.requests_for(store_path(data));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range.rfind("bytes=", 0), 0u);
}

TEST_F(E2eRepair, AnUpdateFinishesARepairCutShortAndKeepsTheBackup) {
  const TreeSnapshot backup = env_.backup();
  damage(env_);
  write_file(env_.install_dir() / kRepairMarkerName, "");
  // The damaged tree is not a good installation: the backup stays.
  RunResult r = env_.run({"cleanup", "--all"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "Keeping the backup"));
  EXPECT_TRUE(SameTree(backup, env_.backup()));

  r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "did not finish; installing it again"));
  EXPECT_TRUE(SameTree(backup, env_.backup()));
  EXPECT_FALSE(entry_present(env_.install_dir() / kRepairMarkerName));
  EXPECT_EQ(env_.state().old_version, "1.0.0") << "the release the kept backup holds";
  r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The delta's base data.bin is among the damaged files: the update fetches it from the store, but
// the executable's mode and the link where a file belongs are damage it did not look at, so the
// tree is still no good installation and the backup of 1.0.0 stays.
TEST_F(E2eRepair, ADeltaUpdateAfterARepairCutShortKeepsTheBackup) {
  const TreeSnapshot backup = env_.backup();
  ASSERT_NO_FATAL_FAILURE(cut_repair());
  Manifest manifest = env_.stage(built_release("3.0.0", kPadding));
  env_.add_delta(manifest, built_release("2.0.0", kPadding), built_release("3.0.0", kPadding));
  env_.serve(manifest);

  RunResult r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "the delta builds on differ from the installed release; fetching them from the store"));
  EXPECT_TRUE(Contains(r.out, "Previous apply did not finish; keeping the existing backup"));
  EXPECT_EQ(r.out.find("Delta update not usable"), std::string::npos) << r.out;
  EXPECT_TRUE(SameTree(backup, env_.backup()));
  EXPECT_EQ(env_.state().old_version, "1.0.0") << "the release the kept backup holds";
  EXPECT_EQ(env_.installed_version(), "3.0.0");
  EXPECT_FALSE(entry_present(env_.install_dir() / kRepairMarkerName));
  r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// While an update holds the lock (stalled in tar, once it unpacked), verify says so and touches
// nothing: with the list copy gone it would fetch the list into .staging, where the update works.
// Once that update is killed, verify says it did not finish; `update` finishes it.
TEST_F(E2eRepair, VerifyDuringAnUpdateOrAfterOneCutShortSaysSoAndTouchesNothing) {
  env_.serve(env_.stage(built_release("3.0.0", kPadding)));
  ASSERT_TRUE(remove_tree(env_.install_dir() / kFileListCopyName));
  const fs::path staging = env_.install_dir() / kStagingDirName;
  const std::size_t list_requests = env_.requests_for("/lists/2.0.0.files.json.zst").size();
  {
    StalledApply update(env_, true);
    ASSERT_TRUE(update.stalled());
    const TreeSnapshot staged = snapshot_tree(staging);
    RunResult r = env_.run({"-q", "verify"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, fmt::format("An update is in progress: another dm-updater is working on {}; run `verify` again "
                                 "once it has finished\n",
                                 env_.install_dir().string()));
    r = env_.run({"--json", "-q", "verify"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const nlohmann::json out = json_alone(r);
    EXPECT_EQ(out["intact"], false);
    EXPECT_EQ(out["update"], "in_progress");
    EXPECT_TRUE(SameTree(staged, snapshot_tree(staging)));
    EXPECT_EQ(env_.requests_for("/lists/2.0.0.files.json.zst").size(), list_requests);
  }
  ASSERT_EQ(env_.state().status, UpdateStatus::Applying);

  RunResult r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "The update to 3.0.0 did not finish: run `update` to finish it, then `verify`\n");
  r = env_.run({"--json", "-q", "verify"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const nlohmann::json out = json_alone(r);
  EXPECT_EQ(out["update"], "unfinished");
  EXPECT_EQ(out["unfinished"], "apply");
  EXPECT_EQ(out["intact"], false);

  ASSERT_EQ(env_.run({"update", "--no-launch"}).exit_code, 0);
  r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Installation of 3.0.0 is intact"));
}

TEST_F(E2eRepair, AStoredFileWithWrongBytesChangesNothing) {
  damage(env_);
  const FileList list = host_list(env_, "2.0.0");
  const FileListEntry& data = entry(list, kData);
  const fs::path stored = env_.host_root() / stored_file_url("files", data.sha256);
  {
    std::fstream f(stored, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(data.stored_size / 2));
    f.put('\x5a');
    f.put('\xa5');
  }
  const TreeSnapshot damaged = env_.installation();
  RunResult r = env_.run({"repair"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Error: Stored file for " + kData + " does not hold its content"));
  EXPECT_EQ(r.out.find("Repaired"), std::string::npos) << r.out;
  EXPECT_TRUE(SameTree(damaged, env_.installation()));
}

TEST_F(E2eRepair, AMissingListCopyIsFetchedAndCheckedAndKeptByRepair) {
  fs::remove(env_.install_dir() / kFileListCopyName);
  const std::size_t before = requests_so_far();
  RunResult r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(paths_after(env_, before), std::vector<std::string>{"/lists/2.0.0.files.json.zst"});
  EXPECT_FALSE(entry_present(env_.install_dir() / kFileListCopyName)) << "verify changes nothing";

  r = env_.run({"repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(env_.install_dir() / kFileListCopyName),
            read_file(env_.host_root() / "lists/2.0.0.files.json.zst"));
}

TEST_F(E2eRepair, AListCopyOfAnotherReleaseIsFetchedAgain) {
  // What a run cut short between the list copy and the manifest copy leaves.
  fs::copy_file(env_.host_root() / "lists/1.0.0.files.json.zst", env_.install_dir() / kFileListCopyName,
                fs::copy_options::overwrite_existing);
  const std::size_t before = requests_so_far();
  RunResult r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(paths_after(env_, before), std::vector<std::string>{"/lists/2.0.0.files.json.zst"});
}

TEST_F(E2eRepair, AHostedListThatDoesNotVerifyIsRefused) {
  fs::remove(env_.install_dir() / kFileListCopyName);
  write_file(env_.host_root() / "lists/2.0.0.files.json.zst", "not the list");
  const TreeSnapshot before = env_.installation();
  for (const char* command : {"verify", "repair"}) {
    RunResult r = env_.run({"-q", command});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "Error: Cannot fetch the file list of 2.0.0"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(SameTree(before, env_.installation()));
}

// A list naming a link no package or delta may make (into .backup, onto the installation itself),
// as the local manifest copy and the host both serve it: repair refuses the list and builds nothing.
TEST_F(E2eRepair, AListLinkingIntoTheBackupOrOntoTheInstallationIsRefused) {
  struct Case {
    std::string path;
    std::string target;
    std::string why;
  };
  const Case cases[] = {
      {"Duskmere.app/evil", "../.backup", "leads to .backup"},
      {"Duskmere.app/Contents/evil", "../..", "leads to the install directory itself"},
      {"evil", (env_.install_dir() / kBackupDirName / "Duskmere.app").string(), "leads to .backup/Duskmere.app"},
  };
  const FileList released = host_list(env_, "2.0.0");
  const fs::path local_manifest = env_.install_dir() / kManifestFileName;
  const Manifest local = parse_manifest(read_file(local_manifest)).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileList list = released;
    list.entries.push_back({c.path, FileListEntry::Kind::Symlink, 0, 0, "", 0, c.target});
    std::sort(list.entries.begin(), list.entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    const std::string encoded = encode_file_list(list).value();
    write_file(env_.host_root() / local.file_list->url, encoded);
    write_file(env_.install_dir() / kFileListCopyName, encoded);
    Manifest naming = local;
    naming.file_list->sha256 = sha256_hex(encoded);
    naming.file_list->size_bytes = encoded.size();
    write_file(local_manifest, write_manifest(naming));
    const TreeSnapshot installation = env_.installation(), backup = env_.backup();

    RunResult r = env_.run({"repair"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err,
                         "Error: Cannot fetch the file list of 2.0.0\n\nCaused by:\n    0: File list contains a "
                         "reserved name: " +
                             c.path + "\n    1: symbolic link " + c.path + " -> " + c.target + " " + c.why + "\n"));
    EXPECT_FALSE(fs::is_symlink(env_.install_dir() / c.path));
    EXPECT_TRUE(SameTree(installation, env_.installation()));
    EXPECT_TRUE(SameTree(backup, env_.backup()));
  }
}

const std::string kFramework = "Duskmere.app/Contents/Frameworks/Engine.framework";
const std::string kCurrent = kFramework + "/Versions/Current";

// 2.0.0 with links: a framework's Versions/Current -> A, and saves leading out of the tree.
BuiltRelease release_with_links(const fs::path& dir) {
  const fs::path tree = dir / "client-links";
  write_client_tree(tree, "2.0.0");
  write_file(tree / kFramework / "Versions/A/Engine", "engine");
  write_file(tree / kFramework / "Versions/A/Resources/info.txt", "info");
  fs::create_symlink("A", tree / kCurrent);
  fs::create_symlink("Versions/Current/Engine", tree / kFramework / "Engine");
  fs::create_symlink("../Duskmere Saves", tree / "saves");
  return package_tree(tree, "2.0.0", dir / "links.tar.zst");
}

// What the player or a copying tool put where the release lists a link or a file, and what a
// repair must leave there (the entries refused, the files they hold) or replace.
struct WrongTypeCase {
  std::string name;
  std::function<void(const fs::path& install)> damage;
  std::vector<std::string> refused = {};
  std::vector<std::string> held = {};  // what the refused entries hold, sorted
};

void replace_with_directory(const fs::path& entry) {
  fs::remove(entry);
  fs::create_directories(entry);
}

void copy_what_current_leads_to(const fs::path& install) {
  replace_with_directory(install / kCurrent);
  ASSERT_TRUE(copy_dir_recursive(install / kFramework / "Versions/A", install / kCurrent, {}));
}

class E2eRepairWrongType : public ::testing::TestWithParam<WrongTypeCase> {
 protected:
  void SetUp() override {
    env_.serve(env_.stage(built_release("1.0.0")));
    ASSERT_EQ(env_.run({"update", "--no-launch"}).exit_code, 0);
    env_.serve(env_.stage(release_with_links(env_.home())));
    RunResult r = env_.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  UpdaterEnv env_;
};

TEST_P(E2eRepairWrongType, ReplacesOnlyWhatHoldsNothingOfThePlayers) {
  const WrongTypeCase& c = GetParam();
  const fs::path dir = env_.install_dir();
  c.damage(dir);
  fs::remove(dir / "only-1.0.0.txt");  // gone with the update already; not listed
  fs::remove(dir / kVersionTxt);       // damage the repair mends either way
  std::map<std::string, std::string> kept;
  for (const std::string& path : c.held) kept[path] = read_file(dir / path);

  RunResult verify = env_.run({"-q", "verify"});
  EXPECT_EQ(verify.exit_code, 1) << verify.out << verify.err;
  for (const std::string& path : c.held) EXPECT_TRUE(Contains(verify.out, "not in the release: " + path + "\n"));
  for (const std::string& path : c.refused) EXPECT_TRUE(Contains(verify.out, "left by repair: " + path + " holds "));
  const nlohmann::json checked = json_alone(env_.run({"--json", "-q", "verify"}));
  EXPECT_EQ(checked["left_by_repair"].size(), c.refused.size()) << checked.dump();

  RunResult r = env_.run({"-q", "repair"});
  EXPECT_TRUE(Contains(r.out, "Repaired " + kVersionTxt + "\n"));
  EXPECT_EQ(read_file(dir / kVersionTxt), "2.0.0");
  if (c.refused.empty()) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(env_.run({"-q", "verify"}).exit_code, 0);
    EXPECT_EQ(fs::read_symlink(dir / kCurrent), "A");
    EXPECT_EQ(fs::read_symlink(dir / "saves"), "../Duskmere Saves");
    return;
  }
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, fmt::format("Not repaired: {} (a directory holding files the release did not install",
                                          fmt::join(c.refused, ", "))));
  for (const std::string& path : c.held) EXPECT_TRUE(Contains(r.err, path));
  for (const auto& [path, content] : kept) EXPECT_EQ(read_file(dir / path), content) << path;
  // Everything else is whole: the repair has done all it will, and says so again.
  EXPECT_FALSE(entry_present(dir / kRepairMarkerName));
  verify = env_.run({"-q", "verify"});
  EXPECT_TRUE(Contains(verify.out, fmt::format("is damaged: {} of ", c.refused.size())));
  const nlohmann::json refused = json_alone(env_.run({"--json", "-q", "repair"}));
  EXPECT_EQ(refused["intact"], false);
  EXPECT_EQ(refused["refused"][0]["path"], c.refused.front());
  EXPECT_EQ(refused["refused"][0]["holds"].size(), c.held.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eRepairWrongType,
                         ::testing::Values(WrongTypeCase{"PlayersFolderWhereALinkIsListed",
                                                         [](const fs::path& dir) {
                                                           replace_with_directory(dir / "saves");
                                                           write_file(dir / "saves/slot1.sav", "the player's own");
                                                         },
                                                         {"saves"},
                                                         {"saves/slot1.sav"}},
                                           WrongTypeCase{"EmptyFolderWhereALinkIsListed",
                                                         [](const fs::path& dir) {
                                                           replace_with_directory(dir / "saves");
                                                           fs::create_directories(dir / "saves/empty");
                                                         }},
                                           WrongTypeCase{"LinkCopiedAsWhatItLeadsTo", copy_what_current_leads_to},
                                           WrongTypeCase{"LinkCopiedWithAPlayersFileAndAChangedOne",
                                                         [](const fs::path& dir) {
                                                           copy_what_current_leads_to(dir);
                                                           write_file(dir / kCurrent / "Engine",
                                                                      "patched by the player");
                                                           write_file(dir / kCurrent / "Resources/notes.txt",
                                                                      "the player's notes");
                                                         },
                                                         {kCurrent},
                                                         {kCurrent + "/Engine", kCurrent + "/Resources/notes.txt"}},
                                           WrongTypeCase{"FolderWhereAFileIsListed",
                                                         [](const fs::path& dir) {
                                                           replace_with_directory(dir / "only-2.0.0.txt");
                                                           write_file(dir / "only-2.0.0.txt/mine.txt", "mine");
                                                         },
                                                         {"only-2.0.0.txt"},
                                                         {"only-2.0.0.txt/mine.txt"}}),
                         CaseName{});

TEST(E2eRepairUpdate, AnUpdateWhoseListDoesNotVerifyChangesNothing) {
  UpdaterEnv env;
  env.serve(env.stage(built_release("1.0.0")));
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  env.serve(env.stage(built_release("2.0.0")));
  write_file(env.host_root() / "lists/2.0.0.files.json.zst", "not the list");
  const TreeSnapshot before = env.installation();
  RunResult r = env.run({"update", "--no-launch"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Cannot fetch the file list of 2.0.0"));
  EXPECT_TRUE(SameTree(before, env.installation()));
}

TEST(E2eRepairUpdate, AReleaseWithoutAListRemovesTheOldCopy) {
  UpdaterEnv env;
  env.serve(env.stage(built_release("1.0.0")));
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  ASSERT_TRUE(entry_present(env.install_dir() / kFileListCopyName));
  Manifest second = env.stage(built_release("2.0.0"));
  second.file_list.reset();
  second.content_store.reset();
  env.serve(second);
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  EXPECT_FALSE(entry_present(env.install_dir() / kFileListCopyName));
  RunResult r = env.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "Error: This release has no file list to verify against"));
  EXPECT_EQ(r.out, "");
}

// A release whose data.bin is listed as chunks of kPiece bytes, the store holding only these (no
// whole object for it), installed.
constexpr std::size_t kPiece = 16 * 1024;

class E2eChunkRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    const BuiltRelease& release = built_release("1.0.0", kPadding);
    Manifest manifest = env_.stage(release);
    env_.cut_into_chunks(manifest, release, kPiece);
    env_.serve(manifest);
    RunResult r = env_.run({"update", "--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    list_ = host_list(env_, "1.0.0");
    const FileListEntry& data = entry(list_, kData);
    ASSERT_EQ(data.chunks.size(), kPadding / kPiece);
    fs::remove(env_.host_root() / stored_file_url("files", data.sha256));
  }

  const std::vector<FileChunk>& pieces() { return entry(list_, kData).chunks; }
  std::string chunk_path(std::size_t i) { return "/" + stored_file_url("files", pieces()[i].sha256); }

  // The chunks fetched since request `first` by their index in data.bin, with the body bytes sent.
  std::multiset<std::size_t> chunks_fetched(std::size_t first, std::uint64_t& bytes) {
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < pieces().size(); ++i) index.emplace(chunk_path(i), i);
    std::multiset<std::size_t> out;
    const auto requests = env_.host().requests();
    for (std::size_t i = first; i < requests.size(); ++i) {
      const auto it = index.find(requests[i].path);
      EXPECT_NE(it, index.end()) << "requested " << requests[i].path;
      if (it == index.end()) continue;
      out.insert(it->second);
      bytes += requests[i].bytes_sent;
    }
    return out;
  }

  std::uint64_t stored_bytes(const std::multiset<std::size_t>& chunks) {
    std::uint64_t total = 0;
    for (std::size_t i : chunks) total += pieces()[i].stored_size;
    return total;
  }

  UpdaterEnv env_;
  FileList list_;
};

std::set<std::size_t> from_chunk(std::size_t first) {
  std::set<std::size_t> out;
  for (std::size_t i = first; i < kPadding / kPiece; ++i) out.insert(i);
  return out;
}

void overwrite(const fs::path& file, std::uint64_t at, std::size_t bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  for (std::size_t i = 0; i < bytes; ++i) f.put(static_cast<char>(f.tellp() ^ 0x5a));
}

struct ChunkDamage {
  const char* name;
  std::function<void(const fs::path& data)> damage;
  std::set<std::size_t> fetched;  // data.bin's chunks the repair fetches
};

void PrintTo(const ChunkDamage& d, std::ostream* os) { *os << d.name; }

class E2eChunkRepairDamage : public E2eChunkRepair, public ::testing::WithParamInterface<ChunkDamage> {};

// The damaged file costs the chunks it lacks: whatever it still holds at a chunk's offset is kept.
TEST_P(E2eChunkRepairDamage, FetchesOnlyTheChunksTheFileLacks) {
  const TreeSnapshot intact = env_.installation();
  GetParam().damage(env_.install_dir() / kData);
  const std::size_t before = env_.host().requests().size();
  RunResult r = env_.run({"repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::uint64_t sent = 0;
  const std::multiset<std::size_t> fetched = chunks_fetched(before, sent);
  EXPECT_EQ(fetched, std::multiset<std::size_t>(GetParam().fetched.begin(), GetParam().fetched.end()));
  EXPECT_EQ(sent, stored_bytes(fetched));
  EXPECT_TRUE(Contains(r.out, fmt::format("Repairing 1 files of 1.0.0 ({} bytes to fetch)", sent))) << r.out;
  EXPECT_TRUE(Contains(r.out, "Repaired " + kData));
  EXPECT_TRUE(SameTree(intact, env_.installation()));
  EXPECT_FALSE(entry_present(env_.install_dir() / kStagingDirName));
  EXPECT_FALSE(entry_present(env_.install_dir() / kRepairMarkerName));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eChunkRepairDamage,
    ::testing::Values(
        ChunkDamage{"Truncated", [](const fs::path& f) { fs::resize_file(f, 100 * kPiece + 77); }, from_chunk(100)},
        ChunkDamage{"CutAtAChunkEnd", [](const fs::path& f) { fs::resize_file(f, 120 * kPiece); }, from_chunk(120)},
        ChunkDamage{"BlockInsideAChunk", [](const fs::path& f) { overwrite(f, 40 * kPiece + 100, 512); }, {40}},
        ChunkDamage{"BlockAcrossTwoChunks", [](const fs::path& f) { overwrite(f, 61 * kPiece - 256, 512); }, {60, 61}},
        ChunkDamage{"BytesAppended",
                    [](const fs::path& f) { std::ofstream(f, std::ios::app | std::ios::binary) << "more"; },
                    {}},
        ChunkDamage{"Removed", [](const fs::path& f) { fs::remove(f); }, from_chunk(0)}),
    [](const auto& test) { return std::string(test.param.name); });

// A delta's base the player cut short is brought back from the chunks it lacks before the delta
// applies: the whole file is never fetched.
TEST_F(E2eChunkRepair, ADeltaBaseCutShortCostsOnlyItsMissingChunks) {
  fs::resize_file(env_.install_dir() / kData, 100 * kPiece + 5);
  const BuiltRelease& next = built_release("2.0.0", kPadding);
  Manifest manifest = env_.stage(next);
  env_.cut_into_chunks(manifest, next, kPiece);
  env_.add_delta(manifest, built_release("1.0.0", kPadding), next);
  env_.serve(manifest);
  const std::size_t before = env_.host().requests().size();
  RunResult r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "the delta builds on differ from the installed release; fetching them from the store"));
  std::multiset<std::size_t> fetched;
  const auto requests = env_.host().requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].path, store_path(entry(list_, kData))) << "the whole file";
    for (std::size_t c = 0; c < pieces().size(); ++c) {
      if (requests[i].path == chunk_path(c)) fetched.insert(c);
    }
  }
  const std::set<std::size_t> lacking = from_chunk(100);
  EXPECT_EQ(fetched, std::multiset<std::size_t>(lacking.begin(), lacking.end()));
  EXPECT_EQ(env_.installed_version(), "2.0.0");
  EXPECT_EQ(env_.run({"-q", "verify"}).exit_code, 0);
}

// A chunk the host lacks: the repair fails naming the file before anything changes.
TEST_F(E2eChunkRepair, AChunkMissingOnTheHostNamesTheFileAndChangesNothing) {
  fs::resize_file(env_.install_dir() / kData, 10 * kPiece);
  fs::remove(env_.host_root() / stored_file_url("files", pieces()[20].sha256));
  const TreeSnapshot damaged = env_.installation();
  RunResult r = env_.run({"repair"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Error: Cannot fetch a chunk of " + kData)) << r.err;
  EXPECT_TRUE(Contains(r.err, digest_hex(pieces()[20].sha256))) << r.err;
  EXPECT_EQ(r.out.find("Repaired"), std::string::npos) << r.out;
  EXPECT_FALSE(entry_present(env_.install_dir() / kRepairMarkerName));
  EXPECT_TRUE(SameTree(damaged, env_.installation()));
}

std::set<std::string> staged_chunks(const fs::path& install_dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(install_dir / kStagingDirName / "chunks", ec)) {
    if (const std::string name = e.path().filename().string(); name.size() == 64) names.insert(name);
  }
  return names;
}

// A repair killed while it fetches leaves whole, checked chunks that the next run uses again.
TEST_F(E2eChunkRepair, ARepairKilledWhileFetchingUsesWhatItStaged) {
  fs::remove(env_.install_dir() / kData);
  env_.host().set_bytes_per_second(64 * 1024);
  ASSERT_TRUE(kill_when(env_, {"repair"}, [&] { return staged_chunks(env_.install_dir()).size() >= 5; }));
  env_.host().set_bytes_per_second(0);
  const std::set<std::string> staged = staged_chunks(env_.install_dir());
  ASSERT_LT(staged.size(), pieces().size()) << "the kill came after the fetch";
  ASSERT_TRUE(entry_present(env_.install_dir() / kRepairMarkerName));
  // The host may still read requests the killed run sent: they are not the next run's.
  std::size_t before = 0;
  for (std::size_t seen = SIZE_MAX; seen != before;) {
    seen = before;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before = env_.host().requests().size();
  }

  RunResult r = env_.run({"repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::uint64_t sent = 0;
  const std::multiset<std::size_t> fetched = chunks_fetched(before, sent);
  EXPECT_EQ(fetched.size(), pieces().size() - staged.size());
  for (std::size_t i : fetched)
    EXPECT_FALSE(staged.contains(digest_hex(pieces()[i].sha256))) << "chunk " << i << " again";
  EXPECT_TRUE(Contains(r.out, fmt::format("({} bytes to fetch)", sent))) << r.out;
  EXPECT_FALSE(entry_present(env_.install_dir() / kRepairMarkerName));
  EXPECT_EQ(env_.run({"-q", "verify"}).exit_code, 0);
}

// The disk fills while the repair fetches its store file: the repair says the disk is full, and
// the next one, with room again, builds the file from the store file the first fetched and
// checked, without fetching it again.
TEST(E2eRepairDisk, ADiskThatFillsDuringARepairIsNamedAndTheStoreFileIsNotFetchedTwice) {
  UpdaterEnv env;
  ScopedTmpfs disk(env.install_dir(), "24m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  install_two_releases(env);
  fs::remove(env.install_dir() / kData);
  const FileList list = host_list(env, "2.0.0");
  const FileListEntry& data = entry(list, kData);
  const fs::path stored = env.install_dir() / kStagingDirName / "store" / digest_hex(data.sha256);
  env.host().set_bytes_per_second(1024 * 1024);
  {
    BackgroundProcess repair(env.command({"repair"}), env.env(), env.home() / "repair.log");
    ASSERT_TRUE(wait_until([&] { return size_or_zero(stored) > 0; })) << read_file(env.home() / "repair.log");
    // Room for the rest of the store file, not for the file built from it.
    fill_leaving(env.install_dir(), data.stored_size + 128 * 1024);
    ASSERT_TRUE(wait_until([&] { return repair.exited(); }));
  }
  env.host().set_bytes_per_second(0);
  const std::string first = read_file(env.home() / "repair.log");
  EXPECT_TRUE(Contains(first, fmt::format("Not enough disk space to repair {}: it needs {} bytes", kData, data.size)));
  EXPECT_TRUE(Contains(first, "No space left on device"));
  EXPECT_EQ(first.find("does not hold its content"), std::string::npos) << first;
  EXPECT_EQ(size_or_zero(stored), data.stored_size) << "fetched whole";

  fs::remove(env.install_dir() / "filler");
  RunResult r = env.run({"repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Repaired " + kData));
  EXPECT_EQ(env.requests_for(store_path(data)).size(), 1u) << "the store file is fetched once";
  EXPECT_EQ(env.run({"verify"}).exit_code, 0);
}

}  // namespace
}  // namespace dm::test
