// The window's update worker, driven as the window drives it (a message queue and a cancel flag)
// against the local update host, without a display.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui/install_check.hpp"
#include "gui/worker.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "manifest/channels.hpp"
#include "publish.hpp"
#include "signing.hpp"
#include "support/e2e_env.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs.hpp"
#include "update/rollout.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One token per message: status texts as they are, "Launching", "Done", "Error: ...", and the
// progress as two decimals. Progress reports inside a download (between its start and its end)
// depend on how the bytes arrive and are left out.
std::string token(const gui::GuiMessage& message) {
  // std::visit needs an overload for each message type, so a new alternative in gui::GuiMessage
  // has to get its token here before the tests compile.
  struct {
    std::string operator()(const gui::Status& m) const { return m.text; }
    // Rounding to two decimals lets the expected lists hold plain text such as "0.05" and hides
    // small floating-point differences.
    std::string operator()(const gui::Progress& m) const { return fmt::format("{:.2f}", m.fraction); }
    // The token drops can_play; a test that needs that flag has to read the Error itself, as
    // final_error does.
    std::string operator()(const gui::Error& m) const { return "Error: " + m.text; }
    std::string operator()(const gui::Done&) const { return "Done"; }
    std::string operator()(const gui::Launching&) const { return "Launching"; }
  } visit;
  return std::visit(visit, message);
}

// The open ranges stop 0.005 short of 0.50 and 0.85, so a report that prints as either of these is
// kept as the end of its download. A report of 0.30 is dropped. One of 0.60 lies between the
// ranges and is kept.
bool inside_a_download(const gui::GuiMessage& message) {
  const auto* p = std::get_if<gui::Progress>(&message);
  if (p == nullptr) return false;
  const double f = p->fraction;
  return (f > 0.105 && f < 0.495) || (f > 0.655 && f < 0.845);
}

// Takes what is queued at this moment and stops at the first empty answer, so the list is complete
// only once the worker has returned or its thread has been joined.
std::vector<std::string> drain(gui::Receiver& receiver) {
  std::vector<std::string> tokens;
  while (auto message = receiver.try_receive()) {
    if (!inside_a_download(*message)) tokens.push_back(token(*message));
  }
  return tokens;
}

// The messages of a whole update run, given the status of its decision.
std::vector<std::string> update_messages(const std::string& decision, bool asset_download) {
  // The positions matter: the decision is at index 2 and "Downloading..." at index 3, which the
  // delta test replaces with its own text.
  std::vector<std::string> m = {"Checking for updates...",
                                "0.05",
                                decision,
                                "Downloading...",
                                "0.50",
                                "Verifying...",
                                "0.52",
                                "Creating backup...",
                                "0.55",
                                "Installing...",
                                "0.60"};
  // The asset download falls between unpacking and finalizing. Without it the progress goes from
  // 0.60 straight to 0.90.
  if (asset_download) m.insert(m.end(), {"Downloading assets...", "0.85"});
  m.insert(m.end(), {"Finalizing...", "0.90", "1.00", "Update complete!", "Launching", "Done"});
  return m;
}

class GuiWorker : public ::testing::Test {
 protected:
  // The worker runs in this process: it needs the host's proxy and the client's marker. TMPDIR
  // stays, since packages built once per test program live there.
  GuiWorker() {
    // HOME keeps this process's own value too. env_ is declared before vars_, so it is ready when
    // its variables are read here and is destroyed after vars_.
    for (const auto& [name, value] : env_.env()) {
      if (name != "TMPDIR" && name != "HOME") vars_.set(name, value);
    }
  }

  // Runs the worker to its end on this thread and returns its messages.
  std::vector<std::string> run_worker(const std::string& channel = "dev", const SigningKeys& keys = {}) {
    gui::MessageQueue queue = gui::make_message_queue();
    run_gui_worker(channel, env_.install_dir(), HttpOptions{}, keys, queue.sender, cancel_);
    return drain(queue.receiver);
  }

  void install(std::string_view version) { install(built_release(version)); }
  // Installs the release through the command line and marks it started once.
  void install(const BuiltRelease& release) {
    // Staging yields the manifest and serving publishes it, so the command line below finds this
    // release. A later serve or publish in the test offers another one.
    env_.serve(env_.stage(release));
    // With --no-launch no client starts here, so the client output a test waits for later comes
    // from the worker's own launch.
    RunResult r = env_.run({"update", "--no-launch"});
    // A fatal assertion needs a function that returns void, and it leaves only this helper, not
    // the test that called it.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The state file is replaced whole, so it holds nothing but the status. Tests that need
    // another state write it after install().
    write_file(env_.install_dir() / kStateFileName, R"({"status": "success"})");
  }

  // Runs the worker to its end on this thread and returns its last error, if any.
  std::optional<gui::Error> run_to_error();

  // Publishes `to` with a delta from `from` whose apply fails part way.
  void publish_delta_failing_part_way(const BuiltRelease& from, const BuiltRelease& to) {
    env_.store_whole_files();  // no chunk way: the delta it is
    Manifest manifest = env_.stage(to);
    env_.add_delta(manifest, from, to);
    env_.spoil_delta_part_way(manifest);
    env_.serve(manifest);
  }

