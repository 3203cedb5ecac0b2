#pragma once
// The update run of GUI mode, on its own thread: reports every step to the window as messages
// and stops at its next checkpoint once the window has gone.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "download/http.hpp"
#include "gui/messages.hpp"
#include "manifest/channels.hpp"

namespace dm {

// Set once by the window when it closes; the worker reads it at its checkpoints, and a download
// in flight is abandoned as soon as it is set (the partial file is resumed by the next run).
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Runs the whole update and ends with Launching and Done, with Error (the error chain joined by
// ": "), or with nothing when it stopped for the cancel flag. Its requests use `http`, with
// `cancel` as their cancel flag; the manifest is checked against `keys` (signature and replay).
void run_gui_worker(std::string channel, std::filesystem::path install_dir, HttpOptions http, SigningKeys keys,
                    gui::Sender sender, CancelFlag cancel);

}  // namespace dm
