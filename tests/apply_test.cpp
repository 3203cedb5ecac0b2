// Applying staged packages with a backup, the crash-safety of that backup, and first-time install.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>

#include "install/backup.hpp"
#include "install/layout.hpp"
#include "support/log_capture.hpp"
#include "support/package_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs.hpp"
#include "support/xattrs.hpp"
#include "update/apply.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::tree_listing;
using test::write_file;
using Listing = std::vector<std::string>;

// Gives each test an installation of v1 in its own temporary directory, along with helpers that
// build a package, run the apply and read back the results. The version text is the content of the
// client binary, so comparing one small file tells which version a tree holds, be it the
// installation or the backup.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables point into the test directory, so temporary files stay there, and so does the
    // application link, which InstallPackageIntoNewDirectory expects under this HOME.
    env_.set("TMPDIR", (dir_ / "tmp").string());
    env_.set("HOME", (dir_ / "home").string());
    fs::create_directories(dir_ / "tmp");
    // The installed version 1, with reserved names deep inside the bundle.
    write_file(inst_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v1");
    write_file(inst_ / "Duskmere.app" / "Contents" / "update-state.json", "deep state");
    write_file(inst_ / "Duskmere.app" / "Contents" / ".backup" / "x", "deep backup");
    write_file(inst_ / "Duskmere.app" / "Contents" / ".staging" / "x", "deep staging");
    write_file(inst_ / "Duskmere.app" / "Contents" / ".backup.tmp" / "x", "deep work dir");
    write_file(inst_ / "only-v1.txt", "v1");
    write_file(inst_ / "manifest.json", "manifest v1");
    write_file(inst_ / "update-state.json", "{}");
    state_.status = UpdateStatus::Downloading;
  }

  // A package of version `v` in staging under `name`.
  fs::path stage(const std::string& v, const std::string& name = "release.tar.zst") {
    // The source tree is named after the version, so packages of v2 and v3 can be built in one
    // test without mixing their files. Each also carries a file named after its version, which
    // shows whether any part of that version reached a given tree.
    const fs::path src = dir_ / ("src-" + v);
    write_file(src / "top" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", v);
    write_file(src / "top" / ("only-" + v + ".txt"), v);
    fs::create_directories(staging_);
    test::make_package(src, "top", staging_ / name);
    return staging_ / name;
  }

  Status apply(const std::optional<fs::path>& package = std::nullopt, std::optional<std::string> target = {},
               std::optional<UpdateState> prior = {}) {
    // `loaded` stands for the state the run started with, while `state_` is the current one.
    // Without `prior` the two are equal; a test passes `prior` when the update flow is meant to
    // have changed the status in between.
    store_.loaded = prior.value_or(state_);
    return apply_update(staging_, inst_, store_,
                        ApplyOptions{.package = package, .target_version = target, .installed_version = installed_});
  }
  std::string client(const fs::path& root) const {
    return read_file(root / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere");
  }
  // Reads the file on disk, not `state_`, so a test can tell a status that was saved from one that
  // was only set in memory.
  UpdateStatus saved_status() const { return load_state(inst_ / "update-state.json").value().status; }

  // The order of these members matters: the paths are built from `dir_`, the store takes a path
  // under `inst_`, and `state_` is a reference into `store_`. Moving one above what it uses would
  // read an unconstructed member.
  test::TempDir dir_;
  fs::path inst_ = dir_ / "inst";
  fs::path staging_ = inst_ / ".staging";
  fs::path backup_ = inst_ / ".backup";
  StateStore store_{inst_ / "update-state.json", {}};
  UpdateState& state_ = store_.state;
  std::optional<std::string> installed_;  // what the local manifest copy names
  test::ScopedEnv env_;
};

TEST_F(ApplyTest, SuccessfulApply) {
  stage("v2");
  write_file(staging_ / "manifest.json", "manifest v2");
  const auto before = std::chrono::system_clock::now();
  state_.startup_attempts = 2;
  state_.error = "Rollback performed due to crash loop or manual request";
  state_.rolled_back_from = "v3";
  ASSERT_TRUE(apply().has_value());

  EXPECT_EQ(state_.status, UpdateStatus::Pending);
  EXPECT_EQ(state_.startup_attempts, 0u);
  EXPECT_FALSE(state_.error.has_value()) << "an earlier rollback's error must not outlive the apply";
  EXPECT_EQ(state_.rolled_back_from, "v3");
  ASSERT_TRUE(state_.applied_at.has_value());
  EXPECT_GE(*state_.applied_at, before);
  EXPECT_EQ(load_state(inst_ / "update-state.json").value(), state_);
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(client(inst_), "v2");
  EXPECT_EQ(read_file(inst_ / "only-v1.txt"), "v1") << "files the package lacks stay";
  EXPECT_EQ(read_file(inst_ / "manifest.json"), "manifest v2");
  EXPECT_EQ(tree_listing(backup_), (Listing{"Duskmere.app/Contents/MacOS/Duskmere", "manifest.json", "only-v1.txt"}));
  EXPECT_EQ(client(backup_), "v1");
  for (const char* work : {".backup.tmp", ".backup.old", ".apply-in-progress"})
    EXPECT_FALSE(fs::exists(inst_ / work)) << work;
}

TEST_F(ApplyTest, WithoutStagedManifestTheLocalCopyStays) {
  stage("v2");
  ASSERT_TRUE(apply().has_value());
  EXPECT_EQ(read_file(inst_ / "manifest.json"), "manifest v1");
}

TEST_F(ApplyTest, BackupKeepsModesXattrsAndLinksAsLinks) {
  fs::permissions(inst_ / "only-v1.txt", static_cast<fs::perms>(0750));
  const std::string no_xattrs = test::set_xattr_or_why_not(inst_ / "only-v1.txt", "user.dm.b", "1");
  fs::create_symlink("manifest.json", inst_ / "link-to-manifest");
  // The target does not exist, so a copy that followed links would have nothing to read here. The
  // absolute target must also come back unchanged, still pointing into the installation and not
  // into the backup.
  fs::create_symlink(inst_ / "gone", inst_ / "dangling");
  stage("v2");
  ASSERT_TRUE(apply().has_value());
  EXPECT_EQ(fs::status(backup_ / "only-v1.txt").permissions(), static_cast<fs::perms>(0750));
  EXPECT_EQ(fs::read_symlink(backup_ / "link-to-manifest"), "manifest.json");
  EXPECT_EQ(fs::read_symlink(backup_ / "dangling"), inst_ / "gone");
  // Last, so that modes and links are checked everywhere; a failure above still fails the test.
  if (!no_xattrs.empty()) GTEST_SKIP() << no_xattrs;
  EXPECT_EQ(::getxattr((backup_ / "only-v1.txt").c_str(), "user.dm.b", nullptr, 0), 1);
}

TEST_F(ApplyTest, NoRecognisedPackage) {
  write_file(backup_ / "stale.txt", "from an older apply");
  for (const char* name : {"", "release.tar.ZST", "release.zst.part"}) {
    SCOPED_TRACE(name);
    fs::create_directories(staging_);
    if (*name != '\0') write_file(staging_ / name, "x");
    auto result = apply();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "No package found in staging directory");
    // Refused before the backup: nothing changes, and nothing claims an apply.
    EXPECT_EQ(state_.status, UpdateStatus::Downloading);
    EXPECT_EQ(read_file(inst_ / "update-state.json"), "{}");
    EXPECT_TRUE(fs::exists(backup_ / "stale.txt")) << "the backup stays as it was";
    EXPECT_EQ(client(inst_), "v1");
    fs::remove_all(staging_);
  }
}

