// The progress window: its pure logic (title, progress text, messages, what a frame does), the
// message queue between the worker and the window, and the real window under a private X server,
// both in this process with scripted workers and through the built updater.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/build_info.hpp"
#include "gui/messages.hpp"
#include "gui/window.hpp"
#include "gui/window_state.hpp"
#include "install/layout.hpp"
#include "support/e2e_env.hpp"
#include "support/xvfb.hpp"

namespace dm::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Pure logic ----------------------------------------------------------------------------

TEST(WindowTitle, ProdShowsTheVersionOtherChannelsTheirUpperCaseNameAndBuild) {
  struct Case {
    std::string channel;
    std::string expected;
  };
  const Case cases[] = {
      {"prod", "Duskmere Updater - v1a2b3c4d"},
      {"Prod", "Duskmere Updater - PROD/1a2b3c4d#42"},
      {"PROD", "Duskmere Updater - PROD/1a2b3c4d#42"},
      {"dev", "Duskmere Updater - DEV/1a2b3c4d#42"},
      {"qa-2z", "Duskmere Updater - QA-2Z/1a2b3c4d#42"},
      // Only a-z change: multi-byte characters keep every byte.
      {"t\xc3\xa9st\xff", "Duskmere Updater - T\xc3\xa9ST\xff/1a2b3c4d#42"},
      {"", "Duskmere Updater - /1a2b3c4d#42"},
  };
  for (const Case& c : cases) EXPECT_EQ(window_title(c.channel, "1a2b3c4d", 42), c.expected) << c.channel;
}

TEST(ProgressText, TruncatedWholePercentOfTheClampedFraction) {
  const std::pair<float, std::string> cases[] = {
      {0.0F, "0%"},          {0.05F, "5%"},  {0.52F, "52%"}, {0.999F, "99%"},
      {1.0F, "100%"},        {2.0F, "100%"}, {-1.0F, "0%"},  {std::numeric_limits<float>::infinity(), "100%"},
      {std::nanf(""), "0%"},
  };
  for (const auto& [fraction, expected] : cases) EXPECT_EQ(progress_text(fraction), expected) << fraction;
  EXPECT_EQ(clamped_progress(0.52F), 0.52F);
  EXPECT_EQ(clamped_progress(-0.5F), 0.0F);
  EXPECT_EQ(clamped_progress(1.5F), 1.0F);
}

TEST(WindowState, StartsWithStartingAndNothingElse) {
  const WindowState state = initial_window_state("int");
  EXPECT_EQ(state.channel_name, "int");
  EXPECT_EQ(state.status_text, "Starting...");
  EXPECT_FALSE(state.error_text);
  EXPECT_EQ(state.progress, 0.0F);
  EXPECT_FALSE(state.done);
  EXPECT_EQ(frame_end(state), FrameEnd::Nothing);
}

struct MessageCase {
  std::string name;
  std::vector<GuiMessage> messages;
  std::string status;
  float progress;
  std::optional<std::string> error;
  bool done;
  FrameEnd end;
};

// Each row goes through a real queue and one drain, as a frame reads it.
TEST(WindowState, DrainAppliesEveryQueuedMessageInOrder) {
  const MessageCase cases[] = {
      {"status_and_progress",
       {Status{"Downloading..."}, Progress{0.25F}},
       "Downloading...",
       0.25F,
       {},
       false,
       FrameEnd::Nothing},
      {"later_messages_win",
       {Status{"a"}, Progress{0.5F}, Status{"b"}, Progress{0.75F}},
       "b",
       0.75F,
       {},
       false,
       FrameEnd::Nothing},
      {"done_closes_at_once", {Progress{1.0F}, Done{}}, "Starting...", 1.0F, {}, true, FrameEnd::CloseNow},
      {"launching",
       {Status{"Verifying..."}, Launching{}, Done{}},
       "Launching Duskmere...",
       0.0F,
       {},
       true,
       FrameEnd::CloseNow},
      {"error_then_done_stays_open",
       {Error{"Failed: x: y"}, Done{}},
       "Starting...",
       0.0F,
       "Failed: x: y",
       true,
       FrameEnd::ErrorAndClose},
      {"done_then_error_stays_open",
       {Done{}, Error{"late"}},
       "Starting...",
       0.0F,
       "late",
       true,
       FrameEnd::ErrorAndClose},
      {"status_after_error_keeps_error", {Error{"e"}, Status{"s"}}, "s", 0.0F, "e", true, FrameEnd::ErrorAndClose},
      {"out_of_range_progress_kept_as_sent", {Progress{1.5F}}, "Starting...", 1.5F, {}, false, FrameEnd::Nothing},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessageQueue queue = make_message_queue();
    for (const GuiMessage& m : c.messages) queue.sender.send(m);
    WindowState state = initial_window_state("dev");
    EXPECT_EQ(drain(queue.receiver, state), c.messages.size());
    EXPECT_EQ(state.status_text, c.status);
    EXPECT_EQ(state.progress, c.progress);
    EXPECT_EQ(state.error_text, c.error);
    EXPECT_EQ(state.done, c.done);
    EXPECT_EQ(frame_end(state), c.end);
    EXPECT_EQ(drain(queue.receiver, state), 0U);  // the queue is empty afterwards
  }
}

