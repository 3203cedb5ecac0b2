#include "main/update_flow.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/build_info.hpp"
#include "common/log.hpp"
#include "download/download.hpp"
#include "main/apply.hpp"
#include "main/layout.hpp"
#include "main/update_steps.hpp"
#include "manifest/channels.hpp"
#include "manifest/fetch.hpp"
#include "platform/macos/client.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kMain); }

// The progress line is redrawn in place; a flush per report keeps the terminal current instead of
// showing it in bursts.
ProgressFn progress_printer(std::string_view label, bool json) {
  if (json) return [](double) {};
  return [label = std::string(label)](double fraction) {
    fmt::print(stdout, "\r{}: {:.1f}%", label, fraction * 100.0);
    std::fflush(stdout);
  };
}

void end_progress_line(bool json) {
  if (json) return;
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Result<Manifest> fetch_remote(std::string_view channel) {
  Result<Manifest> remote = fetch_manifest(manifest_url(channel));
  if (!remote) return fail("Failed to fetch remote manifest", std::move(remote.error()));
  return remote;
}

// Logs the decision in the command line's words.
void log_decision(const UpdateDecision& decision, const Manifest& remote) {
  if (decision.wrong_tool_type)
    logger()->warn("Local manifest version {} has wrong tool type packages (expected {}), forcing re-download",
                   decision.installed, build::tool_type());
  switch (decision.kind) {
    case UpdateKind::Redownload:
      logger()->info("Re-downloading: version {} same but local manifest has wrong tool type packages",
                     decision.installed);
      return;
    case UpdateKind::UpToDate:
      logger()->info("Already up to date: {}", decision.installed);
      return;
    case UpdateKind::Update:
      logger()->info("Updating: {} -> {}", decision.installed, remote.version);
      return;
  }
}

// Downloads and verifies the package into staging. Returns the verified file.
Result<fs::path> fetch_package(const PackageChoice& choice, std::string_view channel, const fs::path& install_dir,
                               bool json) {
  Result<PackageDownload> package = prepare_package_download(choice, channel, install_dir);
  if (!package) return tl::unexpected(std::move(package.error()));
  logger()->info("Downloading {} ({} bytes)...", choice.url, choice.size_bytes);
  Status downloaded = download_file(package->url, package->path, choice.sha256, choice.size_bytes,
                                    progress_printer("Downloading", json));
  if (!downloaded) return tl::unexpected(std::move(downloaded.error()));
  end_progress_line(json);

  logger()->info("Verifying package integrity...");
  if (Status verified = verify_file_sha256(package->path, choice.sha256); !verified)
    return fail("Package SHA-256 verification failed", std::move(verified.error()));
  return package->path;
}

// U6 to U11: choose and record the package, then bring the installation to the release: through
// its delta when one applies, else (or when the delta fails) through the full package.
Status download_and_apply(const Manifest& remote, const UpdateDecision& decision, std::string_view channel,
                          const fs::path& install_dir, UpdateState& state, const fs::path& state_path, bool json) {
  const UpdateState prior = state;
  Result<PackageChoice> choice = select_platform_package(remote);
  if (!choice) return tl::unexpected(std::move(choice.error()));
  if (Status saved = record_download_start(state, state_path, remote.version, decision.installed); !saved) return saved;

  ApplyOptions options{std::nullopt, remote.version, decision.installed, prior, {}};
  std::optional<ReadyDelta> delta;
  if (auto info = find_package_delta(remote, decision)) {
    delta = prepare_delta(*info, remote, decision, choice->size_bytes, channel, install_dir,
                          progress_printer("Downloading delta", json));
    end_progress_line(json);
  }
  if (delta) {
    options.unpack = [&](const fs::path& dir) -> Status {
      if (apply_prepared_delta(*delta, dir)) return {};
      Result<fs::path> package = fetch_package(*choice, channel, dir, json);
      if (!package) return tl::unexpected(std::move(package.error()));
      return unpack_over_installation(*package, dir);
    };
  } else {
    Result<fs::path> package = fetch_package(*choice, channel, install_dir, json);
    if (!package) return tl::unexpected(std::move(package.error()));
    // Unpack exactly the file that was verified, never whichever package a listing yields first.
    options.package = *package;
  }
  return apply_update(install_dir / kStagingDirName, install_dir, state, state_path, options);
}

}  // namespace

Result<int> run_check(std::string_view channel, const fs::path& install_dir, bool json) {
  logger()->info("Checking for updates...");
  Result<Manifest> remote = fetch_remote(channel);
  if (!remote) return tl::unexpected(std::move(remote.error()));
  Result<std::optional<Manifest>> local = read_local_manifest(install_dir);
  if (!local) return tl::unexpected(std::move(local.error()));

  const std::string installed = local_version(*local);
  const bool available = remote->version != installed;
  if (json) {
    nlohmann::ordered_json out;
    out["channel"] = std::string(channel);
    out["current_version"] = installed;
    out["latest_version"] = remote->version;
    out["update_available"] = available;
    // What the update would download: the delta's size when one applies, else the package's.
    if (available) out["download_bytes"] = download_size(*remote, decide_update(*remote, *local));
    fmt::print(stdout, "{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } else if (available) {
    logger()->info("Update available: {} -> {}", installed, remote->version);
  } else {
    logger()->info("Already up to date: {}", installed);
  }
  return available ? 0 : 1;
}

Status run_update(std::string_view channel, const fs::path& install_dir, UpdateState& state, const fs::path& state_path,
                  bool no_launch, bool json) {
  logger()->info("Checking for updates...");
  Result<Manifest> remote = fetch_remote(channel);
  if (!remote) return tl::unexpected(std::move(remote.error()));
  if (Status checked = verify_manifest_signature(*remote, channel); !checked) return checked;

  Result<std::optional<Manifest>> local = read_local_manifest(install_dir);
  if (!local) return tl::unexpected(std::move(local.error()));
  if (Status fresh = check_manifest_not_replayed(*remote, *local, channel); !fresh) return fresh;

  const UpdateDecision decision = decide_update(*remote, *local);
  log_decision(decision, *remote);
  if (decision.kind != UpdateKind::UpToDate) {
    if (Status applied = download_and_apply(*remote, decision, channel, install_dir, state, state_path, json); !applied)
      return applied;
    const AssetHooks hooks{{}, progress_printer("Downloading assets", json), [json] { end_progress_line(json); }};
    if (auto synced = sync_asset_bundle(*remote, channel, install_dir, hooks); !synced)
      return tl::unexpected(std::move(synced.error()));
    if (Status saved = save_local_manifest(*remote, install_dir); !saved) return saved;
    logger()->info("Saved remote manifest (version: {}, channel: {})", remote->version, remote->channel);
  }

  if (no_launch) return {};
  return launch_client_command(install_dir);
}

}  // namespace dm
