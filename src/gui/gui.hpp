#pragma once
// The progress window: the update run by a worker thread while the window shows its steps.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "download/http.hpp"
#include "manifest/channels.hpp"

namespace dm {

// Opens the progress window and runs the update in a worker thread. Success once the window has
// been shown and closed and the worker has ended, whatever the update's outcome (the window showed
// it); "GUI error: {toolkit's text}" when the window cannot be shown, and the update is not run.
// Every request of the update uses `http` (with the window's cancel flag added); manifests are
// checked against `keys`.
Status run_gui(std::string_view channel, const std::filesystem::path& install_dir, const HttpOptions& http,
               const SigningKeys& keys);

}  // namespace dm