TEST(SpaceScale, SpacesGiveWayOnlyAsMuchAsNeeded) {
  EXPECT_EQ(space_scale(200.0F, 50.0F, 100.0F), 1.0F);  // fits
  EXPECT_EQ(space_scale(200.0F, 50.0F, 175.0F), 0.5F);
  EXPECT_EQ(space_scale(200.0F, 50.0F, 250.0F), 0.0F);  // cannot fit: no spaces at all
  EXPECT_EQ(space_scale(200.0F, 0.0F, 250.0F), 1.0F);
}

// ---- The queue ----------------------------------------------------------------------------

TEST(MessageQueue, FirstInFirstOutPerSenderAcrossThreads) {
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  MessageQueue queue = make_message_queue();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([sender = queue.sender, s] {
      for (int i = 0; i < kEach; ++i) sender.send(Status{fmt::format("{} {}", s, i)});
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (std::optional<GuiMessage> m = queue.receiver.try_receive()) {
    ASSERT_TRUE(std::holds_alternative<Status>(*m));
    int sender = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(std::get<Status>(*m).text.c_str(), "%d %d", &sender, &index), 2);
    ASSERT_EQ(index, next[static_cast<std::size_t>(sender)]++) << "sender " << sender;
    ++total;
  }
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(MessageQueue, KeepsTheKindAndOrderOfMixedMessages) {
  MessageQueue queue = make_message_queue();
  queue.sender.send(Progress{0.5F});
  queue.sender.send(Launching{});
  queue.sender.send(Error{"x"});
  queue.sender.send(Done{});
  std::vector<std::size_t> kinds;
  while (std::optional<GuiMessage> m = queue.receiver.try_receive()) kinds.push_back(m->index());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 4, 2, 3}));
}

