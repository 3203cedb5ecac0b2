// The platform layer: child processes, file copy with metadata, the running executable, and the
// client launch and Applications link built on them.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <csignal>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "install/client.hpp"
#include "platform/durable.hpp"
#include "platform/file_copy.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "support/binary_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xattrs.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::wait_for_file;
using test::write_file;

// Callers pass paths whose folders do not exist yet and rely on write_file to make them. The mode
// is set after the content, so a script can end up without execute or write bits. The shebang line
// lets the kernel start the file directly once it has an execute bit.
void write_script(const fs::path& path, const std::string& body, fs::perms perms) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, perms);
}

TEST(RunProcessTest, CapturesStandardErrorAndStatus) {
  // Both streams far beyond a pipe's buffer: only draining both while the child runs finishes.
  auto talk = platform::run_process(
      {"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero | tr '\\0' e >&2; exit 3"});
  ASSERT_TRUE(talk.has_value());
  EXPECT_TRUE(talk->exited);
  EXPECT_EQ(talk->exit_code, 3);
  EXPECT_EQ(talk->stderr_text, std::string(2000000, 'e'));

  // The shell kills itself with a signal, so there is a result but no exit code: a caller has to
  // look at exited before it trusts exit_code.
  auto killed = platform::run_process({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exited);

  // cat returns at once only because its input is at end of file. With the test's own terminal as
  // standard input it would wait for typing.
  auto reads_stdin = platform::run_process({"sh", "-c", "cat; echo done >&2"});
  ASSERT_TRUE(reads_stdin.has_value());
  EXPECT_EQ(reads_stdin->stderr_text, "done\n") << "stdin must be the null device";

  // A program that cannot be found is an error of the run, not a result with an exit code such as
  // the 127 a shell would give.
  EXPECT_FALSE(platform::run_process({"dm-no-such-program-here"}).has_value());
}

TEST(RunProcessTest, StreamsStandardOutputToASinkThatCanStopTheChild) {
  platform::ProcessOptions stream{{"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' s; echo end >&2"}};
  // The sink is called with pieces of whatever size arrives, so the count and the flag are kept
  // across calls and compared only after the run. The expected total is the 3,000,000 bytes head
  // writes, each turned into an s by tr.
  std::size_t seen = 0;
  bool only_s = true;
  stream.stdout_sink = [&](std::string_view bytes) -> Status {
    seen += bytes.size();
    only_s = only_s && bytes.find_first_not_of('s') == std::string_view::npos;
    return {};
  };
  auto streamed = platform::run_process(stream);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().joined();
  EXPECT_EQ(seen, 3000000U);
  EXPECT_TRUE(only_s);
  EXPECT_TRUE(streamed->stdout_text.empty()) << "what a sink takes is not kept as well";
  EXPECT_EQ(streamed->stderr_text, "end\n");

  // A sink that fails (a full disk behind it) must end a child that would write for ever.
  platform::ProcessOptions endless{{"yes"}};
  // yes never ends by itself, so the fact that run_process returns shows the child was stopped.
  // The sink's own message must come back as the error of the run, with nothing put in front of
  // it.
  endless.stdout_sink = [](std::string_view) -> Status { return fail("No space left on device"); };
  auto stopped = platform::run_process(endless);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "No space left on device");
}

// Input and output both far beyond a pipe's buffer, at once: only writing the input while the
// output is drained finishes.
TEST(RunProcessTest, FeedsStandardInputWhileDrainingTheOutput) {
  std::string input(3'000'000, '\0');
  // The letters repeat every 26 bytes, and 1,000,000 % 26 is 14, so the second piece written below
  // starts with 'o' and the third with 'c'. Pieces that are swapped, lost or doubled therefore
  // change the output.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  platform::ProcessOptions echo{{"sh", "-c", "cat; echo end >&2"}};
  echo.keep_stdout = true;
  echo.stdin_source = [&](const platform::StdinWriter& write) -> Status {
    // Three writes of 1,000,000 bytes each. DM_TRY leaves the source with the first write error,
    // which would then end the run.
    for (std::size_t at = 0; at < input.size(); at += 1'000'000) DM_TRY(write(input.substr(at, 1'000'000)));
    return {};
  };
  auto echoed = platform::run_process(echo);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().joined();
  EXPECT_TRUE(echoed->exited && echoed->exit_code == 0);
  EXPECT_EQ(echoed->stdout_text, input);
  EXPECT_EQ(echoed->stderr_text, "end\n");
}

