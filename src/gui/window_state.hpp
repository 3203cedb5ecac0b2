#pragma once
// What the progress window shows and does, as plain data and pure functions, so that everything
// but the drawing can be checked without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gui/messages.hpp"

namespace dm::gui {

inline constexpr int kWindowWidth = 400;  // logical points, fixed
inline constexpr int kWindowHeight = 220;
inline constexpr std::string_view kInitialStatus = "Starting...";
inline constexpr std::string_view kLaunchingStatus = "Launching Duskmere...";

// "Duskmere Updater - v{version}" for "prod", else
// "Duskmere Updater - {CHANNEL}/{version}#{number}" (only a-z upper-cased).
std::string window_title(std::string_view channel, std::string_view version, std::uint64_t number);

// The progress clamped to [0, 1]; NaN counts as 0.
float clamped_progress(float progress);
// The bar's overlay: the clamped progress as a truncated whole percentage, "0%".."100%".
std::string progress_text(float progress);

struct WindowState {
  std::string channel_name;
  std::string status_text = std::string(kInitialStatus);
  std::optional<std::string> error_text;
  bool can_play = false;  // with an error: "Play" beside "Close" starts the installed client
  float progress = 0.0F;
  bool done = false;
};

WindowState initial_window_state(std::string channel);

void apply_message(WindowState& state, const GuiMessage& message);
// Applies every queued message, oldest first; returns how many there were.
std::size_t drain(Receiver& receiver, WindowState& state);

// How a frame ends: an error stays on screen with a Close button (and Play when the installed
// client can still start); a finished update closes the window at once.
enum class FrameEnd { Nothing, ErrorAndClose, CloseNow };
FrameEnd frame_end(const WindowState& state);

// The factor (0..1) for the blank spaces between widgets so that a frame fits its `available`
// height: 1 when it does already. `spaces` is their full height, `rest` that of everything else
// (widgets, item spacing, the error region at its smallest, the button). Without it a long error
// would push the Close button out of the fixed-size window.
float space_scale(float available, float spaces, float rest);

}  // namespace dm::gui