// The worker may outlive the window: its sends must neither block nor pile up in a queue nobody
// reads.
TEST(MessageQueue, SendingAfterTheReceiverIsGoneIsDropped) {
  std::optional<Sender> sender;
  {
    MessageQueue queue = make_message_queue();
    sender = queue.sender;
    EXPECT_TRUE(sender->send(Status{"queued, never read"}));
  }
  auto sends = std::async(std::launch::async, [&] {
    int queued = 0;
    for (int i = 0; i < 1000; ++i) queued += sender->send(Error{"nobody listens"}) ? 1 : 0;
    return queued;
  });
  ASSERT_EQ(sends.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a send blocked";
  EXPECT_EQ(sends.get(), 0);
}

TEST(MessageQueue, MovedReceiverKeepsTheQueue) {
  MessageQueue queue = make_message_queue();
  queue.sender.send(Status{"a"});
  Receiver moved = std::move(queue.receiver);
  queue.sender.send(Status{"b"});
  WindowState state = initial_window_state("dev");
  EXPECT_EQ(drain(moved, state), 2U);
  EXPECT_EQ(state.status_text, "b");
}

// ---- Without a display -------------------------------------------------------------------

TEST(GuiBinary, WithoutDisplayFailsWithTheToolkitErrorAndNeverStartsTheUpdate) {
  test::UpdaterEnv env;  // its environment has no DISPLAY
  env.publish("1.0.0");
  const test::RunResult r = env.run({"--gui"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: GUI error: ")) << r.err;
  EXPECT_TRUE(r.err.find("DISPLAY") != std::string::npos) << r.err;
  const std::string log = test::read_file(env.install_dir() / kLogFileName);
  EXPECT_TRUE(
      test::Contains(log, fmt::format(" INFO GUI mode starting: tool={}, channel={}, install_dir={}\n",
                                      build::tool_type(), build::default_channel(), env.install_dir().string())));
  EXPECT_TRUE(test::Contains(log, fmt::format(" INFO Build: {}#{}\n", build::build_version(), build::build_number())));
  EXPECT_TRUE(env.requests_for("/manifest.json").empty());
}

// ---- Under a private X server --------------------------------------------------------------

// The window has no window manager here, so it sits at the screen's origin; Close spans the panel
// at its bottom edge.
constexpr int kCloseX = kWindowWidth / 2;
constexpr int kCloseY = kWindowHeight - 18;
constexpr test::Rgb kRed{255, 0, 0};

std::string no_window_report(test::BackgroundProcess& updater, const test::UpdaterEnv& env, const fs::path& output,
                             const std::string& display);

class GuiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = test::Xvfb::missing_program(); !missing.empty())
      GTEST_SKIP() << missing << " is not installed (scripts/install-deps.sh installs it); window tests need it";
    const dm::Status started = xvfb_.start();
    ASSERT_TRUE(started) << started.error().joined();
  }

  const std::string& display() const { return xvfb_.display(); }

  unsigned long wait_for_window(const std::string& title) const {
    std::vector<unsigned long> found;
    // A generous guard: on a loaded machine a cold start of an OpenGL program is slow.
    test::wait_until([&] { return !(found = test::find_windows(display(), title)).empty(); }, 60s);
    return found.empty() ? 0 : found.front();
  }

  // The screen once `shown` holds for it, kept as `name` in the artifact directory.
  test::Image wait_for_screen(const std::string& name, const std::function<bool(const test::Image&)>& shown) const {
    test::Image image;
    std::string failure;
    const fs::path png = test::artifact_dir() / name;
    const bool ok = test::wait_until([&] {
      Result<test::Image> shot = xvfb_.screenshot(png);
      if (!shot) failure = shot.error().joined();
      if (shot) image = std::move(*shot);
      return shot && shown(image);
    });
    EXPECT_TRUE(ok) << "the screen never showed what " << name << " waits for; last screenshot: " << png << " "
                    << failure;
    return image;
  }
  // Red text on a screen that has settled (two screenshots alike: a scroll bar, for one, comes a
  // frame after the text it belongs to).
  test::Image wait_for_red_text(const std::string& name) const {
    std::vector<test::Rgb> previous;
    return wait_for_screen(name, [&previous](const test::Image& i) {
      const bool settled = i.pixels == previous;
      previous = i.pixels;
      return settled && i.count(kRed, 0, 0, kWindowWidth, kWindowHeight) > 50;
    });
  }

  // The updater run with `args` on this display, and its window (0, after a test failure, when
  // none came).
  struct ShownUpdater {
    std::unique_ptr<test::BackgroundProcess> process;
    unsigned long window = 0;
  };
  ShownUpdater start_updater(const test::UpdaterEnv& env, const std::vector<std::string>& args) const {
    test::EnvMap environment = env.env();
    environment["DISPLAY"] = display();
    const fs::path output = env.home() / "gui-output.txt";
    ShownUpdater shown{std::make_unique<test::BackgroundProcess>(env.command(args), environment, output)};
    const std::string title = window_title(build::default_channel(), build::build_version(), build::build_number());
    shown.window = wait_for_window(title);
    EXPECT_NE(shown.window, 0U) << "no window titled " << title
                                << no_window_report(*shown.process, env, output, display());
    return shown;
  }

  // Clicks Close until `closed` holds; a click that arrives before the first frame has nothing to
  // hit, so it is repeated.
  bool click_close(unsigned long window, const std::function<bool()>& closed) const {
    return click_until(window, kCloseX, kCloseY, closed);
  }
  bool click_until(unsigned long window, int x, int y, const std::function<bool()>& done) const {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const dm::Status clicked = test::click(display(), window, x, y);
      EXPECT_TRUE(clicked) << clicked.error().joined();
      if (test::wait_until(done, 2s)) return true;
    }
    return false;
  }

  // Runs the window on this thread (where the toolkit wants it) and `script` beside it. A window
  // still open long after the script ended is a failure; the X server is then stopped, which ends
  // a window that would never close otherwise.
  dm::Status run_scripted(const WindowSpec& spec, const WorkerStart& worker, const std::function<void()>& script) {
    const char* previous = std::getenv("DISPLAY");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("DISPLAY", display().c_str(), 1);
    std::atomic<bool> returned{false};
    std::thread watcher([&] {
      script();
      if (!test::wait_until([&] { return returned.load(); }, 60s)) {
        ADD_FAILURE() << "the window did not close";
        xvfb_.stop();
      }
    });
    const dm::Status shown = run_window(spec, worker);
    returned = true;
    watcher.join();
    if (saved)
      setenv("DISPLAY", saved->c_str(), 1);
    else
      unsetenv("DISPLAY");
    return shown;
  }

  test::Xvfb xvfb_;
};