// A child that stops reading makes the writer fail (no SIGPIPE ends this process, whatever it
// does with the signal); a source that fails kills a child that would wait for more input.
TEST(RunProcessTest, InputThatCannotBeWrittenOrFailsEndsTheRunWithoutWaiting) {
  const std::string chunk(1 << 20, 'x');
  // Under SIG_DFL a SIGPIPE that reaches this process kills it; under SIG_IGN the write just
  // returns EPIPE. The writer has to report the same error in both settings.
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    const auto previous = std::signal(SIGPIPE, disposition);
    platform::ProcessOptions early{{"head", "-c", "10"}};
    std::optional<Error> write_error;
    early.stdin_source = [&](const platform::StdinWriter& write) -> Status {
      // head leaves after 10 bytes, but the first write may still fit partly into the pipe. Eight
      // chunks of 1 MiB are far more than a pipe holds, so one of the writes must meet the closed
      // end.
      for (int i = 0; i < 8; ++i) {
        if (Status written = write(chunk); !written) {
          write_error = written.error();
          // The source keeps the write error aside and returns success, so the run ends with the
          // child's own status. That is why the run below has a value and exit code 0 although a
          // write failed.
          return {};
        }
      }
      return {};
    };
    auto ended = platform::run_process(early);
    // Put back before the first assertion, because a failing ASSERT returns from the test and
    // would leave the changed disposition to the tests after it.
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(ended.has_value()) << ended.error().joined();
    EXPECT_EQ(ended->exit_code, 0);
    ASSERT_TRUE(write_error.has_value());
    EXPECT_EQ(write_error->message, "Cannot write to head: " + std::string(std::strerror(EPIPE)));
    // If SIGPIPE is blocked around a write, the signal stays pending after EPIPE and would strike
    // as soon as it is unblocked. The writer must have consumed it before the run returns.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
  }

  // Killed before its input ends, the child never goes on as if it had all of it.
  test::TempDir dir;
  // The path follows the script as an argument and is read as $0, so it needs no quoting inside
  // the script. cat ends when its input is closed: if a failing source only closed the pipe, the
  // shell would go on and write the file.
  platform::ProcessOptions waiting{{"sh", "-c", "cat > /dev/null; echo whole > \"$0\"", (dir / "out").string()}};
  waiting.stdin_source = [&](const platform::StdinWriter& write) -> Status {
    DM_TRY(write("half an input"));
    return fail("The package changed");
  };
  auto stopped = platform::run_process(waiting);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "The package changed");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(RunProcessTest, LostExitStatusIsNeverSuccess) {
  // With SIGCHLD ignored (as a parent may pass it on) the kernel reaps the child itself and its
  // exit status is gone; a failing tar must not then look like one that succeeded.
  const auto previous = std::signal(SIGCHLD, SIG_IGN);
  // false exits with 1, but that status cannot be collected here. Both an error and a result that
  // is not a clean exit are accepted; only exit code 0 is wrong.
  auto result = platform::run_process({"false"});
  // Restored before the check, since later tests need to collect the status of their children.
  std::signal(SIGCHLD, previous);
  EXPECT_FALSE(result.has_value() && result->exited && result->exit_code == 0);
}

