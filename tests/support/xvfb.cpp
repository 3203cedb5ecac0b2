#include "support/xvfb.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "support/binary_runner.hpp"

// Xlib is only needed for the types of one client message; its functions are looked up at run
// time, so the tests need no link to it. Its `Status` macro would hide dm::Status.
#include <X11/Xlib.h>
#undef Status

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr int kStartTimeoutMs = 20000;  // only a guard against a server that never comes up

std::string find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command line against `display`; its standard output, or why it failed.
Result<std::string> run_shell(const std::string& display, const std::string& command) {
  const char* path = std::getenv("PATH");
  RunResult r =
      run_program({"/bin/sh", "-c", command}, {{"PATH", path ? path : "/usr/bin:/bin"}, {"DISPLAY", display}});
  if (r.exit_code != 0) return fail(fmt::format("`{}` exited with {}: {}", command, r.exit_code, r.err));
  return r.out;
}

// Reads the display number Xvfb writes once it accepts clients.
Result<std::string> read_display_number(int fd) {
  std::string number;
  char c = 0;
  pollfd pfd{fd, POLLIN, 0};
  while (true) {
    const int ready = poll(&pfd, 1, kStartTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail("Xvfb did not report a display");
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("Xvfb ended before reporting a display");
    if (c == '\n') return number;
    number += c;
  }
}

// Netpbm's binary RGB format: "P6 <width> <height> <maxval>" then the pixels.
Result<Image> parse_ppm(const std::string& data) {
  std::istringstream in(data);
  std::string magic;
  int maxval = 0;
  Image image;
  in >> magic >> image.width >> image.height >> maxval;
  if (!in || magic != "P6" || maxval != 255 || image.width <= 0 || image.height <= 0) return fail("not an 8-bit PPM");
  in.get();  // the one whitespace byte before the pixels
  const auto count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  const std::size_t offset = static_cast<std::size_t>(in.tellg());
  if (data.size() < offset + count * 3) return fail("PPM shorter than its size");
  image.pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char* p = data.data() + offset + i * 3;
    image.pixels[i] = {static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]),
                       static_cast<std::uint8_t>(p[2])};
  }
  return image;
}

}  // namespace

std::size_t Image::count(Rgb colour, int x0, int y0, int x1, int y1) const {
  std::size_t n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
      if (at(x, y) == colour) ++n;
    }
  }
  return n;
}

std::string Xvfb::missing_program() {
  for (const char* program : {"Xvfb", "xwd", "xwdtopnm", "pnmtopng", "xdotool"}) {
    if (find_in_path(program).empty()) return program;
  }
  return {};
}

Status Xvfb::start(int width, int height) {
  const std::string program = find_in_path("Xvfb");
  if (program.empty()) return fail("Xvfb is not installed");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
  constexpr int kChildFd = 3;  // where the child finds the write end (dup2 clears close-on-exec)
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
  // -displayfd: the server takes the first free display number itself, so parallel tests and
  // leftovers of earlier runs never collide.
  const std::string screen = fmt::format("{}x{}x24", width, height);
  std::vector<std::string> args{program,     "-displayfd", std::to_string(kChildFd), "-screen", "0", screen,
                                "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    return fail(fmt::format("cannot start Xvfb: {}", std::strerror(rc)));
  }
  Result<std::string> number = read_display_number(fds[0]);
  close(fds[0]);
  if (!number) {
    stop();
    return tl::unexpected(number.error());
  }
  display_ = ":" + *number;
  return {};
}

Result<Image> Xvfb::screenshot(const fs::path& png) const {
  const fs::path ppm = fs::path(png).replace_extension(".ppm");
  // xwdtopnm writes 16-bit samples for some screens (one holding an OpenGL window); pnmdepth
  // brings every screenshot to 8 bits.
  const std::string command =
      fmt::format("xwd -root -silent | xwdtopnm 2>/dev/null | pnmdepth 255 > {} && pnmtopng < {} > {}",
                  shell_quote(ppm.string()), shell_quote(ppm.string()), shell_quote(png.string()));
  if (Result<std::string> ran = run_shell(display_, command); !ran) return tl::unexpected(ran.error());
  std::ifstream in(ppm, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove(ppm, ec);
  return parse_ppm(data);
}

void Xvfb::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::vector<unsigned long> named_windows(const std::string& display) {
  std::vector<unsigned long> found;
  Result<std::string> ids = run_shell(display, "xdotool search --name . 2>/dev/null || true");
  std::istringstream in(ids.value_or(""));
  for (unsigned long id = 0; in >> id;) found.push_back(id);
  return found;
}

std::vector<unsigned long> find_windows(const std::string& display, const std::string& title) {
  // The search is by (case-insensitive) pattern; the title is compared here.
  std::vector<unsigned long> found = named_windows(display);
  std::erase_if(found, [&](unsigned long id) { return window_name(display, id) != title; });
  return found;
}

std::string window_name(const std::string& display, unsigned long window) {
  std::string name = run_shell(display, fmt::format("xdotool getwindowname {} 2>/dev/null", window)).value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

Status click(const std::string& display, unsigned long window, int x, int y) {
  Result<std::string> ran =
      run_shell(display, fmt::format("xdotool mousemove --window {} {} {} click 1", window, x, y));
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

Status request_close(const std::string& display, unsigned long window) {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return fail(fmt::format("cannot load libX11: {}", dlerror()));
  const auto open_display = reinterpret_cast<Display* (*)(const char*)>(dlsym(lib, "XOpenDisplay"));
  const auto intern_atom = reinterpret_cast<Atom (*)(Display*, const char*, int)>(dlsym(lib, "XInternAtom"));
  const auto send_event = reinterpret_cast<int (*)(Display*, Window, int, long, XEvent*)>(dlsym(lib, "XSendEvent"));
  const auto close_display = reinterpret_cast<int (*)(Display*)>(dlsym(lib, "XCloseDisplay"));
  Display* connection = open_display != nullptr ? open_display(display.c_str()) : nullptr;
  if (connection == nullptr || intern_atom == nullptr || send_event == nullptr || close_display == nullptr) {
    dlclose(lib);
    return fail("cannot connect to " + display);
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = intern_atom(connection, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(intern_atom(connection, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const int sent = send_event(connection, window, False, NoEventMask, &event);
  close_display(connection);  // flushes the request
  dlclose(lib);
  if (sent == 0) return fail("XSendEvent failed");
  return {};
}

fs::path artifact_dir() {
  const char* configured = std::getenv("DM_TEST_ARTIFACTS");
  std::error_code ec;
  fs::path dir = configured != nullptr && *configured != '\0'
                     ? fs::path(configured)
                     : fs::read_symlink("/proc/self/exe", ec).parent_path() / "artifacts";
  fs::create_directories(dir, ec);
  return dir;
}

}  // namespace dm::test