  UpdaterEnv env_;
  ScopedEnv vars_;
  // The flag is shared and atomic because some tests set it on their own thread while the worker
  // reads it on another.
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(GuiWorker, FirstInstallReportsEveryStepAndStartsTheClient) {
  Manifest manifest = env_.stage(built_release("1.0.0"));
  env_.add_asset(manifest, "assets of 1.0.0");
  env_.serve(manifest);

  const std::vector<std::string> expected = update_messages("Installing 1.0.0...", true);
  LogCapture capture;
  EXPECT_EQ(run_worker(), expected);
  EXPECT_TRUE(capture.contains("INFO dm_updater::gui: Installing 1.0.0: no installed release in " +
                               env_.install_dir().string()));
  // The shared steps log the window's run under the window's target.
  EXPECT_TRUE(capture.contains("INFO dm_updater::gui: assets.dmpak not found, downloading"));
  EXPECT_TRUE(capture.contains("INFO dm_updater::gui: Asset bundle downloaded and verified"));
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.0\n");
  const UpdateState state = env_.state();
  EXPECT_EQ(state.status, UpdateStatus::Pending);
  EXPECT_EQ(state.startup_attempts, 0u);
  EXPECT_EQ(state.old_version, "0.0.0");
  EXPECT_EQ(read_file(env_.install_dir() / kManifestFileName), write_manifest(manifest));
  EXPECT_EQ(read_file(env_.install_dir() / kAssetBundleName), "assets of 1.0.0");
  // The window keeps the release's file list beside the manifest, as the command line does.
  ASSERT_TRUE(manifest.file_list);
  EXPECT_EQ(read_file(env_.install_dir() / kFileListCopyName), read_file(env_.host_root() / manifest.file_list->url));
  EXPECT_FALSE(fs::exists(env_.install_dir() / kStagingDirName));
  EXPECT_FALSE(fs::exists(env_.install_dir() / kApplyMarkerName));
  EXPECT_TRUE(SameTree(unpacked_over({}, built_release("1.0.0")), env_.unpacked()));
}

TEST_F(GuiWorker, UpdateOverAnInstalledVersionBacksItUpFirst) {
  install("1.0.0");
  // Taken before the new release is published and installed, so it is what the backup has to equal
  // afterwards.
  const TreeSnapshot before = env_.installation();
  env_.publish("1.0.1");

  // This release is staged without an asset bundle, so the messages of the asset download are left
  // out.
  const std::vector<std::string> expected = update_messages("Updating 1.0.0 \u2192 1.0.1", false);
  EXPECT_EQ(run_worker(), expected);
  EXPECT_EQ(env_.installed_version(), "1.0.1");
  EXPECT_TRUE(SameTree(before, env_.backup()));
  EXPECT_EQ(env_.state().old_version, "1.0.0");
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.1\n");
}

// The backup, the apply and a rollback the window finishes log under the window's target, like
// the rest of its run: updater.log tells the window's lines from the command line's.
TEST_F(GuiWorker, BackupApplyAndRollbackLogUnderTheWindowsTarget) {
  install("1.0.0");
  install("1.0.1");
  // A rollback cut short before this run left its marker: the run finishes it first.
  write_file(env_.install_dir() / kRestoreMarkerName, "");
  env_.publish("1.0.2");

  LogCapture capture;
  const std::vector<std::string> messages = run_worker();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Done");
  for (const std::string line : {"WARN dm_updater::gui: Previous rollback did not finish; restoring the backup again",
                                 "INFO dm_updater::gui: Rolling back to previous version...",
                                 "INFO dm_updater::gui: Rollback complete. Previous version restored.",
                                 "INFO dm_updater::gui: Creating backup..."})
    EXPECT_TRUE(capture.contains(line)) << line;
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find(" dm_updater: "), std::string::npos) << line;
}

// The window's update after a rollback leaves the rollback's error behind, as the command line does.
TEST_F(GuiWorker, AnUpdateAfterARollbackClearsItsError) {
  install("1.0.0");
  write_file(env_.install_dir() / kStateFileName,
             R"({"status": "rolled_back", "error": "Rollback due to crash loop", "rolled_back_from": "1.0.1"})");
  env_.publish("1.0.2");

  EXPECT_EQ(run_worker(), update_messages("Updating 1.0.0 \u2192 1.0.2", false));
  const UpdateState state = env_.state();
  EXPECT_EQ(state.status, UpdateStatus::Pending);
  EXPECT_EQ(state.new_version, "1.0.2");
  EXPECT_FALSE(state.error.has_value()) << *state.error;
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.2\n");
}

TEST_F(GuiWorker, DeltaUpdateSaysWhatItSavesAndFetchesOnlyTheDelta) {
  // The 1024 * 1024 bytes asked for make the full package show as 1.0 MiB in the message, while
  // the delta is small enough to round to 0.0 MiB.
  const BuiltRelease& from = built_release("1.0.0", 1024 * 1024);
  const BuiltRelease& to = built_release("1.0.1", 1024 * 1024);
  install(from);
  const TreeSnapshot before = env_.installation();
  Manifest manifest = env_.stage(to);
  env_.add_delta(manifest, from, to);
  // Serving comes last, since the delta has to be in the manifest that the worker fetches. It also
  // replaces the manifest that install() had served.
  env_.serve(manifest);

  std::vector<std::string> expected = update_messages("Updating 1.0.0 \u2192 1.0.1", false);
  // Only the text at index 3 differs: a delta passes through the same steps and the same progress
  // values as a full package.
  expected[3] = "Downloading update (0.0 MiB instead of 1.0 MiB)...";
  EXPECT_EQ(run_worker(), expected);
  // The message alone would not prove that the delta was used. The host's record shows that the
  // full package was never asked for.
  EXPECT_TRUE(env_.requests_for("/" + tools::default_package_url("1.0.1")).empty());
  EXPECT_TRUE(SameTree(updated_from(before, from, to), env_.unpacked()));
  EXPECT_TRUE(SameTree(before, env_.backup()));
}

