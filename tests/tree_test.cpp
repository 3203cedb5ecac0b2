// Tree copy, removal and opening of read-only directories, on real links, FIFOs, sockets and
// read-only directories. Where permission bits must bind, the work runs in a child process as an
// ordinary user (the tests may run as root).

#include "install/tree.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "platform/file_copy.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// Builds real file trees in a temporary directory, runs the tree and file copy functions on them,
// and compares what is left on disk. Root passes permission checks, so tests that depend on them
// first build the tree, then hand it to kNobody with give_to_ordinary_user, and then do the work
// inside as_ordinary_user. That helper forks when run by root, and the child can report back
// through its returned text alone. Results are therefore turned into strings, with "" for success,
// and the assertions stay in the parent.
constexpr uid_t kNobody = 65534;

// Looks at the entry itself and does not follow a link.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }
void set_mode(const fs::path& path, unsigned mode) { fs::permissions(path, static_cast<fs::perms>(mode)); }
// A dangling link counts as present here, whereas fs::exists would follow it and report nothing.
bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

// Binding creates the socket file, and it stays on disk after the descriptor is closed at the end
// of the scope.
void make_socket(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below leaves out the terminator: the zeroed address must keep
  // at least one byte after the path.
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

// When running as root, hands `dir` and everything in it to an ordinary user and lets that user
// reach it through the temporary directory.
void give_to_ordinary_user(const TempDir& tmp, const fs::path& dir) {
  if (::geteuid() != 0) return;
  // The other user needs search permission on the temporary directory to reach anything below it.
  set_mode(tmp.path(), 0755);
  ASSERT_EQ(::lchown(dir.c_str(), kNobody, kNobody), 0);
  // Changes the owner of links themselves; following them would touch targets outside the tree.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
}

// Runs `body` as an ordinary user, in a child process when running as root, so that permission
// bits bind as they do for a player. Returns what the body returned ("" for success).
std::string as_ordinary_user(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. The chain stops at the first failure, so the body does not run with privileges half
    // dropped.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
    // The body works on the child's copy of memory, so changes to captured variables are lost to
    // the parent, and so are gtest failures recorded here.
    const std::string out = dropped ? body() : "cannot drop privileges";
    write_all(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes only because the parent closed its own write end first.
  // Draining the pipe before waiting also keeps a child with a long message from blocking on a
  // full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::string describe(const Status& s) { return s ? "" : s.error().joined(); }

// An app bundle as releases and users leave it: framework links (one dangling), a link out to a
// device, read-only directories and files, special files and reserved names at several depths.
const fs::path kFramework = "Duskmere.app/Contents/Frameworks/Engine.framework";

// Writes each directory's contents before taking away its write permission, since an ordinary user
// could not add files to it afterwards.
void make_bundle(const fs::path& src) {
  write_file(src / kFramework / "Versions/A/Engine", "engine");
  set_mode(src / kFramework / "Versions/A/Engine", 0755);
  // The text is relative to the directory holding the link, so a copied link leads into the copy
  // and not back to the source.
  fs::create_directory_symlink("A", src / kFramework / "Versions/Current");
  fs::create_symlink("Versions/Current/Engine", src / kFramework / "Engine");
  fs::create_symlink("Versions/Current/Resources", src / kFramework / "Resources");
  write_file(src / "data.txt", "data");
  fs::create_symlink("data.txt", src / "data-link");
  // A copy that followed this link would read without end.
  fs::create_symlink("/dev/zero", src / "zero");
  write_file(src / "ro/readme", "read me");
  write_file(src / "ro/tool", "#!/bin/sh\n");
  set_mode(src / "ro/readme", 0444);
  set_mode(src / "ro/tool", 0555);
  set_mode(src / "ro", 0555);
  write_file(src / "Duskmere.app/Contents/.Backup/old", "excluded at depth");
  write_file(src / ".BACKUP/old", "excluded at the top");
  ASSERT_EQ(::mkfifo((src / "Duskmere.app/Contents/pipe").c_str(), 0644), 0);
  make_socket(src / "sock");
}

TEST(CopyDirRecursive, KeepsLinksAndModesAndSkipsSpecialFilesAndExcludedNames) {
  TempDir tmp;
  make_bundle(tmp / "src");
  LogCapture log;
  // Lower case on purpose: the bundle holds .Backup and .BACKUP, so the match must ignore case, at
  // the top as well as deeper down.
  const std::string_view excluded[] = {".backup"};
  const Status copied = copy_dir_recursive(tmp / "src", tmp / "dst", excluded);
  ASSERT_TRUE(copied.has_value()) << describe(copied);
  const fs::path dst = tmp / "dst";

  const struct {
    fs::path link;
    fs::path text;
  } links[] = {
      {kFramework / "Versions/Current", "A"},
      {kFramework / "Engine", "Versions/Current/Engine"},
      {kFramework / "Resources", "Versions/Current/Resources"},  // dangling
      {"data-link", "data.txt"},
      {"zero", "/dev/zero"},
  };
  for (const auto& l : links) {
    ASSERT_TRUE(fs::is_symlink(dst / l.link)) << l.link;
    // Compares the stored text and not the target, which also works for the dangling link.
    EXPECT_EQ(fs::read_symlink(dst / l.link), l.text) << l.link;
  }
  EXPECT_EQ(read_file(dst / kFramework / "Engine"), "engine") << "the relative links resolve inside the copy";

  const struct {
    fs::path path;
    unsigned mode;
  } modes[] = {{"ro", 0555}, {"ro/readme", 0444}, {"ro/tool", 0555}, {kFramework / "Versions/A/Engine", 0755}};
  // For an ordinary user, ro at 0555 accepts no new entries, so a copy can apply that mode only
  // after the directory's contents are in place.
  for (const auto& m : modes) EXPECT_EQ(mode_of(dst / m.path), static_cast<fs::perms>(m.mode)) << m.path;
  EXPECT_EQ(read_file(dst / "ro/readme"), "read me");

  for (const fs::path skipped : {"Duskmere.app/Contents/.Backup", ".BACKUP", "Duskmere.app/Contents/pipe", "sock"})
    EXPECT_FALSE(present(dst / skipped)) << skipped;
  for (const fs::path special : {"Duskmere.app/Contents/pipe", "sock"})
    EXPECT_TRUE(log.contains("WARN dm_updater: Skipping special file " + (tmp / "src" / special).string())) << special;
}

TEST(CopyDirRecursive, CopiesOverADestinationHoldingTheSameReadOnlyDirectories) {
  TempDir tmp;
  const fs::path work = tmp / "work";
  // Both versions have the same layout but differ in file contents and link target, so anything
  // left over from the first copy shows.
  for (const std::string version : {"1", "2"}) {
    const fs::path src = work / ("src" + version);
    write_file(src / "ro/file", "v" + version);
    write_file(src / "ro/sub/deep", "v" + version);
    fs::create_directory_symlink(version == "1" ? "A" : "B", src / "Current");
    set_mode(src / "ro/sub/deep", 0444);
    set_mode(src / "ro/file", 0444);
    set_mode(src / "ro/sub", 0555);
    set_mode(src / "ro", 0555);
  }
  // A read-only directory in the destination where the new source holds a file.
  write_file(work / "src1/kind/inner", "old");
  // Removing the inner file needs write permission on this directory, so the second copy must open
  // it before a file can take its place.
  set_mode(work / "src1/kind", 0555);
  write_file(work / "src2/kind", "now a file");
  give_to_ordinary_user(tmp, work);

  // The second copy runs only if the first succeeded, and the first error is what the child
  // returns.
  EXPECT_EQ(as_ordinary_user([&] {
              if (auto s = copy_dir_recursive(work / "src1", work / "dst", {}); !s) return describe(s);
              return describe(copy_dir_recursive(work / "src2", work / "dst", {}));
            }),
            "");
  EXPECT_EQ(read_file(work / "dst/ro/file"), "v2");
  EXPECT_EQ(read_file(work / "dst/ro/sub/deep"), "v2");
  EXPECT_EQ(read_file(work / "dst/kind"), "now a file");
  EXPECT_EQ(fs::read_symlink(work / "dst/Current"), "B");
  // The second copy had to write into these directories, yet they must end up read-only again.
  EXPECT_EQ(mode_of(work / "dst/ro"), static_cast<fs::perms>(0555));
  EXPECT_EQ(mode_of(work / "dst/ro/sub"), static_cast<fs::perms>(0555));
  EXPECT_EQ(mode_of(work / "dst/ro/file"), static_cast<fs::perms>(0444));
}

TEST(RemoveTree, RemovesReadOnlyTreesFilesAndLinksButNeverWhatLinksPointTo) {
  TempDir tmp;
  const fs::path work = tmp / "work";
  write_file(work / "outside/keep", "kept");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"read-only tree",
       [&](const fs::path& p) {
         write_file(p / "sub/file", "x");
         write_file(p / "file", "x");
         // A removal that walked through this link would delete outside/keep, which is checked at
         // the end.
         fs::create_directory_symlink(work / "outside", p / "sub/out");
         set_mode(p / "sub/file", 0444);
         set_mode(p / "file", 0444);
         // Deleting an entry depends on the mode of its directory and not on its own, so these
         // directory modes are the real obstacle.
         set_mode(p / "sub", 0500);
         set_mode(p, 0555);
       }},
      {"read-only file",
       [](const fs::path& p) {
         write_file(p, "x");
         set_mode(p, 0444);
       }},
      {"link to a directory", [&](const fs::path& p) { fs::create_directory_symlink(work / "outside", p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
      {"absent", [](const fs::path&) {}},
  };
  for (const auto& c : cases) c.make(work / c.name);
  give_to_ordinary_user(tmp, work);

  EXPECT_EQ(as_ordinary_user([&] {
              std::string out;
              // Every case is tried and the errors are joined, so one failure does not hide the
              // next. The absent path must count as success too.
              for (const auto& c : cases) out += describe(remove_tree(work / c.name));
              return out;
            }),
            "");
  for (const auto& c : cases) EXPECT_FALSE(present(work / c.name)) << c.name;
  EXPECT_EQ(read_file(work / "outside/keep"), "kept");
}

TEST(OpenDirectoriesForWriting, OpensOnlyWhatLacksOwnerAccessAndRestoresIt) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  write_file(root / "open/locked/file", "x");
  write_file(root / "unlisted/file", "x");
  write_file(root / "sub/.Staging/ro/file", "x");  // excluded: left alone
  write_file(tmp / "elsewhere/file", "x");
  fs::create_directory_symlink(tmp / "elsewhere", root / "link");  // not followed
  // The opened mode is the old one with 0700 added: 0500 becomes 0700, 0311 becomes 0711 and 0555
  // becomes 0755. The last two rows must stay as they are, one being excluded and the other
  // reachable only through a link.
  const struct {
    fs::path path;
    unsigned before;
    unsigned opened;  // owner bits added, nothing for group or others
  } dirs[] = {
      {root, 0555, 0755},
      {root / "open", 0755, 0755},
      {root / "open/locked", 0500, 0700},
      {root / "unlisted", 0311, 0711},
      {root / "sub/.Staging/ro", 0555, 0555},
      {tmp / "elsewhere", 0555, 0555},
  };
  for (auto it = std::rbegin(dirs); it != std::rend(dirs); ++it) set_mode(it->path, it->before);

  const std::string_view excluded[] = {".staging"};
  auto changed = open_directories_for_writing(root, excluded);
  ASSERT_TRUE(changed.has_value()) << changed.error().joined();
  for (const auto& d : dirs) EXPECT_EQ(mode_of(d.path), static_cast<fs::perms>(d.opened)) << d.path;
  std::vector<fs::path> paths;
  for (const DirMode& c : *changed) paths.push_back(c.path);
  // Taking the front of an empty vector is undefined, so an empty list has to stop the test here.
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), root) << "parents come first";
  // Sorted because the order among sibling directories is not fixed. The directory "open" is
  // missing from the list, as its 0755 needed no change.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<fs::path>{root, root / "open/locked", root / "unlisted"}));

  // A directory replaced by a file meanwhile is passed over.
  fs::remove_all(root / "unlisted");
  write_file(root / "unlisted", "now a file");
  // Differs from the recorded 0311, so a restore that ignored the change of type would be noticed.
  set_mode(root / "unlisted", 0644);
  restore_directory_modes(*changed);
  for (const auto& d : dirs) {
    const unsigned expected = d.path == root / "unlisted" ? 0644 : d.before;
    EXPECT_EQ(mode_of(d.path), static_cast<fs::perms>(expected)) << d.path;
  }
}

TEST(OpenDirectoriesForWriting, FailsOnAnotherUsersDirectoryBeforeAnythingIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user inside the tree needs root";
  TempDir tmp;
  const fs::path work = tmp / "work";
  const fs::path tree = work / "tree";
  write_file(tree / "mine/file", "x");
  write_file(tree / "theirs/file", "x");
  set_mode(tree / "mine", 0555);
  set_mode(tree / "theirs", 0555);
  give_to_ordinary_user(tmp, work);
  // Done after the handover, so that one directory inside the user's tree belongs to root and that
  // user may not change its mode.
  ASSERT_EQ(::lchown((tree / "theirs").c_str(), 0, 0), 0);

  const std::string out = as_ordinary_user([&] {
    auto opened = open_directories_for_writing(tree, {});
    if (opened) return std::string("opened");
    // The removal is tried even though opening has just failed; it must hit the same obstacle and
    // give the same reason after its own prefix.
    return opened.error().joined() + "\n" + describe(remove_tree(tree));
  });
  const std::string reason = "Cannot make " + (tree / "theirs").string() +
                             " writable: Operation not permitted (mode 0555, owned by another user)";
  EXPECT_EQ(out, reason + "\nCannot remove " + tree.string() + ": " + reason);
  // Whichever of the two directories was visited first, this one must be back at its old mode.
  EXPECT_EQ(mode_of(tree / "mine"), static_cast<fs::perms>(0555)) << "what was opened is put back";
  EXPECT_TRUE(present(tree / "mine/file"));
  EXPECT_TRUE(present(tree / "theirs/file"));
}

// Opening a FIFO for reading can wait for a writer indefinitely and /dev/zero has no end, so a
// copy that did not refuse these sources would hang the test.
TEST(FileCopy, RefusesWhatIsNotARegularFileWithoutReadingIt) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  make_socket(tmp / "sock");
  fs::create_symlink("/dev/zero", tmp / "zero");
  fs::create_symlink("fifo", tmp / "fifo-link");
  fs::create_directory(tmp / "dir");
  const std::string not_regular = " is not a regular file";
  const struct {
    const char* name;
    std::string message;  // after the path
  } cases[] = {
      {"fifo", not_regular}, {"sock", ": No such device or address"},  // refused by open itself
      {"zero", not_regular}, {"fifo-link", not_regular},
      {"dir", not_regular},
  };
  for (const auto& c : cases) {
    const Status s = platform::copy_file_with_metadata(tmp / c.name, tmp / "out");
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(s.error().joined().ends_with((tmp / c.name).string() + c.message)) << s.error().joined();
    // The output path is shared by all cases, so a refusal must not leave even an empty file
    // behind.
    EXPECT_FALSE(present(tmp / "out")) << c.name;
  }
}

}  // namespace
}  // namespace dm::test