// Directory order is unspecified, so the test asks find_staged_packages which file comes first and
// derives the expected version from that, instead of assuming that a.tar.zst wins.
TEST_F(ApplyTest, FirstListedOfTwoPackagesOrTheExactOneGiven) {
  stage("v2", "a.tar.zst");
  stage("v3", "b.tar.zst");
  const auto listed = find_staged_packages(staging_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  const std::string first = listed->front().filename() == "a.tar.zst" ? "v2" : "v3";
  ASSERT_TRUE(apply().has_value());
  EXPECT_EQ(client(inst_), first);
  EXPECT_FALSE(fs::exists(staging_));

  // Names the package that was not first in the earlier listing. If a.tar.zst led with v2,
  // b.tar.zst is passed and v3 must be installed. Both are staged again because the first apply
  // removed the staging directory.
  const std::string other = first == "v2" ? "b.tar.zst" : "a.tar.zst";
  stage("v2", "a.tar.zst");
  stage("v3", "b.tar.zst");
  ASSERT_TRUE(apply(staging_ / other).has_value());
  EXPECT_EQ(client(inst_), first == "v2" ? "v3" : "v2");
}

// Only the last extension counts, and its case matters: b.zst matches, while c.ZST, a bare `zst`
// without a dot, and names that go on after .zst do not. A missing directory is an error, not an
// empty list.
TEST_F(ApplyTest, FindStagedPackagesMatchesExtensionExactly) {
  fs::create_directories(staging_);
  for (const char* name : {"a.tar.zst", "b.zst", "c.ZST", "d.zst.download-meta", "zst", "e.tar.zst.tmp"})
    write_file(staging_ / name, "");
  Listing names;
  const auto found = find_staged_packages(staging_);
  ASSERT_TRUE(found.has_value());
  for (const auto& p : *found) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Listing{"a.tar.zst", "b.zst"}));
  EXPECT_FALSE(find_staged_packages(dir_ / "missing").has_value());
}