// Two releases behind with no delta: the window says what the chunks cost, and neither the package
// nor a chunk the installation holds is fetched.
TEST_F(GuiWorker, AChunkUpdateSaysWhatItFetchesAndFetchesNoPackage) {
  const test::TempDir dir;
  std::string pack(1 << 20, '\0');
  std::uint32_t x = 7;
  for (char& c : pack) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  const auto release = [&](const std::string& version) {
    const fs::path tree = dir.path() / version;
    write_client_tree(tree, version);
    write_file(tree / "Duskmere.app/Contents/Resources/pack.bin", pack);
    return package_tree(tree, version, dir.path() / (version + ".tar.zst"));
  };
  const BuiltRelease from = release("1.0.0");
  pack.replace(512 << 10, 16 << 10, std::string(16 << 10, 'x'));
  const BuiltRelease to = release("1.0.2");
  install(from);
  const TreeSnapshot before = env_.installation();
  env_.serve(env_.stage(to));

  const std::vector<std::string> messages = run_worker();
  std::vector<std::string> expected = update_messages("Updating 1.0.0 \u2192 1.0.2", false);
  ASSERT_EQ(messages.size(), expected.size()) << fmt::format("{}", fmt::join(messages, " | "));
  EXPECT_EQ(messages[3], "Downloading update (0.1 MiB instead of 1.0 MiB)...");  // the chunks around the edit
  EXPECT_TRUE(env_.requests_for("/" + tools::default_package_url("1.0.2")).empty());
  std::size_t chunks = 0;
  for (const auto& request : env_.host().requests()) chunks += request.path.starts_with("/files/") ? 1 : 0;
  EXPECT_GT(chunks, 0u);
  EXPECT_TRUE(SameTree(updated_from(before, from, to), env_.unpacked()));
  EXPECT_TRUE(SameTree(before, env_.backup()));
}

TEST_F(GuiWorker, UpToDateTouchesNothingAndStartsTheClient) {
  install("1.0.0");
  // Kept as raw text, so that even a rewrite of the state with the same meaning would fail the
  // comparison below.
  const std::string state_text = read_file(env_.install_dir() / kStateFileName);
  const TreeSnapshot before = env_.installation();

  // With nothing to download, the progress jumps from 0.05 to 1.00.
  const std::vector<std::string> expected = {
      "Checking for updates...", "0.05", "Up to date (1.0.0)", "1.00", "Launching", "Done"};
  EXPECT_EQ(run_worker(), expected);
  EXPECT_EQ(read_file(env_.install_dir() / kStateFileName), state_text);
  EXPECT_TRUE(SameTree(before, env_.installation()));
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.0\n");
}

TEST_F(GuiWorker, CrashLoopRestoresTheBackupWithoutFetching) {
  // Installation and backup carry different versions, so the version found afterwards tells which
  // of the two is in place.
  write_client_tree(env_.install_dir(), "2.0.0");
  write_client_tree(env_.install_dir() / kBackupDirName, "1.0.0");
  // The resolution of system_clock differs between standard libraries, so the time is cast to
  // nanoseconds explicitly.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Two starts are already counted, with a time ten seconds back, so the worker goes back to the
  // backup instead of counting a third start.
  write_file(env_.install_dir() / kStateFileName, pending_state_json(2, now - 10s));

  // "Checking for updates..." is absent because the local state alone decides this run.
  const std::vector<std::string> expected = {"Rolling back...", "Launching", "Done"};
  EXPECT_EQ(run_worker(), expected);
  const UpdateState state = env_.state();
  EXPECT_EQ(state.status, UpdateStatus::RolledBack);
  EXPECT_EQ(state.error, "Rollback due to crash loop");
  EXPECT_EQ(env_.installed_version(), "1.0.0");
  // The host is up and would have answered, so an empty record means the worker never asked.
  EXPECT_TRUE(env_.host().requests().empty());
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.0\n");
}

// The state is the same as in the test above but there is no backup directory. The run still
// begins with "Rolling back...", then counts this start, from 2 to 3, and launches 2.0.0 with the
// state left pending.
TEST_F(GuiWorker, CrashLoopWithoutBackupCountsTheStartAndLaunches) {
  write_client_tree(env_.install_dir(), "2.0.0");
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  write_file(env_.install_dir() / kStateFileName, pending_state_json(2, now - 10s));

  const std::vector<std::string> expected = {"Rolling back...", "Launching", "Done"};
  EXPECT_EQ(run_worker(), expected);
  const UpdateState state = env_.state();
  EXPECT_EQ(state.status, UpdateStatus::Pending);
  EXPECT_EQ(state.startup_attempts, 3u);
  EXPECT_EQ(env_.installed_version(), "2.0.0");
}