TEST(SpawnDetachedTest, StartsInWorkingDirectoryAndLeavesNoChild) {
  test::TempDir dir;
  // The script writes its working directory under a temporary name and renames it, so
  // wait_for_file cannot see a marker that exists but is still empty.
  write_script(dir / "bin" / "client", "pwd > \"$1\".tmp && mv \"$1\".tmp \"$1\"\n", static_cast<fs::perms>(0755));
  ASSERT_TRUE(
      platform::spawn_detached({(dir / "bin" / "client").string(), (dir / "marker").string()}, dir.path()).has_value());
  int status = 0;
  // waitpid gives -1 only when this process has no child left; 0 would mean that one is still
  // running, and a positive number that one had ended without being reaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "the intermediate child is reaped, the client is not ours";
  EXPECT_EQ(wait_for_file(dir / "marker"), dir.path().string() + "\n");
}

// These starts fail in four ways: a file without execute bits, a path that does not exist, a name
// not found on PATH, and a working directory that is missing although the program exists. Each has
// to reach the caller as an error, though the client is not a child it could wait for.
TEST(SpawnDetachedTest, ReportsFailureToStart) {
  test::TempDir dir;
  write_script(dir / "not-exec", "exit 0\n", static_cast<fs::perms>(0644));
  EXPECT_FALSE(platform::spawn_detached({(dir / "not-exec").string()}).has_value());
  EXPECT_FALSE(platform::spawn_detached({(dir / "missing").string()}).has_value());
  EXPECT_FALSE(platform::spawn_detached({"dm-no-such-program-here"}).has_value());
  EXPECT_FALSE(platform::spawn_detached({"true"}, dir / "no-such-dir").has_value());
}

TEST(TempDirTest, FollowsTmpdir) {
  test::ScopedEnv env;
  // The folder does not have to exist: temp_dir returns the value as it stands. The second answer
  // after the unset shows that the variable is read at each call and not remembered.
  env.set("TMPDIR", "/some/where");
  EXPECT_EQ(platform::temp_dir(), fs::path("/some/where"));
  env.unset("TMPDIR");
  EXPECT_EQ(platform::temp_dir(), fs::path("/tmp"));
}

// Both inputs are parameters, so the rule for a system with its own temporary folder can be
// checked on this one. TMPDIR comes first, then the system's folder, then /tmp, and an empty
// string counts as not set: "" with "/var/folders/x/T/" gives the system's folder, "" with ""
// gives /tmp.
TEST(TempDirTest, RuleOfEverySystem) {
  struct Case {
    const char* tmpdir;
    const char* system_temp;
    const char* expected;
  };
  for (const Case& c :
       {Case{"/t", "/var/folders/x/T/", "/t"}, Case{"", "/var/folders/x/T/", "/var/folders/x/T/"},
        Case{nullptr, "/var/folders/x/T/", "/var/folders/x/T/"}, Case{nullptr, "", "/tmp"}, Case{"", "", "/tmp"}}) {
    EXPECT_EQ(platform::choose_temp_dir(c.tmpdir, c.system_temp), fs::path(c.expected))
        << (c.tmpdir ? c.tmpdir : "(unset)") << " / " << c.system_temp;
  }
}

TEST(FileCopyTest, KeepsContentModeAndXattrs) {
  test::TempDir dir;
  std::string big(3 << 20, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), a prime, so it never lines up with
  // power-of-two copy blocks. A block written at the wrong offset therefore changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_file(dir / "src", big);
  // 0741 is a mode that no usual umask yields, so it can only come from the source file.
  fs::permissions(dir / "src", static_cast<fs::perms>(0741));
  const std::string no_xattrs = test::set_xattr_or_why_not(dir / "src", "user.dm.copy", "yes");
  write_file(dir / "dst", "older and longer content than nothing");
  // The destination exists and is read-only, so an ordinary user could not open it for writing.
  // The copy has to succeed all the same, and leave neither the old text nor the old mode.
  fs::permissions(dir / "dst", static_cast<fs::perms>(0444));

  ASSERT_TRUE(platform::copy_file_with_metadata(dir / "src", dir / "dst").has_value());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
  EXPECT_TRUE(read_file(dir / "dst") == big);
  EXPECT_EQ(fs::status(dir / "dst").permissions(), static_cast<fs::perms>(0741));
  // Last, so that content and mode are checked everywhere; a failure above still fails the test.
  if (!no_xattrs.empty()) GTEST_SKIP() << no_xattrs;
  char value[8] = {};
  // getxattr returns the length of the value, 3 for "yes", and adds no terminating null; the
  // string below is therefore built with its length.
  EXPECT_EQ(::getxattr((dir / "dst").c_str(), "user.dm.copy", value, sizeof value), 3);
  EXPECT_EQ(std::string(value, 3), "yes");
}

