#pragma once
// The progress window itself (GLFW + Dear ImGui), apart from which update it shows, so that it
// can be driven by any worker.

#include <functional>
#include <string>

#include "common/error.hpp"
#include "gui/messages.hpp"
#include "gui/worker.hpp"

namespace dm::gui {

struct WindowSpec {
  std::string title;
  std::string channel;  // shown as "Channel: {channel}"
  // What "Play" does (offered beside "Close" after an error that left the client installed). Its
  // error replaces the one on screen and the window stays open; success closes the window.
  std::function<dm::Status()> play = [] { return dm::Status{}; };
};

// Runs on its own thread once the window exists; it must return soon after `cancel` is set.
using WorkerStart = std::function<void(Sender sender, CancelFlag cancel)>;

// Shows the window, runs `worker` and shows its messages until the window is closed (by the user,
// by its Close button, or by itself once the update is done), then waits for the worker to end.
// "GUI error: {toolkit's text}" when the window cannot be shown; the worker is then never started.
dm::Status run_window(const WindowSpec& spec, const WorkerStart& worker);

}  // namespace dm::gui