// A worker that reports `messages`, then goes on as if still busy until the window tells it to
// stop, and ends only once the window is gone: whoever waits for it waited past the window.
struct ScriptedWorker {
  std::vector<GuiMessage> messages;
  std::string display;
  std::string title;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> finished{false};

  WorkerStart start() {
    return [this](Sender sender, CancelFlag cancel) {
      for (const GuiMessage& m : messages) sender.send(m);
      if (test::wait_until([&] { return cancel->load(); }, 60s)) saw_cancel = true;
      test::wait_until([&] { return test::find_windows(display, title).empty(); });
      finished = true;
    };
  }
};

const WindowSpec kSpec{"Duskmere Updater - TEST/0badc0de#7", "test"};

TEST_F(GuiWindow, LongErrorScrollsAboveACloseButtonThatStillWorks) {
  const std::string error = fmt::format(
      "Failed to apply the update to {}: {}: {}", "/Users/player/Library/Application Support/Duskmere/install",
      "Cannot move Duskmere.app/Contents/Resources/data/textures/terrain/highlands_atlas_04.dmtex into place "
      "after 3 attempts, the volume reported an input/output error each time",
      "The backup in .backup was restored and the previous version will start instead; check the disk with "
      "Disk Utility and run the updater again, or reinstall the game if this keeps happening");
  ScriptedWorker worker{{Status{"Installing..."}, Progress{0.52F}, Error{error}}, display(), kSpec.title};
  const dm::Status shown = run_scripted(kSpec, worker.start(), [&] {
    const unsigned long window = wait_for_window(kSpec.title);
    ASSERT_NE(window, 0U);
    wait_for_red_text("gui-long-error.png");
    EXPECT_FALSE(worker.saw_cancel);
    EXPECT_TRUE(click_close(window, [&] { return worker.saw_cancel.load(); })) << "Close could not be clicked";
  });
  EXPECT_TRUE(shown) << shown.error().joined();
  EXPECT_TRUE(worker.saw_cancel);
  EXPECT_TRUE(worker.finished) << "the window returned before the worker ended";
}

TEST_F(GuiWindow, ClosedMidUpdateByTheWindowManagerStopsTheWorkerAndWaitsForIt) {
  ScriptedWorker worker{{Status{"Downloading..."}, Progress{0.3F}}, display(), kSpec.title};
  const dm::Status shown = run_scripted(kSpec, worker.start(), [&] {
    const unsigned long window = wait_for_window(kSpec.title);
    ASSERT_NE(window, 0U);
    // Anything drawn: the background is not black.
    wait_for_screen("gui-mid-update.png", [](const test::Image& i) { return i.at(kWindowWidth / 2, 2).r > 0; });
    const dm::Status asked = test::request_close(display(), window);
    EXPECT_TRUE(asked) << asked.error().joined();
  });
  EXPECT_TRUE(shown) << shown.error().joined();
  EXPECT_TRUE(worker.saw_cancel);
  EXPECT_TRUE(worker.finished) << "the window returned before the worker ended";
}

TEST_F(GuiWindow, FinishedUpdateClosesTheWindowByItself) {
  std::atomic<bool> cancelled{false};
  const WorkerStart worker = [&](Sender sender, CancelFlag cancel) {
    sender.send(Progress{1.0F});
    sender.send(Launching{});
    sender.send(Done{});
    test::wait_until([&] { return cancel->load(); }, 60s);
    cancelled = cancel->load();
  };
  const dm::Status shown = run_scripted(kSpec, worker, [] {});
  EXPECT_TRUE(shown) << shown.error().joined();
  EXPECT_TRUE(cancelled);
}

// Why an updater started by a test shows no window: whether it still runs, what it printed and
// logged, and which windows the display has.
std::string no_window_report(test::BackgroundProcess& updater, const test::UpdaterEnv& env, const fs::path& output,
                             const std::string& display) {
  std::string names;
  for (const unsigned long id : test::named_windows(display)) names += " [" + test::window_name(display, id) + "]";
  const bool exited = updater.exited();
  return fmt::format("\nupdater {}\noutput: {}\nlog: {}\nwindows:{}",
                     exited ? fmt::format("exited with {}", updater.exit_code()) : std::string("still running"),
                     test::read_file(output), test::read_file(env.install_dir() / kLogFileName), names);
}