TEST(FileCopyTest, FollowsSourceLinkButNeverWritesThroughDestinationLink) {
  test::TempDir dir;
  write_file(dir / "real", "real content");
  fs::create_symlink(dir / "real", dir / "src-link");
  write_file(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", dir / "dst");
  ASSERT_TRUE(platform::copy_file_with_metadata(dir / "src-link", dir / "dst").has_value());
  // The link itself is replaced by a regular file. Had the copy opened the destination through the
  // link, victim would now hold the new content.
  EXPECT_FALSE(fs::is_symlink(dir / "dst"));
  EXPECT_EQ(read_file(dir / "dst"), "real content");
  EXPECT_EQ(read_file(dir / "victim"), "untouched");

  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_FALSE(platform::copy_file_with_metadata(dir / "dangling", dir / "out").has_value());
}

TEST(CurrentExecutableTest, IsThisProgram) {
  auto path = platform::current_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs::read_symlink("/proc/self/exe"), *path);
}

// Runs only in the copy started below: replaces its own file, then reports its path.
TEST(CurrentExecutableChild, DISABLED_AfterReplacement) {
  // The parent passes the result file in the environment, as the command line only selects this
  // test. Without the variable the test stops before it replaces anything.
  const char* result = std::getenv("DM_EXE_CHILD_RESULT");
  ASSERT_NE(result, nullptr);
  auto before = platform::current_executable_path();
  ASSERT_TRUE(before.has_value());
  write_file(before->string() + ".new", "replacement");
  // A running executable cannot be opened for writing on Linux, so the new file is put in place by
  // a rename. From then on /proc/self/exe reads as the old path with " (deleted)" behind it, which
  // must not show up in the answer.
  fs::rename(before->string() + ".new", *before);
  auto after = platform::current_executable_path();
  // A failure is written to the same file, so the parent's comparison shows the error text in
  // place of a path.
  write_file(result, after ? after->string() : "error: " + after.error().joined());
}