TEST_F(GuiWorker, CrashLoopAfterAFirstInstallKeepsTheClientAndLaunchesIt) {
  install("1.0.0");  // into an empty directory: its backup holds no client
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Replaces the state written by install(), so the client just installed looks as if it had
  // failed to start twice.
  write_file(env_.install_dir() / kStateFileName, pending_state_json(2, now - 10s));

  LogCapture capture;
  const std::vector<std::string> expected = {"Rolling back...", "Launching", "Done"};
  EXPECT_EQ(run_worker(), expected);
  EXPECT_TRUE(
      capture.contains("WARN dm_updater::gui: The backup holds no client to go back to; starting the installed one"));
  // Restoring a backup without a client would leave nothing to start, so the installed version has
  // to stay and its state remains pending.
  EXPECT_EQ(env_.installed_version(), "1.0.0");
  EXPECT_EQ(env_.state().status, UpdateStatus::Pending);
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.0\n");
}

TEST_F(GuiWorker, AReleaseRolledBackFromIsNotInstalledAgain) {
  install("1.0.0");
  // The release named in rolled_back_from is the one published next, which is what makes the
  // worker stay on 1.0.0.
  write_file(env_.install_dir() / kStateFileName,
             R"({"status": "rolled_back", "new_version": "1.0.2", "rolled_back_from": "1.0.2"})");
  env_.publish("1.0.2");

  LogCapture capture;
  const std::vector<std::string> expected = {
      "Checking for updates...", "0.05", "Staying on 1.0.0 (1.0.2 was rolled back)", "1.00", "Launching", "Done"};
  EXPECT_EQ(run_worker(), expected);
  EXPECT_TRUE(
      capture.contains("INFO dm_updater::gui: Not installing 1.0.2 again: this installation was rolled back "
                       "from this release after it failed to start; staying on 1.0.0 (`update --force` "
                       "installs it anyway)"));
  // The manifest is fetched to reach the decision, but the package itself must not be.
  EXPECT_TRUE(env_.requests_for("/duskmere-1.0.2-macos-universal.tar.zst").empty());
  EXPECT_EQ(env_.installed_version(), "1.0.0");
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.0\n");
}

TEST_F(GuiWorker, AReleaseItsRolloutHasNotReachedIsComingAndTheInstalledClientStarts) {
  install("1.0.0");
  Manifest manifest = env_.stage(built_release("1.0.2"));
  // The only phase stands at 0%, so the outcome does not depend on the place that this
  // installation's id gives it.
  manifest.rollout = Rollout{.phases = {{0, 0}}, .paused_percent = {}};
  env_.serve(manifest);

  LogCapture capture;
  const std::vector<std::string> expected = {
      "Checking for updates...", "0.05", "Up to date (1.0.0); 1.0.2 is coming", "1.00", "Launching", "Done"};
  EXPECT_EQ(run_worker(), expected);
  // Read after the run, so the expected place is worked out from the id on disk with the updater's
  // own functions and holds for whatever id that is.
  const std::string id = read_file(env_.install_dir() / kInstallationIdName);
  EXPECT_TRUE(capture.contains(
      fmt::format("INFO dm_updater::gui: Not installing 1.0.2 yet: it is rolled out to 0% of players and this "
                  "installation's place is {:.2f} (`update --ignore-rollout` installs it now)",
                  shown_place(rollout_place(id, "1.0.2")))));
  const std::vector<std::string> lines = capture.lines();
  // The reason for holding the release back has to be logged exactly once in a run.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Not installing") != std::string::npos; }),
            1);
  EXPECT_TRUE(env_.requests_for("/duskmere-1.0.2-macos-universal.tar.zst").empty());
  EXPECT_EQ(env_.installed_version(), "1.0.0");
  EXPECT_EQ(env_.wait_for_client(), "Duskmere client started 1.0.0\n");
}

// The last message of a run that failed before changing anything.
std::optional<gui::Error> final_error(gui::Receiver& receiver) {
  // A later Error replaces an earlier one and other messages are skipped. The result stays empty
  // if the run sent no Error, which the caller has to check.
  std::optional<gui::Error> last;
  while (auto message = receiver.try_receive()) {
    if (const auto* error = std::get_if<gui::Error>(&*message)) last = *error;
  }
  return last;
}

std::optional<gui::Error> GuiWorker::run_to_error() {
  gui::MessageQueue queue = gui::make_message_queue();
  run_gui_worker("dev", env_.install_dir(), HttpOptions{}, SigningKeys{}, queue.sender, cancel_);
  return final_error(queue.receiver);
}

