/*
 * Words and runs the steps of an update that the command line and the window share, choosing by
 * FrontEnd where their texts differ. The functions keep nothing between calls: the decision, the
 * manifest and the logger come from the caller, who also sets the order of the steps. Steps that
 * can fail return the error with the front end's own text over the cause and leave reporting it to
 * the caller.
 */
#include "update/front_end_words.hpp"

#include <fmt/format.h>

#include "common/build_info.hpp"
#include "install/restore.hpp"
#include "manifest/channels.hpp"
#include "manifest/fetch.hpp"
#include "update/unfinished.hpp"

namespace dm {
namespace {

void log_updating(const UpdateDecision& decision, std::string_view version, FrontEnd front_end, spdlog::logger& log) {
  if (front_end == FrontEnd::CommandLine)
    log.info("Updating: {} -> {}", decision.installed, version);
  else
    log.info("Updating {} \u2192 {}", decision.installed, version);
}

}  // namespace

Result<Manifest> fetch_release_manifest(std::string_view channel, FrontEnd front_end, const HttpOptions& http,
                                        spdlog::logger& log) {
  const std::string url = manifest_url(channel);
  if (front_end == FrontEnd::Window) log.info("Fetching manifest from {}", url);
  Result<Manifest> remote = fetch_manifest(url, http);
  if (remote) return remote;
  return fail(
      front_end == FrontEnd::CommandLine ? "Failed to fetch remote manifest" : "Failed to fetch update manifest",
      std::move(remote.error()));
}

void log_decision(const UpdateDecision& decision, std::string_view version, const std::filesystem::path& install_dir,
                  FrontEnd front_end, spdlog::logger& log) {
  // A put-back gets no override warning; held_back_line below is the line it logs.
  if (decision.hold_overridden && decision.kind != UpdateKind::PutBack)
    log.warn("{}", hold_overridden_line(decision, version));
  // These warnings come on top of the decision line, so the code goes on to the switch and does
  // not return.
  if (decision.wrong_tool_type)
    log.warn("Local manifest version {} has wrong tool type packages (expected {}), forcing re-download",
             decision.installed, build::tool_type());
  // There is no default case, so a compiler that warns about unhandled enum values can point out a
  // new UpdateKind here.
  switch (decision.kind) {
    case UpdateKind::Redownload:
      log.info("{}", redownload_line(decision, version, install_dir));
      return;
    case UpdateKind::UpToDate:
      if (front_end == FrontEnd::CommandLine)
        log.info("Already up to date: {}", decision.installed);
      else
        log.info("Up to date: {} (tool type matches)", decision.installed);
      return;
    case UpdateKind::Update:
      log_updating(decision, version, front_end, log);
      return;
    case UpdateKind::Unfinished:
      // On the command line this warning stands alone; the window adds its usual updating line
      // after it.
      log.warn("The update to {} did not finish; installing it again", version);
      if (front_end == FrontEnd::Window) log_updating(decision, version, front_end, log);
      return;
    case UpdateKind::HeldBack:
    case UpdateKind::PutBack:
      log.info("{}", held_back_line(decision, version));
      return;
  }
}

std::string_view crash_loop_warning(FrontEnd front_end) {
  return front_end == FrontEnd::CommandLine ? "Crash loop detected! Rolling back to previous version..."
                                            : "Crash loop detected! Rolling back...";
}

std::string_view crash_loop_rollback_error(FrontEnd front_end) {
  return front_end == FrontEnd::CommandLine ? kRollbackError : "Rollback due to crash loop";
}

Result<PackageChoice> choose_package(const Manifest& remote, FrontEnd front_end) {
  if (front_end == FrontEnd::CommandLine) return select_platform_package(remote);
  // Two outcomes are kept apart: a failed search returns its own error, while a search that finds
  // nothing gets the window's wording below.
  DM_TRY_ASSIGN(std::optional<PackageChoice> found, find_platform_package(remote));
  if (!found) return fail(fmt::format("No package for platform: {}", kPlatformKey));
  return std::move(*found);
}

Result<std::filesystem::path> fetch_verified_package(const PackageChoice& choice, std::string_view channel,
                                                     const std::filesystem::path& install_dir, FrontEnd front_end,
                                                     const StepReporter& reporter, std::function<void()> checking,
                                                     const HttpOptions& http) {
  // `target` holds the full URL and the staging path, while `choice` keeps the URL as the manifest
  // writes it; each front end logs a different one.
  DM_TRY_ASSIGN(const PackageDownload target, prepare_package_download(choice, channel, install_dir));
  const bool command_line = front_end == FrontEnd::CommandLine;
  if (command_line)
    reporter.log->info("Downloading {} ({} bytes)...", choice.url, choice.size_bytes);
  else
    reporter.log->info("Downloading: {} ({} bytes)", target.url, choice.size_bytes);
  const DownloadCheck check{
      .failure = command_line ? "Package SHA-256 verification failed" : "Package verification failed",
      .checking = std::move(checking)};
  // The expected digest and size come from the manifest's choice. A failure returns from here, so
  // the path below is handed out only for a package that passed the check.
  DM_TRY(
      download_verified({target.url, target.path, choice.sha256, choice.size_bytes}, check, reporter.progress, http));
  return target.path;
}

void log_saved_manifest(const Manifest& remote, spdlog::logger& log) {
  log.info("Saved remote manifest (version: {}, channel: {})", remote.version, remote.channel);
}

}  // namespace dm
