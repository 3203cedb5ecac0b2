// `verify` and `repair` through the real updater against the local update host: an installation
// damaged in several ways is reported, only its damaged files are fetched from the content store,
// a repair killed part way is finished by the next run, and lists or store files that do not
// verify change nothing.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "manifest/file_list.hpp"
#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPadding = 2 * 1024 * 1024;

const std::string kExe = "Duskmere.app/Contents/MacOS/Duskmere";
const std::string kVersionTxt = "Duskmere.app/Contents/Resources/version.txt";
const std::string kLockedTxt = "Duskmere.app/Contents/Resources/locked/version.txt";
const std::string kData = "Duskmere.app/Contents/Resources/data.bin";

// 1.0.0 and then 2.0.0 installed (the backup holds 1.0.0), each published with its file list.
void install_two_releases(UpdaterEnv& env) {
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

nlohmann::json parse_json(const RunResult& r) {
  nlohmann::json out = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << r.out << r.err;
  return out;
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

  UpdaterEnv env_;
};

TEST_F(E2eRepair, UpdateKeepsTheReleasesListBesideItsManifest) {
  EXPECT_EQ(read_file(env_.install_dir() / kFileListCopyName),
            read_file(env_.host_root() / "lists/2.0.0.files.json.zst"));
  RunResult r = env_.run({"--json", "-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const nlohmann::json out = parse_json(r);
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
  const nlohmann::json out = parse_json(r);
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
  const nlohmann::json repaired = parse_json(r);
  EXPECT_EQ(repaired["intact"], true);
  EXPECT_EQ(repaired["repaired"], nlohmann::json::array({kExe, kData, kLockedTxt, "only-2.0.0.txt"}));
  // Two contents: data.bin's, and "2.0.0" which the three small files share.
  const FileList list = host_list(env_, "2.0.0");
  const std::vector<std::string> requested = paths_after(env_, before);
  const std::multiset<std::string> fetched(requested.begin(), requested.end());
  EXPECT_EQ(fetched, (std::multiset<std::string>{store_path(entry(list, kData)), store_path(entry(list, kLockedTxt))}));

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
  damage(env_);
  const FileList list = host_list(env_, "2.0.0");
  const FileListEntry& data = entry(list, kData);
  const fs::path partial = env_.install_dir() / kStagingDirName / "store" / data.sha256;
  env_.host().set_bytes_per_second(256 * 1024);
  {
    BackgroundProcess repair(env_.command({"repair"}), env_.env(), env_.home() / "repair.log");
    ASSERT_TRUE(wait_until([&] { return size_or_zero(partial) > 0; })) << read_file(env_.home() / "repair.log");
    repair.kill_now();
  }
  env_.host().set_bytes_per_second(0);
  EXPECT_TRUE(entry_present(env_.install_dir() / kRepairMarkerName));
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
  r = env_.run({"-q", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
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
  const nlohmann::json checked = parse_json(env_.run({"--json", "-q", "verify"}));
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
  const nlohmann::json refused = parse_json(env_.run({"--json", "-q", "repair"}));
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

}  // namespace
}  // namespace dm::test