TEST_F(ApplyTest, SelfUpdateFailureDoesNotFailTheApply) {
  // A directory where the updater build should be: it exists but cannot be hashed.
  const fs::path src = dir_ / "src-su";
  write_file(src / "top" / "dm-updater" / "not-a-binary", "");
  write_file(src / "top" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v2");
  fs::create_directories(staging_);
  test::make_package(src, "top", staging_ / "su.tar.zst");
  // Set up before the apply, since the warning is the only trace of the failed step: the result
  // and the status are those of a success.
  test::LogCapture log;
  ASSERT_TRUE(apply().has_value());
  EXPECT_EQ(state_.status, UpdateStatus::Pending);
  EXPECT_TRUE(log.contains("WARN dm_updater: Self-update skipped: Failed to hash candidate updater binary"))
      << "the self-update must really have failed";
}

// An apply cut short at each point, rebuilt on disk: the next apply must keep a complete copy of
// the last good installation (v1) in .backup.
TEST_F(ApplyTest, InterruptedApplyNeverLosesTheGoodBackup) {
  // How far the backup got. CopyCut leaves part of a copy in .backup.tmp; CopyFinished has the
  // whole copy in .backup.new with the old backup still in place; SwapCut has moved the old backup
  // to .backup.old but not yet put the new one in its place; Complete has v1 in .backup.
  enum class Backups { CopyCut, CopyFinished, SwapCut, Complete };
  struct Case {
    const char* cut;
    UpdateStatus status_left;  // what the next run starts with
    const char* new_version;   // the version the state says was being installed
    Backups backups;
    bool marker;
    bool mixed;  // installation partly the new version
  };
  const Case cases[] = {
      {"while copying the new backup", UpdateStatus::Downloading, "v3", Backups::CopyCut, false, false},
      {"copy finished, not yet swapped in", UpdateStatus::Downloading, "v3", Backups::CopyFinished, false, false},
      {"between the renames of the swap", UpdateStatus::Downloading, "v3", Backups::SwapCut, false, false},
      {"while unpacking, apply rerun", UpdateStatus::Applying, "v3", Backups::Complete, true, true},
      {"while unpacking, update flow rerun", UpdateStatus::Downloading, "v3", Backups::Complete, true, true},
      {"while unpacking, no marker but applying", UpdateStatus::Applying, "v3", Backups::Complete, false, true},
      {"failed after its apply, same version again", UpdateStatus::Pending, "v3", Backups::Complete, false, true},
      {"failed after its apply, newer release since", UpdateStatus::Pending, "v2", Backups::Complete, false, true},
  };
  // The version the local manifest copy is said to name. In the last case it differs from the
  // pending v2, and the v1 backup must stay. StateAtTheStartOfTheRunDecidesWhetherTheBackupStays
  // leaves it unset and expects an installation with v2 pending to be backed up.
  installed_ = "v1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    // The cases share one installation, so each must first clear the backups of the case before
    // and put the client back to v1. Otherwise a backup left by an earlier success could satisfy
    // the checks.
    for (const char* dir : {".backup", ".backup.tmp", ".backup.new", ".backup.old"}) fs::remove_all(inst_ / dir);
    write_file(inst_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v1");
    fs::remove(inst_ / "only-v2.txt");
    const fs::path previous = c.backups == Backups::SwapCut ? inst_ / ".backup.old" : backup_;
    // v0 marks a backup older than the installation, which has to be replaced; v1 marks the one to
    // keep. With CopyCut, .backup holds v0 and the client is v1, so the rerun must make a new copy
    // to end with v1. With Complete, the client is already v2, and a new copy would put v2 in the
    // backup.
    write_file(previous / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere",
               c.backups == Backups::Complete ? "v1" : "v0");
    if (c.backups == Backups::Complete) write_file(backup_ / "only-v1.txt", "v1");
    if (c.backups == Backups::CopyCut) write_file(inst_ / ".backup.tmp" / "Duskmere.app" / "Contents" / "partial", "");
    if (c.backups == Backups::CopyFinished || c.backups == Backups::SwapCut)
      write_file(inst_ / ".backup.new" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v1");
    if (c.marker) write_file(inst_ / ".apply-in-progress", "");
    // The half-applied tree is marked v2 whatever version the state names, so it can be told from
    // both the good v1 and the v3 installed at the end.
    if (c.mixed) {
      write_file(inst_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v2");
      write_file(inst_ / "only-v2.txt", "v2");
    }
    state_.status = c.status_left;
    state_.new_version = c.new_version;
    stage("v3");
    ASSERT_TRUE(apply(std::nullopt, "v3").has_value());
    EXPECT_EQ(client(inst_), "v3");
    EXPECT_EQ(client(backup_), "v1") << "the backup is the last good installation";
    // This file exists only in the mixed tree, so finding it in the backup would mean that tree
    // had been copied, even if the client binary there were right.
    EXPECT_FALSE(fs::exists(backup_ / "only-v2.txt")) << "nothing of the half-applied version";
    EXPECT_FALSE(fs::exists(backup_ / "Duskmere.app" / "Contents" / "partial"));
    for (const char* work : {".backup.tmp", ".backup.new", ".backup.old", ".apply-in-progress"})
      EXPECT_FALSE(fs::exists(inst_ / work)) << work;
  }
}

// A backup that cannot be finished for want of space changes nothing: the previous backup stays
// .backup, the state does not claim an apply, and no partial copy is left to fill the disk.
TEST(ApplyFullDisk, FailedBackupCopyLeavesThePreviousBackupAndTheState) {
  test::TempDir dir;
  const fs::path inst = dir / "inst";
  test::ScopedTmpfs disk(inst, "768k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  test::ScopedEnv env;
  env.set("TMPDIR", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");
  write_file(inst / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v1");
  write_file(inst / "Duskmere.app" / "Contents" / "Resources" / "data.bin", std::string(400 * 1024, 'd'));
  write_file(inst / ".backup" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v0");
  write_file(dir / "src" / "top" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v2");
  test::make_package(dir / "src", "top", dir / "release.tar.zst");
  StateStore store{inst / "update-state.json", {}};
  UpdateState& state = store.state;
  state.status = UpdateStatus::Downloading;
  auto result = apply_update(inst / ".staging", inst, store, ApplyOptions{.package = dir / "release.tar.zst"});
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(inst / ".backup" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere"), "v0");
  EXPECT_EQ(read_file(inst / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere"), "v1");
  EXPECT_EQ(state.status, UpdateStatus::Downloading);
  EXPECT_FALSE(fs::exists(inst / "update-state.json"));
  for (const char* work : {".backup.tmp", ".backup.new", ".backup.old"}) EXPECT_FALSE(fs::exists(inst / work)) << work;

  // The apply refuses before copying; a copy that fills the disk itself (another program took the
  // room since) must end the same way.
  ASSERT_FALSE(make_backup(inst));
  EXPECT_EQ(read_file(inst / ".backup" / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere"), "v0");
  for (const char* work : {".backup.tmp", ".backup.new", ".backup.old"}) EXPECT_FALSE(fs::exists(inst / work)) << work;
}

// The state the run started with decides on its own, without the marker: the update flow may
// have saved another status since.
TEST_F(ApplyTest, StateAtTheStartOfTheRunDecidesWhetherTheBackupStays) {
  struct Case {
    const char* name;
    UpdateStatus prior_status;
    const char* prior_new_version;
    const char* expected_backup;
  };
  // Each case starts with v1 in the backup and v2 installed, then applies v3. An expected v1 means
  // the old backup was kept because the earlier apply is unfinished; v2 means the installation was
  // taken as good and copied anew.
  const Case cases[] = {
      {"cut while applying", UpdateStatus::Applying, "v3", "v1"},
      {"pending for the same version", UpdateStatus::Pending, "v3", "v1"},
      {"pending for an older update", UpdateStatus::Pending, "v2", "v2"},
      {"nothing unfinished", UpdateStatus::Success, "v2", "v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup_);
    write_file(backup_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v1");
    write_file(inst_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v2");
    UpdateState prior;
    prior.status = c.prior_status;
    prior.new_version = c.prior_new_version;
    // The previous pass left `Pending` here. Resetting it keeps the current status the same in
    // each case, so only `prior` can account for the different results.
    state_.status = UpdateStatus::Downloading;
    stage("v3");
    ASSERT_TRUE(apply(std::nullopt, "v3", prior).has_value());
    EXPECT_EQ(client(backup_), c.expected_backup);
    EXPECT_EQ(client(inst_), "v3");
  }
}

// An unfinished apply whose backup a player removed: the tree it finds (part of an untried
// release) is never recorded as the last good installation.
TEST_F(ApplyTest, UnfinishedApplyWithoutABackupNeverBacksUpWhatItFinds) {
  struct Case {
    const char* name;
    UpdateStatus prior_status;
    bool marker;
  };
  // Each case carries a single sign of the unfinished apply: the marker alone, the `Applying`
  // status alone, or a pending version equal to the one being applied.
  const Case cases[] = {
      {"marker left by a cut unpacking", UpdateStatus::Downloading, true},
      {"state left applying", UpdateStatus::Applying, false},
      {"pending for the same version", UpdateStatus::Pending, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup_);
    // Differs from the text in the package, so the later check for v3 proves that the apply wrote
    // the client and did not just leave it there.
    write_file(inst_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v3 (half)");
    if (c.marker) write_file(inst_ / ".apply-in-progress", "");
    UpdateState prior;
    prior.status = c.prior_status;
    prior.new_version = "v3";
    state_.status = UpdateStatus::Downloading;
    test::LogCapture capture;
    stage("v3");
    ASSERT_TRUE(apply(std::nullopt, "v3", prior).has_value());
    EXPECT_FALSE(fs::exists(backup_));
    EXPECT_EQ(client(inst_), "v3");
    EXPECT_TRUE(
        capture.contains("WARN dm_updater: Previous apply did not finish and no backup is left; applying without one"));
  }
}

// The local copy names the new release only once `pending` is saved: a copy that cannot be made
// leaves an applied update that the state already records, and the old copy in place.
TEST_F(ApplyTest, StagedManifestIsCopiedOnlyAfterPendingIsSaved) {
  stage("v2");
  // The byte 0xff never occurs in UTF-8, so this manifest cannot be read as text and the copy step
  // fails. The apply then reports an error although the new files are in place, `Pending` is saved
  // and the marker is gone.
  write_file(staging_ / "manifest.json", std::string("\xff\xfe not text", 11));
  const Status applied = apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(saved_status(), UpdateStatus::Pending);
  EXPECT_FALSE(fs::exists(inst_ / ".apply-in-progress"));
  EXPECT_EQ(read_file(inst_ / "manifest.json"), "manifest v1");
  EXPECT_EQ(client(inst_), "v2");
}

// A rollback cut short left a wreck and its marker: the restore is finished before the apply, so
// the wreck is never taken for the installation to back up.
TEST_F(ApplyTest, UnfinishedRestoreIsFinishedBeforeTheBackup) {
  write_file(backup_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "v1");
  write_file(backup_ / "only-v1.txt", "v1");
  // Stands for the wreck: the backup is whole, the installation has lost its files, and the
  // restore marker is the only sign of it. Backing up this tree would replace the one good copy
  // with an almost empty one, which the check of only-v1.txt in the backup would reveal.
  fs::remove_all(inst_ / "Duskmere.app");
  fs::remove(inst_ / "only-v1.txt");
  write_file(inst_ / ".restore-in-progress", "");
  stage("v3");
  ASSERT_TRUE(apply(std::nullopt, "v3").has_value());
  EXPECT_EQ(client(backup_), "v1");
  EXPECT_EQ(read_file(backup_ / "only-v1.txt"), "v1");
  EXPECT_EQ(client(inst_), "v3");
  EXPECT_FALSE(fs::exists(inst_ / ".restore-in-progress"));
  EXPECT_EQ(saved_status(), UpdateStatus::Pending);
}

// A package that does not decode is refused before anything changes; one that tar fails to unpack
// leaves the apply marker, and the backup made before it stays the last good installation.
TEST_F(ApplyTest, ABrokenPackageChangesNothing) {
  write_file(staging_ / "broken.tar.zst", "not zstd");
  auto result = apply();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to decompress archive");
  EXPECT_FALSE(fs::exists(inst_ / ".apply-in-progress"));
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(state_.status, UpdateStatus::Downloading);
}

TEST_F(ApplyTest, MarkerStaysWhenUnpackingFails) {
  const fs::path package = stage("v2");
  // A tar that reads the archive and fails.
  write_file(dir_ / "bin" / "tar", "#!/bin/sh\ncat > /dev/null\nexit 2\n");
  fs::permissions(dir_ / "bin" / "tar", static_cast<fs::perms>(0755));
  const char* inherited = std::getenv("PATH");
  const std::string path = inherited != nullptr ? inherited : "";
  env_.set("PATH", (dir_ / "bin").string() + ":" + path);
  ASSERT_FALSE(apply(package).has_value());
  env_.set("PATH", path);
  EXPECT_TRUE(fs::exists(inst_ / ".apply-in-progress"));
  EXPECT_EQ(client(backup_), "v1");
  // A later run starts from whatever status the flow saved; the backup must survive.
  state_.status = UpdateStatus::Downloading;
  write_file(inst_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", "mixed");
  ASSERT_TRUE(apply(stage("v2")).has_value());
  EXPECT_EQ(client(backup_), "v1");
  EXPECT_FALSE(fs::exists(inst_ / ".apply-in-progress"));
}

TEST_F(ApplyTest, StagingDirectoryHoldingTheInstallationIsRefused) {
  // Puts a real package where the search would find it, so the refusal cannot come from a lack of
  // packages.
  fs::copy_file(stage("v2"), inst_ / "release.tar.zst");
  // The installation itself, its parent, and the installation spelled with dots, which a plain
  // comparison of path texts would miss. A successful apply removes its staging directory, so
  // accepting one of these would delete the installation.
  for (const fs::path& staging : {inst_, dir_.path(), inst_ / "." / ".." / "inst"}) {
    SCOPED_TRACE(staging);
    auto result = apply_update(staging, inst_, store_);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("the staging directory contains the install directory"), std::string::npos);
    EXPECT_EQ(client(inst_), "v1");
    EXPECT_TRUE(fs::exists(inst_ / "update-state.json"));
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whatever an apply cut short left opened for writing, finishing one leaves each listed directory
// with its listed permission bits (set-ID bits as they are), never through a link, and passes
// over one that is missing.
TEST_F(ApplyTest, FinishingGivesListedDirectoriesTheirListedModes) {
  const mode_t old_mask = ::umask(022);
  const fs::path app = inst_ / "Duskmere.app";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(app / "sealed" / "inner");
  fs::create_directories(app / "shared");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, app / "linked");
  ASSERT_EQ(::chmod(app.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((app / "shared").c_str(), 02775), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
  using Kind = FileListEntry::Kind;
  const FileList list{"v2",
                      {{"Duskmere.app", Kind::Directory, 0755},
                       {"Duskmere.app/gone", Kind::Directory, 0555},
                       {"Duskmere.app/linked", Kind::Directory, 0555},
                       {"Duskmere.app/sealed", Kind::Directory, 0555},
                       {"Duskmere.app/sealed/inner", Kind::Directory, 0500},
                       {"Duskmere.app/shared", Kind::Directory, 0777}}};
  const Status finished = finish_apply(inst_, store_, &list);
  ::umask(old_mask);
  ASSERT_TRUE(finished) << finished.error().joined();
  EXPECT_EQ(mode_of(app), 0755u);
  EXPECT_EQ(mode_of(app / "sealed"), 0555u);
  EXPECT_EQ(mode_of(app / "sealed" / "inner"), 0500u);
  EXPECT_EQ(mode_of(app / "shared"), ::geteuid() == 0 ? 02777u : 02755u) << "the umask's bits go for a player";
  EXPECT_EQ(mode_of(outside), 0700u) << "a link where a directory is listed is never followed";
  EXPECT_FALSE(fs::exists(app / "gone"));
  EXPECT_EQ(saved_status(), UpdateStatus::Pending);
}

TEST_F(ApplyTest, InstallPackageIntoNewDirectory) {
  stage("v2");
  const fs::path fresh = dir_ / "a" / "b" / "fresh";
  ASSERT_TRUE(first_install(staging_ / "release.tar.zst", fresh).has_value());
  EXPECT_EQ(client(fresh), "v2");
  EXPECT_FALSE(fs::exists(fresh / "update-state.json"));
  EXPECT_FALSE(fs::exists(fresh / ".backup"));
  EXPECT_EQ(fs::read_symlink(dir_ / "home" / "Applications" / "Duskmere.app"), fresh / "Duskmere.app");
}

}  // namespace
}  // namespace dm