// A failed run offers to start the installed client only when that client is there, unchanged,
// and no apply or restore is left unfinished; the error also goes into the log.
TEST_F(GuiWorker, AFailureOffersPlayOnlyWithAnUnchangedInstalledClient) {
  struct Case {
    const char* name;
    bool client;
    const char* state;
    bool can_play;
  };
  env_.host().stop();  // the host is down
  for (const Case& c : {Case{"client installed", true, R"({"status": "success"})", true},
                        Case{"no client", false, R"({"status": "success"})", false},
                        Case{"apply unfinished", true, R"({"status": "applying", "new_version": "1.0.1"})", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(remove_tree(env_.install_dir()));
    if (c.client) write_client_tree(env_.install_dir(), "1.0.0");
    write_file(env_.install_dir() / kStateFileName, c.state);

    LogCapture capture;
    const std::optional<gui::Error> error = run_to_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->text.starts_with("Failed to fetch update manifest: ")) << error->text;
    EXPECT_EQ(error->can_play, c.can_play);
    EXPECT_TRUE(capture.contains("ERROR dm_updater::gui: Update failed: " + error->text));
  }
}

// An update that failed without changing the installation, or that was put back from the backup,
// leaves the installed client to play, as when the host is down.
TEST_F(GuiWorker, AnUpdateRefusedForWantOfRoomOffersPlay) {
  ScopedTmpfs disk(env_.install_dir(), "4608k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  install(built_release("1.0.0", 0, 1 << 20));
  write_file(env_.install_dir() / "saves.bin", std::string(1 << 20, 's'));
  const TreeSnapshot before = env_.installation();
  const TreeSnapshot backup_before = env_.backup();
  env_.serve(env_.stage(built_release("1.0.1", 0, 1 << 20)));

  const std::optional<gui::Error> error = run_to_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->text.starts_with("Not enough room to install 1.0.1: ")) << error->text;
  EXPECT_TRUE(error->can_play);
  EXPECT_TRUE(env_.requests_for("/" + tools::default_package_url("1.0.1")).empty());
  EXPECT_TRUE(SameTree(before, env_.installation()));
  EXPECT_TRUE(SameTree(backup_before, env_.backup()));
}

TEST_F(GuiWorker, ADeltaFailedPartWayAndPutBackOffersPlay) {
  const BuiltRelease& from = built_release("1.0.0", 0, 64 * 1024);
  const BuiltRelease& to = built_release("1.0.1", 0, 64 * 1024);
  install(from);
  const TreeSnapshot before = env_.installation();
  publish_delta_failing_part_way(from, to);
  fs::remove(env_.host_root() / tools::default_package_url("1.0.1"));

  const std::optional<gui::Error> error = run_to_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->can_play) << error->text;
  EXPECT_TRUE(SameTree(before, env_.installation()));
  EXPECT_EQ(env_.state().status, UpdateStatus::Downloading);
}

TEST_F(GuiWorker, FailuresEndWithTheWholeErrorChainOnOneLine) {
  // Nothing published: the manifest request fails.
  std::vector<std::string> messages = run_worker();
  // The third message, after the first status and 0.05, is the error, and nothing follows it.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Checking for updates...");
  EXPECT_TRUE(messages[2].starts_with("Error: Failed to fetch update manifest: ")) << messages[2];

  Manifest manifest = env_.stage(built_release("1.0.0"));
  // The manifest is now served and readable, but its first package is for another platform, so the
  // run gets past the fetch and fails at choosing a package.
  manifest.files.front().platform = "windows-x64";
  env_.serve(manifest);
  // Used only in the failure output below. The file is read only if it exists, since a run that
  // fails this early leaves no state behind.
  const std::string state_before =
      fs::exists(env_.install_dir() / kStateFileName) ? read_file(env_.install_dir() / kStateFileName) : std::string();
  messages = run_worker();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Error: No package for platform: macos-universal");
  EXPECT_FALSE(fs::exists(env_.install_dir() / kStateFileName)) << state_before;
}

// The window goes through the same steps as the command line: a release that turns directories
// into a link and a file installs from its package, and a player's file in one refuses it before
// the backup, the error naming the file, the installed client still playable.
TEST_F(GuiWorker, AReleaseTurningDirectoriesIntoALinkAndAFileIsInstalledFromItsPackage) {
  const BuiltRelease first = retyping_release(env_.home(), "1.0.0");
  const BuiltRelease second = retyping_release(env_.home(), "2.0.0");
  for (const bool player_file : {true, false}) {
    SCOPED_TRACE(player_file ? "with a player's file" : "only the release's files");
    ASSERT_TRUE(remove_tree(env_.install_dir()));
    install(first);
    const fs::path mod = env_.install_dir() / kRetypedLink / "my.mod";
    if (player_file) write_file(mod, "the player's mod");
    const TreeSnapshot before = env_.unpacked();
    env_.serve(env_.stage(second));

    gui::MessageQueue queue = gui::make_message_queue();
    run_gui_worker("dev", env_.install_dir(), HttpOptions{}, SigningKeys{}, queue.sender, cancel_);
    if (!player_file) {
      EXPECT_EQ(drain(queue.receiver), update_messages("Updating 1.0.0 \u2192 2.0.0", false));
      EXPECT_TRUE(SameTree(updated_from(before, first, second), env_.unpacked()));
      EXPECT_EQ(env_.backup_version(), "1.0.0");
      continue;
    }
    const std::optional<gui::Error> error = final_error(queue.receiver);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(
        error->text.starts_with("Cannot install 2.0.0 over directories holding files the release did not "
                                "install (move them elsewhere and try again): " +
                                kRetypedLink + " is a directory where 2.0.0 has a link"))
        << error->text;
    EXPECT_TRUE(Contains(error->text, kRetypedLink + "/my.mod"));
    EXPECT_TRUE(error->can_play);
    EXPECT_TRUE(SameTree(before, env_.unpacked()));
    EXPECT_EQ(read_file(mod), "the player's mod");
  }
}