TEST(CurrentExecutableTest, StillTheStartPathAfterFileWasReplaced) {
  test::TempDir dir;
  const fs::path copy = dir / "runner";
  // The child replaces its own file, so it runs from a copy and the real test program stays
  // intact. A fatal failure inside the helper returns only from the helper; the macro makes it end
  // this test too.
  ASSERT_NO_FATAL_FAILURE(test::copy_test_program(copy));
  auto r = test::run_program(test::single_test_command(copy, "CurrentExecutableChild.DISABLED_AfterReplacement"),
                             {{"DM_EXE_CHILD_RESULT", (dir / "result").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir / "result"), copy.string());
}

TEST(OpenBundleCommandTest, EachSystemsCommand) {
  // The command is a list of arguments, not a shell line, so the space in the folder name needs no
  // quoting.
  EXPECT_EQ(platform::macos_open_command("/Users/p/Duskmere Games/Duskmere.app"),
            (std::vector<std::string>{"open", "-a", "/Users/p/Duskmere Games/Duskmere.app"}));
  EXPECT_EQ(platform::bundle_executable_command("/inst/Duskmere.app", "Duskmere"),
            std::vector<std::string>{"/inst/Duskmere.app/Contents/MacOS/Duskmere"});
  // This system has no `open` for bundles: its own command runs the executable directly.
  EXPECT_EQ(platform::open_bundle_command("/inst/Duskmere.app", "Duskmere"),
            platform::bundle_executable_command("/inst/Duskmere.app", "Duskmere"));
}

TEST(ApplicationsLinkPathTest, InTheUsersOwnApplicationsFolder) {
  EXPECT_EQ(applications_link_path("/Users/p"), fs::path("/Users/p/Applications/Duskmere.app"));
}

// Builds an installation with a bundle, a bare binary or both. Each is a script that leaves its
// own text in marker_, so the marker tells which one ran. dir_ has to stay the first member,
// because inst_ and marker_ are initialised from it.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("DM_TEST_MARKER", marker_.string()); }

  void make_bundle(fs::perms perms) {
    write_script(inst_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere", marker_script("bundle"), perms);
  }
  // $PWD stands inside the script's double quotes and is expanded when the script runs, so the
  // marker also records the working directory of the launched client.
  void make_bare(fs::perms perms) { write_script(inst_ / "Duskmere", marker_script("bare $PWD"), perms); }

  // Writes `text` to $DM_TEST_MARKER whole (temporary name, then rename).
  static std::string marker_script(const std::string& text) {
    return "printf %s \"" + text + "\" > \"$DM_TEST_MARKER.tmp\" && mv \"$DM_TEST_MARKER.tmp\" \"$DM_TEST_MARKER\"\n";
  }
  test::TempDir dir_;
  fs::path inst_ = dir_ / "inst";
  fs::path marker_ = dir_ / "marker";
  test::ScopedEnv env_;
};

// Lost execute bits come back as 0755; an executable that can run keeps its release's modes.
TEST_F(LaunchTest, BundleWinsAndGetsExecuteBitsOnlyWhenItLacksThem) {
  const std::pair<unsigned, unsigned> cases[] = {{0644, 0755}, {0555, 0555}, {0700, 0700}};
  for (const auto& [given, expected] : cases) {
    // The trace prints the mode in decimal: 0644 appears as 420, 0555 as 365 and 0700 as 448.
    SCOPED_TRACE(given);
    fs::remove_all(inst_);
    // Without this, wait_for_file could return the text left by the round before.
    fs::remove(marker_);
    make_bundle(static_cast<fs::perms>(given));
    // A runnable bare binary lies beside the bundle in each round, so the marker reads "bundle"
    // only if the bundle is preferred, even when its execute bits have to be restored first.
    make_bare(static_cast<fs::perms>(0755));
    ASSERT_TRUE(launch_client_command(inst_).has_value());
    EXPECT_EQ(wait_for_file(marker_), "bundle");
    EXPECT_EQ(fs::status(inst_ / "Duskmere.app" / "Contents" / "MacOS" / "Duskmere").permissions(),
              static_cast<fs::perms>(expected));
  }
}

// A link planted at the bundle's executable, or on the way to it, must not pass the execute bits
// to a file outside the installation.
TEST_F(LaunchTest, LinkedExecutableOutsideKeepsItsMode) {
  const fs::path victim_dir = dir_ / "outside";
  const fs::path macos = inst_ / "Duskmere.app" / "Contents" / "MacOS";
  const struct {
    const char* name;
    fs::path link;
    fs::path target;
  } cases[] = {
      {"link at the executable", macos / "Duskmere", victim_dir / "Duskmere"},
      {"link at its folder", macos, victim_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inst_);
    fs::remove_all(victim_dir);
    // The outside file lacks its execute bits, which is the state that makes a launch restore them
    // on a bundle's own executable.
    write_script(victim_dir / "Duskmere", marker_script("victim"), static_cast<fs::perms>(0600));
    // Only the parent of the link is made. In the second case the link itself takes the place of
    // the MacOS folder, and the executable reached through it is a regular file, so checking the
    // last path component alone would not notice.
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    auto launched = launch_client(inst_);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().message, "Failed to launch app bundle");
    EXPECT_EQ(fs::status(victim_dir / "Duskmere").permissions(), static_cast<fs::perms>(0600));
  }
}

