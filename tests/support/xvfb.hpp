#pragma once
// A private X server for tests of the progress window: Xvfb on a display number it picks as free,
// screenshots of its screen, and the few things a person (or a window manager) does to a window.
// Uses the Debian packages xvfb, x11-apps (xwd), netpbm and xdotool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "support/binary_runner.hpp"

namespace dm::test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;  // row by row

  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  // Pixels of exactly this colour inside [x0, x1) x [y0, y1) (clipped to the image).
  std::size_t count(Rgb colour, int x0, int y0, int x1, int y1) const;
};

class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Whether the programs this helper runs are installed; when not, the name of the first missing
  // one (for a GTEST_SKIP message), else "".
  static std::string missing_program();

  // Starts the server with one screen of this size and waits until it accepts clients.
  Status start(int width = 640, int height = 480);
  // ":N", once started.
  const std::string& display() const { return display_; }
  // The whole screen, written as PNG to `png` and returned as pixels.
  Result<Image> screenshot(const std::filesystem::path& png) const;
  // Ends the server (SIGTERM) and reaps it; nothing when it is not running.
  void stop();

 private:
  std::unique_ptr<BackgroundProcess> server_;
  std::string display_;
};

// Every window of `display` that has a name, as X window ids.
std::vector<unsigned long> named_windows(const std::string& display);
// Top-level windows whose title is exactly `title`.
std::vector<unsigned long> find_windows(const std::string& display, const std::string& title);
// The title of a window ("" when it has none or is gone).
std::string window_name(const std::string& display, unsigned long window);
// Moves the pointer to (x, y) inside the window and clicks the left button.
Status click(const std::string& display, unsigned long window, int x, int y);
// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
Status request_close(const std::string& display, unsigned long window);

// Where tests leave screenshots: $DM_TEST_ARTIFACTS when set, else "artifacts" next to the test
// program. Created when missing.
std::filesystem::path artifact_dir();

}  // namespace dm::test