TEST_F(GuiWorker, CancelDuringTheDownloadStopsSilentlyAndTheNextRunResumes) {
  env_.serve(env_.stage(built_release("1.0.0", 512 * 1024)));
  env_.host().set_bytes_per_second(128 * 1024);
  gui::MessageQueue queue = gui::make_message_queue();
  std::thread worker(run_gui_worker, "dev", env_.install_dir(), HttpOptions{}, SigningKeys{}, queue.sender, cancel_);
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = queue.receiver.try_receive();
    if (!message) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    seen.push_back(token(*message));
    if (std::holds_alternative<gui::Progress>(*message) && std::get<gui::Progress>(*message).fraction > 0.2F) break;
  }
  cancel_->store(true);
  worker.join();
  const std::vector<std::string> after = drain(queue.receiver);
  for (const std::string& t : after) EXPECT_FALSE(t.starts_with("Error") || t == "Done" || t == "Launching") << t;
  EXPECT_EQ(env_.state().status, UpdateStatus::Downloading);
  const fs::path partial = env_.install_dir() / kStagingDirName / tools::default_package_url("1.0.0");
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_LT(fs::file_size(partial), built_release("1.0.0", 512 * 1024).digest.size);

  env_.host().set_bytes_per_second(0);
  cancel_->store(false);
  const std::vector<std::string> resumed = run_worker();
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.back(), "Done");
  const auto requests = env_.requests_for("/" + tools::default_package_url("1.0.0"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests.back().range.empty());
  EXPECT_EQ(env_.installed_version(), "1.0.0");
}

TEST_F(GuiWorker, CancelBeforeTheFirstCheckpointSendsNothing) {
  env_.publish("1.0.0");
  cancel_->store(true);
  // Not even "Checking for updates..." is sent, as the flag is looked at before the first message.
  EXPECT_EQ(run_worker(), std::vector<std::string>());
  EXPECT_TRUE(env_.host().requests().empty());
}

TEST_F(GuiWorker, AnApplyCutShortKeepsTheLastGoodBackupAndIsFinished) {
  install("1.0.0");
  const TreeSnapshot good = env_.installation();
  // The last good installation as the run that was cut short had backed it up.
  const fs::path copy = env_.home() / "good";
  // The reserved names are left out of the copy, as they are no part of the client. The copy is
  // made outside the installation and moved in afterwards.
  const Status copied = copy_dir_recursive(env_.install_dir(), copy, kReservedNames);
  ASSERT_TRUE(copied) << copied.error().joined();
  // install() has left a backup of its own here, and a rename cannot replace a directory that has
  // files in it.
  ASSERT_TRUE(remove_tree(env_.install_dir() / kBackupDirName));
  fs::rename(copy, env_.install_dir() / kBackupDirName);
  // The run that was cut short had unpacked part of 1.0.1 over the installation.
  write_file(env_.install_dir() / "Duskmere.app/Contents/Resources/version.txt", "1.0.1 (half)");
  write_file(env_.install_dir() / kStateFileName,
             R"({"status": "applying", "new_version": "1.0.1", "old_version": "1.0.0"})");
  env_.publish("1.0.1");

  const std::vector<std::string> messages = run_worker();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Done");
  EXPECT_EQ(env_.installed_version(), "1.0.1");
  // A new backup made by this run would have held the file marked "1.0.1 (half)". Equality with
  // the earlier snapshot shows that the old backup was kept.
  EXPECT_TRUE(SameTree(good, env_.backup()));
  EXPECT_EQ(env_.state().status, UpdateStatus::Pending);
}

// The window closed while the full package downloads after a delta failed part way: the run ends
// with the installation as it was before the update, never between two releases.
TEST_F(GuiWorker, CancelAfterADeltaFailedPartWayPutsTheBackupBack) {
  const BuiltRelease& from = built_release("1.0.0", 512 * 1024, 64 * 1024);
  const BuiltRelease& to = built_release("1.0.1", 512 * 1024, 64 * 1024);
  install(from);
  const TreeSnapshot before = env_.installation();
  publish_delta_failing_part_way(from, to);
  env_.host().set_bytes_per_second(64 * 1024);

  gui::MessageQueue queue = gui::make_message_queue();
  std::thread worker(run_gui_worker, "dev", env_.install_dir(), HttpOptions{}, SigningKeys{}, queue.sender, cancel_);
  bool installing = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cancel_->load() && std::chrono::steady_clock::now() < deadline) {
    auto message = queue.receiver.try_receive();
    if (!message) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const std::string t = token(*message);
    if (t == "Installing...") installing = true;
    if (installing && t == "Downloading...") cancel_->store(true);
  }
  worker.join();
  ASSERT_TRUE(cancel_->load()) << "the full package was never fetched after the delta";
  for (const std::string& t : drain(queue.receiver))
    EXPECT_FALSE(t.starts_with("Error") || t == "Done" || t == "Launching") << t;
  EXPECT_TRUE(SameTree(before, env_.installation()));
  EXPECT_EQ(env_.state().status, UpdateStatus::Downloading);
  EXPECT_FALSE(fs::exists(env_.install_dir() / kApplyMarkerName));
}