TEST_F(LaunchTest, BareBinaryRunsInInstallDirectory) {
  make_bare(static_cast<fs::perms>(0755));
  ASSERT_TRUE(launch_client(inst_).has_value());
  EXPECT_EQ(wait_for_file(marker_), "bare " + inst_.string());
}

TEST_F(LaunchTest, Failures) {
  fs::create_directories(inst_);
  auto none = launch_client(inst_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "No Duskmere found in " + inst_.string());

  // Unlike the bundle's executable, a bare binary gets no execute bits back: the launch fails and
  // the mode stays 0644.
  make_bare(static_cast<fs::perms>(0644));
  auto not_exec = launch_client(inst_);
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_EQ(not_exec.error().message, "Failed to launch binary");
  EXPECT_EQ(fs::status(inst_ / "Duskmere").permissions(), static_cast<fs::perms>(0644));
}

// create_applications_symlink is given only the installation, so the fixture points HOME at a
// folder of its own. That folder does not exist until a test or the call makes it.
class ApplicationsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("HOME", home_.string()); }
  fs::path link() const { return home_ / "Applications" / "Duskmere.app"; }

  test::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path inst_ = dir_ / "inst";
  test::ScopedEnv env_;
};

TEST_F(ApplicationsLinkTest, WithoutBundleOnlyTheFolderIsMade) {
  ASSERT_TRUE(create_applications_symlink(inst_).has_value());
  EXPECT_TRUE(fs::is_directory(home_ / "Applications"));
  // symlink_status does not follow links. A plain exists on the path would answer false for a
  // dangling link and hide that one had been made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
}

TEST_F(ApplicationsLinkTest, ReplacesFilesAndLinksButNotDirectories) {
  fs::create_directories(inst_ / "Duskmere.app");
  write_file(dir_ / "elsewhere", "");
  const struct {
    const char* name;
    // Puts something at the link's path before the call. The directory case holds a Contents
    // folder, so it is not empty and a plain remove could not clear it away.
    void (*prepare)(const fs::path& link, const fs::path& dir);
    bool succeeds;
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, true},
      {"regular file", [](const fs::path& l, const fs::path&) { write_file(l, "x"); }, true},
      {"live link", [](const fs::path& l, const fs::path& d) { fs::create_symlink(d / "elsewhere", l); }, true},
      {"directory", [](const fs::path& l, const fs::path&) { fs::create_directories(l / "Contents"); }, false},
      {"dangling link", [](const fs::path& l, const fs::path& d) { fs::create_symlink(d / "gone", l); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from an empty Applications folder, so the link made by one case is not
    // there for the next.
    fs::remove_all(home_);
    fs::create_directories(home_ / "Applications");
    c.prepare(link(), dir_.path());
    auto result = create_applications_symlink(inst_);
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(fs::read_symlink(link()), inst_ / "Duskmere.app");
    } else {
      EXPECT_EQ(result.error().message, "Failed to create Applications symlink");
    }
  }
}

// Flushing chosen entries opens each without following a link or blocking on a FIFO.
TEST(FlushEntriesTest, FlushesFilesAndDirectoriesNeverALink) {
  test::TempDir dir;
  write_file(dir.path() / "file", "x");
  // Opening a FIFO for reading waits until a writer opens it, and there is none here; a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const std::vector<fs::path> entries{dir.path() / "file", dir.path() / "fifo", dir.path()};
  EXPECT_TRUE(platform::make_entries_durable(entries));
  EXPECT_TRUE(platform::make_entries_durable({}));
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  // The link leads to a file that was flushed without trouble above, so the refusal is due to the
  // link and not to its target.
  const std::vector<fs::path> linked{dir.path() / "link"};
  const Status refused = platform::make_entries_durable(linked);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Cannot open " + (dir.path() / "link").string()))
      << refused.error().message;
}

}  // namespace
}  // namespace dm