TEST_F(GuiWindow, UpdaterShowsItsFailureInRedUntilCloseIsClicked) {
  test::UpdaterEnv env;  // nothing published: the update fails at its first step
  const ShownUpdater shown = start_updater(env, {"--gui"});
  ASSERT_NE(shown.window, 0U);
  test::BackgroundProcess& updater = *shown.process;
  wait_for_red_text("gui-update-error.png");
  EXPECT_FALSE(updater.exited()) << "the window must stay open on an error";

  EXPECT_TRUE(click_close(shown.window, [&] { return updater.exited(); })) << "Close could not be clicked";
  EXPECT_EQ(updater.exit_code(), 0);
  const std::string log = test::read_file(env.install_dir() / kLogFileName);
  EXPECT_TRUE(test::Contains(log, " INFO GUI mode starting: tool="));
  EXPECT_TRUE(test::Contains(log, " INFO Progress window closed (after an error)\n"));
  EXPECT_TRUE(test::Contains(log, "ERROR Update failed: Failed to fetch update manifest: "));
}

// The host is down but the installed client is untouched: Play beside Close starts it. The log
// holds the error, and the previous run's log is kept beside it.
TEST_F(GuiWindow, PlayStartsTheInstalledClientWhenTheHostIsDown) {
  test::UpdaterEnv env;
  test::write_client_tree(env.install_dir(), "1.0.0");
  test::write_file(env.install_dir() / kLogFileName, "the run before\n");
  env.host().stop();
  const ShownUpdater shown = start_updater(env, {"--gui"});
  ASSERT_NE(shown.window, 0U);
  test::BackgroundProcess& updater = *shown.process;
  wait_for_red_text("gui-play-offered.png");

  constexpr int kPlayX = kWindowWidth / 4;  // Play takes the left half, Close the right
  EXPECT_TRUE(click_until(shown.window, kPlayX, kCloseY, [&] { return updater.exited(); }))
      << "Play could not be clicked";
  EXPECT_EQ(updater.exit_code(), 0);
  EXPECT_EQ(env.wait_for_client(), "Duskmere client started 1.0.0\n");
  const std::string log = test::read_file(env.install_dir() / kLogFileName);
  EXPECT_TRUE(test::Contains(log, "ERROR Update failed: Failed to fetch update manifest: "));
  EXPECT_TRUE(test::Contains(log, " INFO Play chosen after the error: starting the installed client\n"));
  EXPECT_EQ(test::read_file(env.install_dir() / kPreviousLogFileName), "the run before\n");
}

TEST_F(GuiWindow, DoubleClickedUpdaterUpdatesStartsTheClientAndClosesByItself) {
  test::UpdaterEnv env;
  env.serve(env.stage(test::built_release("1.0.0", 2 * 1024 * 1024)));
  env.host().set_bytes_per_second(512 * 1024);  // slow enough to see the window mid-update
  // No subcommand and standard output not a terminal: what a double-click gives.
  const ShownUpdater shown = start_updater(env, {});
  ASSERT_NE(shown.window, 0U);
  test::BackgroundProcess& updater = *shown.process;
  // The bar part filled, in the theme's colour for it.
  constexpr test::Rgb kFill{230, 179, 0};
  wait_for_screen("gui-mid-update.png", [&](const test::Image& i) {
    const std::size_t filled = i.count(kFill, 0, 0, kWindowWidth, kWindowHeight);
    return filled > 400 && filled < 5000;
  });

  ASSERT_TRUE(test::wait_until([&] { return updater.exited(); }, 120s)) << "the window did not close by itself";
  EXPECT_EQ(updater.exit_code(), 0);
  EXPECT_EQ(env.wait_for_client(), "Duskmere client started 1.0.0\n");
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
  const std::string log = test::read_file(env.install_dir() / kLogFileName);
  EXPECT_TRUE(test::Contains(log, " INFO GUI mode starting: tool="));
  EXPECT_TRUE(test::Contains(log, fmt::format(" INFO Build: {}#{}\n", build::build_version(), build::build_number())));
  EXPECT_TRUE(test::Contains(log, " INFO Progress window closed (update finished)\n"));
}

}  // namespace
}  // namespace dm::gui