// A run cut short after the local copy already named the new release (as an older updater saved
// it) while the state still says `applying`: the apply is done again, not called up to date.
TEST_F(GuiWorker, ApplyingWithACopyNamingTheNewReleaseFinishesTheApply) {
  install("1.0.0");
  const TreeSnapshot good = env_.installation();
  env_.publish("1.0.1");
  // Run directly instead of through install(), whose state would be overwritten below anyway. It
  // leaves a local manifest naming 1.0.1 and a backup that holds 1.0.0.
  RunResult r = env_.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  write_file(env_.install_dir() / "Duskmere.app/Contents/Resources/version.txt", "1.0.1 (half)");
  write_file(env_.install_dir() / kStateFileName,
             R"({"status": "applying", "new_version": "1.0.1", "old_version": "1.0.0"})");

  // The installed version comes from the local manifest and not from the spoiled version.txt, so
  // the same version stands on both sides of the arrow.
  std::vector<std::string> expected = update_messages("Updating 1.0.1 \u2192 1.0.1", false);
  EXPECT_EQ(run_worker(), expected);
  EXPECT_EQ(env_.installed_version(), "1.0.1");
  EXPECT_TRUE(SameTree(good, env_.backup())) << "the backup must still be the last good installation";
  EXPECT_EQ(env_.state().status, UpdateStatus::Pending);
}

// What a refused update must leave alone: the installation, its backup and the state file.
struct Untouched {
  TreeSnapshot tree;
  TreeSnapshot backup;
  std::string state;
  explicit Untouched(const UpdaterEnv& env)
      : tree(env.installation()), backup(env.backup()), state(read_file(env.install_dir() / kStateFileName)) {}
  void expect_same(const UpdaterEnv& env) const {
    EXPECT_TRUE(SameTree(tree, env.installation()));
    EXPECT_TRUE(SameTree(backup, env.backup()));
    EXPECT_EQ(read_file(env.install_dir() / kStateFileName), state);
  }
};

// The messages of a run that ended in an error before the backup: the installation is untouched,
// so the window offers to start the installed client.
void expect_refused_before_the_backup(const std::vector<std::string>& messages, const std::string& error) {
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Error: " + error);
  for (const std::string& m : messages) EXPECT_NE(m, "Creating backup...") << "the run went on after the refusal";
}

TEST_F(GuiWorker, APackageWithAnotherDigestIsRefusedAndNothingIsInstalled) {
  install("1.0.0");
  Manifest manifest = env_.stage(built_release("1.0.1"));
  manifest.files.front().sha256 = std::string(64, 'a');
  env_.serve(manifest);
  const TreeSnapshot tree = env_.installation();
  const TreeSnapshot backup = env_.backup();

  expect_refused_before_the_backup(run_worker(), "Package verification failed: SHA-256 mismatch: expected " +
                                                     std::string(64, 'a') + ", got " +
                                                     built_release("1.0.1").digest.sha256);
  EXPECT_EQ(env_.installed_version(), "1.0.0");
  EXPECT_TRUE(SameTree(tree, env_.installation()));
  EXPECT_TRUE(SameTree(backup, env_.backup()));
  EXPECT_EQ(env_.state().status, UpdateStatus::Downloading);
  EXPECT_FALSE(fs::exists(env_.install_dir() / kApplyMarkerName));
}

// The window on a channel whose manifests must be signed, given keys made by the test as the entry
// point gives the build's: "trusted" is the channel's key, "other" one it does not know.
class GuiWorkerSigned : public GuiWorker {
 protected:
  void SetUp() override {
    for (const char* name : {"trusted", "other"}) {
      const auto key = tools::generate_signing_key(key_file(name));
      ASSERT_TRUE(key) << key.error().joined();
      if (std::string_view(name) == "trusted") {
        keys_.settings["INT"] = public_key_text(*key);
        fingerprint_ = key_fingerprint(*key);
      }
    }
  }
  fs::path key_file(std::string_view name) const { return env_.home() / (std::string(name) + ".pem"); }

  // The release of `version` for the int channel, published at `published_at` and signed by `key`.
  Manifest signed_release(std::string_view version, std::string_view published_at, std::string_view key = "trusted") {
    Manifest manifest = env_.stage(built_release(version));
    manifest.channel = "int";
    manifest.published_at = published_at;
    sign(manifest, key);
    return manifest;
  }
  void sign(Manifest& manifest, std::string_view key) const {
    const Status signed_ok = tools::sign_manifest(manifest, key_file(key));
    EXPECT_TRUE(signed_ok) << (signed_ok ? "" : signed_ok.error().joined());
  }

  std::vector<std::string> run_signed() { return run_worker("int", keys_); }

  // Installs `manifest` through the window with the keys, and marks the client started once.
  void install_signed(const Manifest& manifest) {
    env_.serve(manifest);
    LogCapture capture;
    const std::vector<std::string> messages = run_signed();
    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(messages.back(), "Done");
    EXPECT_TRUE(capture.contains(
        fmt::format("INFO dm_updater::manifest: Manifest signature verified for int channel (key {})", fingerprint_)));
    EXPECT_EQ(env_.wait_for_client(), fmt::format("Duskmere client started {}\n", manifest.version));
    write_file(env_.install_dir() / kStateFileName, R"({"status": "success"})");
    std::error_code ec;
    fs::remove(env_.marker(), ec);
  }

