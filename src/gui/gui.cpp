/*
 * Binds the update's inputs into two callbacks, one launching the installed client and one running
 * the worker, and passes both to the window code; run_gui itself calls neither.
 */
#include "gui/gui.hpp"

#include "common/build_info.hpp"
#include "common/log.hpp"
#include "gui/window.hpp"
#include "gui/window_state.hpp"
#include "gui/worker.hpp"
#include "install/client.hpp"

namespace dm {

Status run_gui(std::string_view channel, const std::filesystem::path& install_dir, const HttpOptions& http,
               const SigningKeys& keys) {
  const auto logger = log::get(log::kGui);
  logger->info("GUI mode starting: tool={}, channel={}, install_dir={}", build::tool_type(), channel,
               install_dir.string());
  logger->info("Build: {}#{}", build::build_version(), build::build_number());
  const gui::WindowSpec spec{gui::window_title(channel, build::build_version(), build::build_number()),
                             std::string(channel), [install_dir, logger] {
                               logger->info("Play chosen after the error: starting the installed client");
                               // A failed launch is logged here and also returned, so whoever
                               // invoked the callback still receives the error.
                               dm::Status started = launch_client(install_dir);
                               if (!started) logger->error("Could not start the client: {}", started.error().joined());
                               return started;
                             }};
  // The channel arrives as a view, so its text is copied into the closure; capturing the view
  // itself would tie the worker to the caller's buffer.
  return gui::run_window(
      spec, [channel = std::string(channel), install_dir, http, keys](gui::Sender sender, CancelFlag cancel) {
        run_gui_worker(channel, install_dir, http, keys, std::move(sender), std::move(cancel));
      });
}

}  // namespace dm
