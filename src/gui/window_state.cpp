/*
 * Holds the window's logic without any drawing. On each frame drain moves the queued messages into
 * the WindowState through apply_message, and frame_end then derives from that state whether the
 * window stays, shows an error or closes. The remaining functions compute the texts and the
 * spacing.
 */
#include "gui/window_state.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

namespace dm::gui {

std::string window_title(std::string_view channel, std::string_view version, std::uint64_t number) {
  if (channel == "prod") return fmt::format("Duskmere Updater - v{}", version);
  std::string upper(channel);
  // Byte-wise and ASCII only: a locale must not change the title, nor multi-byte characters.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return fmt::format("Duskmere Updater - {}/{}#{}", upper, version, number);
}

float clamped_progress(float progress) {
  // std::clamp would hand NaN back unchanged, since every comparison with it is false.
  if (std::isnan(progress)) return 0.0F;
  return std::clamp(progress, 0.0F, 1.0F);
}

std::string progress_text(float progress) {
  const float percent = clamped_progress(progress) * 100.0F;
  // The cast truncates, so 0.999 shows as 99% and 100% appears only at 1.0 or above.
  return fmt::format("{}%", static_cast<int>(percent));
}

WindowState initial_window_state(std::string channel) {
  WindowState state;
  state.channel_name = std::move(channel);
  return state;
}

void apply_message(WindowState& state, const GuiMessage& message) {
  std::visit(
      [&state](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Status>) {
          state.status_text = m.text;
        } else if constexpr (std::is_same_v<M, Progress>) {
          state.progress = m.fraction;
        } else if constexpr (std::is_same_v<M, Error>) {
          state.error_text = m.text;
          state.can_play = m.can_play;
          state.done = true;
        } else if constexpr (std::is_same_v<M, Done>) {
          state.done = true;
        } else {
          // A new message type fails to compile here instead of passing for Launching.
          static_assert(std::is_same_v<M, Launching>);
          state.status_text = std::string(kLaunchingStatus);
        }
      },
      message);
}

std::size_t drain(Receiver& receiver, WindowState& state) {
  std::size_t count = 0;
  while (std::optional<GuiMessage> message = receiver.try_receive()) {
    apply_message(state, *message);
    ++count;
  }
  return count;
}

FrameEnd frame_end(const WindowState& state) {
  // Tested before done, which an error sets too; otherwise the window would close before the error
  // could be read.
  if (state.error_text) return FrameEnd::ErrorAndClose;
  return state.done ? FrameEnd::CloseNow : FrameEnd::Nothing;
}

float space_scale(float available, float spaces, float rest) {
  if (spaces <= 0.0F) return 1.0F;
  // With 200 available, 75 of spaces and 150 of rest, the factor is 50 / 75, about 0.67; a rest
  // above 200 gives 0.
  return std::clamp((available - rest) / spaces, 0.0F, 1.0F);
}

}  // namespace dm::gui