  SigningKeys keys_;
  std::string fingerprint_;
};

struct SignedRefusal {
  std::string name;
  std::function<void(Manifest&)> spoil;  // applied to the signed manifest of 2.0.0
  std::string error;
};

TEST_F(GuiWorkerSigned, ManifestsTheKeysDoNotAcceptAreRefusedBeforeAnyDownload) {
  const std::string failed = "Manifest signature verification failed for int channel: ";
  const std::string refused = failed + fmt::format("no configured key accepts it ({})", fingerprint_);
  const SignedRefusal cases[] = {
      {"unsigned", [](Manifest& m) { m.signature.reset(); }, "Manifest has no signature; the int channel requires one"},
      {"signed by another key", [this](Manifest& m) { sign(m, "other"); }, refused},
      {"digest changed after signing", [](Manifest& m) { m.files.front().sha256 = std::string(64, 'a'); }, refused},
      {"malformed signature", [](Manifest& m) { m.signature = "not base64!"; },
       failed + "the signature is not 64 bytes of base64"},
  };
  install_signed(signed_release("1.0.0", "2025-03-01T12:00:00Z"));
  const Untouched before(env_);
  for (const SignedRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest = signed_release("2.0.0", "2025-03-02T12:00:00Z");
    c.spoil(manifest);
    env_.serve(manifest);
    expect_refused_before_the_backup(run_signed(), c.error);
    before.expect_same(env_);
    EXPECT_TRUE(env_.requests_for("/" + tools::default_package_url("2.0.0")).empty());
    EXPECT_EQ(env_.installed_version(), "1.0.0");
  }
}

TEST_F(GuiWorkerSigned, AnOlderSignedManifestServedAgainIsRefused) {
  const Manifest old_release = signed_release("1.0.0", "2025-01-10T08:00:00Z");
  install_signed(old_release);
  const Manifest current = signed_release("2.0.0", "2025-03-01T12:00:00Z");
  install_signed(current);
  const Untouched before(env_);

  env_.serve(old_release);
  expect_refused_before_the_backup(run_signed(),
                                   "Refusing manifest published at 2025-01-10T08:00:00Z before the installed "
                                   "release's 2025-03-01T12:00:00Z");
  before.expect_same(env_);
  EXPECT_EQ(env_.installed_version(), "2.0.0");
  EXPECT_EQ(env_.requests_for("/" + tools::default_package_url("1.0.0")).size(), 1u);  // its own install only

  // Without keys the channel is in development mode, where the older release is installed.
  const std::vector<std::string> unkeyed = run_worker("int");
  ASSERT_FALSE(unkeyed.empty());
  EXPECT_EQ(unkeyed.back(), "Done");
  EXPECT_EQ(env_.installed_version(), "1.0.0");
}

// An update taken past its rollout (--ignore-rollout) and killed inside tar: the window's run,
// held back by the same rollout, finishes it; with another release published and held back, it
// puts the backup back instead. Either way the client it starts is whole.
TEST_F(GuiWorker, AnApplyCutShortIsFinishedOrPutBackWhateverTheRolloutSays) {
  struct Case {
    const char* name;
    const char* published;  // when the host moved on to another release
    const char* started;
    UpdateStatus status;
  };
  for (const Case& c : {Case{"same release", "1.0.2", "1.0.2", UpdateStatus::Pending},
                        Case{"another release", "1.0.3", "1.0.1", UpdateStatus::RolledBack}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(remove_tree(env_.install_dir()));
    install("1.0.0");
    install("1.0.1");
    const TreeSnapshot good = env_.installation();
    auto publish_held = [&](std::string_view version) {
      Manifest manifest = env_.stage(built_release(version));
      manifest.rollout = Rollout{.phases = {{0, 0}}, .paused_percent = {}};
      env_.serve(manifest);
    };
    publish_held("1.0.2");
    ASSERT_NO_FATAL_FAILURE(cut_apply(env_, true, {"update", "--no-launch", "--ignore-rollout"}));
    ASSERT_EQ(env_.state().status, UpdateStatus::Applying);
    publish_held(c.published);
    fs::remove(env_.marker());

    const std::vector<std::string> messages = run_worker();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Done");
    EXPECT_EQ(env_.wait_for_client(), fmt::format("Duskmere client started {}\n", c.started));
    EXPECT_EQ(env_.state().status, c.status);
    EXPECT_TRUE(SameTree(good, env_.backup()));
    if (c.status == UpdateStatus::RolledBack) {
      EXPECT_TRUE(SameTree(good, env_.installation()));
    }
    EXPECT_FALSE(fs::exists(env_.install_dir() / kApplyMarkerName));
  }
}

TEST(InstallCheck, ListLiteralEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(list_literal({}), "[]");
  EXPECT_EQ(list_literal({"a", "b c"}), R"(["a", "b c"])");
  EXPECT_EQ(list_literal({"q\"x", "back\\slash", "line\nfeed", std::string("bell\a")}),
            R"(["q\"x", "back\\slash", "line\nfeed", "bell\u0007"])");
}

}  // namespace
}  // namespace dm::test
