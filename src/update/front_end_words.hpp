#pragma once
// What the command line and the window log for the same steps of an update run. Most lines are
// one text for both; the few they word differently on purpose (their decision lines, the package
// download line and its digest failure, the crash-loop warning and the error a crash-loop rollback
// records) are chosen here by front end, so a mend to a step's words reaches both.

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/log.hpp"
#include "update/update_steps.hpp"

namespace dm {

enum class FrontEnd { CommandLine, Window };

// The channel's published manifest: "Failed to fetch remote manifest" / "Failed to fetch update
// manifest" over the fetch error. The window first logs INFO "Fetching manifest from {url}".
Result<Manifest> fetch_release_manifest(std::string_view channel, FrontEnd front_end, const HttpOptions& http,
                                        spdlog::logger& log);

// Logs the decision: first its warnings (a hold overridden, the local copy of another tool type,
// an unfinished apply), then the decision line in the front end's words: "Already up to date: {}"
// / "Up to date: {} (tool type matches)", "Updating: {} -> {}" / "Updating {} → {}" (the window
// also logs it after the unfinished warning), and the shared redownload and held-back lines.
void log_decision(const UpdateDecision& decision, std::string_view version, const std::filesystem::path& install_dir,
                  FrontEnd front_end, spdlog::logger& log);

// WARN when the crash-loop verdict rolls back: "Crash loop detected! Rolling back to previous
// version..." / "Crash loop detected! Rolling back...".
std::string_view crash_loop_warning(FrontEnd front_end);
// The error a crash-loop rollback records: the rollback command's kRollbackError on the command
// line, "Rollback due to crash loop" in the window.
std::string_view crash_loop_rollback_error(FrontEnd front_end);

// The release's package for this platform (find_platform_package): "No package available for
// platform: {}" / "No package for platform: {}" when there is none.
Result<PackageChoice> choose_package(const Manifest& remote, FrontEnd front_end);

// Downloads the package into .staging below `install_dir` and checks its digest; returns the
// checked file. First INFO "Downloading {manifest url} ({size} bytes)..." / "Downloading: {full
// url} ({size} bytes)"; a wrong digest fails with "Package SHA-256 verification failed" / "Package
// verification failed" over the mismatch. Progress and lines go to `reporter`; `checking` runs once
// the bytes are in, before they are checked.
Result<std::filesystem::path> fetch_verified_package(const PackageChoice& choice, std::string_view channel,
                                                     const std::filesystem::path& install_dir, FrontEnd front_end,
                                                     const StepReporter& reporter, std::function<void()> checking,
                                                     const HttpOptions& http);

// INFO once the local manifest copy names the release: "Saved remote manifest (version: {},
// channel: {})".
void log_saved_manifest(const Manifest& remote, spdlog::logger& log);

}  // namespace dm
