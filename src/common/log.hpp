#pragma once
// Log targets. Each module logs through the spdlog logger named after its target; the entry
// point decides where lines go (console or updater.log) and which levels pass.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace dm::log {

inline constexpr std::string_view kMain = "dm_updater";
inline constexpr std::string_view kGui = "dm_updater::gui";
inline constexpr std::string_view kDownload = "dm_updater::download";
inline constexpr std::string_view kExtract = "dm_updater::extract";
inline constexpr std::string_view kManifest = "dm_updater::manifest";
inline constexpr std::string_view kSelfUpdate = "dm_updater::self_update";
inline constexpr std::string_view kPlatform = "dm_updater::platform::macos";

// The logger of a target. Before logging is set up (or when it could not be), it discards
// everything, so library code and tests never need to care.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace dm::log
