#include "support/xvfb.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "common/unique_fd.hpp"
#include "platform/process.hpp"
#include "support/binary_runner.hpp"

// Xlib is only needed for the types of one client message; its functions are looked up at run
// time, so the tests need no link to it. Its `Status` macro would hide dm::Status.
#include <X11/Xlib.h>
#undef Status

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr int kStartTimeoutMs = 20000;  // only a guard against a server that never comes up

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
    if (!platform::find_in_path(program)) return program;
  }
  return {};
}

Status Xvfb::start(int width, int height) {
  const Result<fs::path> program = platform::find_in_path("Xvfb");
  if (!program) return fail("Xvfb is not installed");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(errno_error("Cannot create a pipe for", "Xvfb", errno));
  UniqueFd report(fds[0]);
  UniqueFd child_end(fds[1]);
  // -displayfd: the server takes the first free display number itself, so parallel tests and
  // leftovers of earlier runs never collide. It finds the write end as its descriptor 3.
  const std::string screen = fmt::format("{}x{}x24", width, height);
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{program->string(), "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
      inherited_env(), "/dev/null", child_end.get());
  child_end.reset();  // only the server may hold it, so that its end shows as end of file
  Result<std::string> number = read_display_number(report.get());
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
  DM_TRY(run_shell(display_, command));
  std::ifstream in(ppm, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove(ppm, ec);
  return parse_ppm(data);
}

void Xvfb::stop() {
  if (server_) server_->stop(SIGTERM);
  server_.reset();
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
  DM_TRY(run_shell(display, fmt::format("xdotool mousemove --window {} {} {} click 1", window, x, y)));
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
