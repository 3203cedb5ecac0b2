#include "main/update_flow.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/build_info.hpp"
#include "common/log.hpp"
#include "download/download.hpp"
#include "main/apply.hpp"
#include "main/layout.hpp"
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

// The manifest url also names the downloaded file below the staging directory, so it must stay
// inside it: no absolute path, no ".." component, and it must name a file.
Result<fs::path> staged_package_path(const fs::path& staging_dir, const std::string& url) {
  const fs::path relative(url);
  bool unsafe = url.empty() || url.back() == '/' || relative.is_absolute() || relative.has_root_path();
  for (const fs::path& part : relative) unsafe = unsafe || part == "..";
  if (unsafe) return fail(fmt::format("Refusing package url with an absolute path or '..' component: {}", url));
  return staging_dir / relative;
}

// Written whole and flushed: a crash never leaves a half-written copy that would block every later run.
Status save_local_manifest(const Manifest& remote, const fs::path& install_dir) {
  return write_file_atomically(install_dir / kManifestFileName, write_manifest(remote));
}

enum class Decision { UpToDate, Redownload, Update };

// Compares the published release with the local copy and logs the outcome.
Decision decide(const Manifest& remote, const std::optional<Manifest>& local) {
  const std::string installed = local_version(local);
  bool tool_type_matches = false;
  if (local) {
    tool_type_matches = has_player_package(*local);
    if (!tool_type_matches)
      logger()->warn("Local manifest version {} has wrong tool type packages (expected {}), forcing re-download",
                     installed, build::tool_type());
  }
  if (!tool_type_matches) {
    logger()->info("Re-downloading: version {} same but local manifest has wrong tool type packages", installed);
    return Decision::Redownload;
  }
  if (remote.version == installed) {
    logger()->info("Already up to date: {}", installed);
    return Decision::UpToDate;
  }
  logger()->info("Updating: {} -> {}", installed, remote.version);
  return Decision::Update;
}

// U6 to U10: choose, record, download and verify the package. Returns the verified file.
Result<fs::path> download_package(const Manifest& remote, std::string_view channel, const std::string& installed,
                                  const fs::path& staging_dir, UpdateState& state, const fs::path& state_path,
                                  bool json) {
  Result<PackageChoice> choice = select_platform_package(remote);
  if (!choice) return tl::unexpected(std::move(choice.error()));

  // After an apply that did not finish (or a run that failed after applying this version) the
  // record keeps saying so while the package is fetched again: it is what tells the apply to keep
  // the backup, however many runs are cut short before it.
  if (!apply_unfinished(state, remote.version, installed)) state.status = UpdateStatus::Downloading;
  state.new_version = remote.version;
  state.old_version = installed;
  if (Status saved = save_state(state, state_path); !saved) return tl::unexpected(std::move(saved.error()));

  std::error_code ec;
  fs::create_directories(staging_dir, ec);
  if (ec) return tl::unexpected(fs_error("Failed to create directory", staging_dir.string(), ec));
  Result<fs::path> package = staged_package_path(staging_dir, choice->url);
  if (!package) return package;

  const std::string url = fmt::format("{}/{}", asset_base_url(channel), choice->url);
  logger()->info("Downloading {} ({} bytes)...", choice->url, choice->size_bytes);
  Status downloaded =
      download_file(url, *package, choice->sha256, choice->size_bytes, progress_printer("Downloading", json));
  if (!downloaded) return tl::unexpected(std::move(downloaded.error()));
  end_progress_line(json);

  logger()->info("Verifying package integrity...");
  if (Status verified = verify_file_sha256(*package, choice->sha256); !verified)
    return fail("Package SHA-256 verification failed", std::move(verified.error()));
  return package;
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

  if (decide(*remote, *local) != Decision::UpToDate) {
    const UpdateState prior = state;
    const fs::path staging_dir = install_dir / kStagingDirName;
    Result<fs::path> package =
        download_package(*remote, channel, local_version(*local), staging_dir, state, state_path, json);
    if (!package) return tl::unexpected(std::move(package.error()));
    // Unpack exactly the file that was verified, never whichever package a listing yields first.
    const ApplyOptions options{*package, remote->version, local_version(*local), prior};
    if (Status applied = apply_update(staging_dir, install_dir, state, state_path, options); !applied) return applied;
    if (Status synced = sync_asset_bundle(*remote, channel, install_dir, json); !synced) return synced;
    if (Status saved = save_local_manifest(*remote, install_dir); !saved) return saved;
    logger()->info("Saved remote manifest (version: {}, channel: {})", remote->version, remote->channel);
  }

  if (no_launch) return {};
  return launch_client_command(install_dir);
}

Status sync_asset_bundle(const Manifest& remote, std::string_view channel, const fs::path& install_dir, bool json) {
  if (!remote.has_asset_bundle()) {
    logger()->info("No standalone asset bundle in manifest (legacy bundled mode)");
    return {};
  }
  const fs::path bundle = install_dir / kAssetBundleName;
  std::error_code ec;
  if (fs::exists(bundle, ec)) {
    if (verify_file_sha256(bundle, *remote.asset_sha256)) {
      logger()->info("assets.dmpak already up to date (hash matches)");
      return {};
    }
    logger()->info("assets.dmpak hash mismatch, re-downloading");
  } else {
    logger()->info("assets.dmpak not found, downloading");
  }

  const std::string url = fmt::format("{}/{}", asset_base_url(channel), *remote.asset_url);
  logger()->info("Downloading {} ({} bytes)...", *remote.asset_url, *remote.asset_size_bytes);
  Status downloaded = download_file(url, bundle, *remote.asset_sha256, *remote.asset_size_bytes,
                                    progress_printer("Downloading assets", json));
  if (!downloaded) return downloaded;
  end_progress_line(json);
  if (Status verified = verify_file_sha256(bundle, *remote.asset_sha256); !verified)
    return fail("Asset bundle SHA-256 verification failed", std::move(verified.error()));
  logger()->info("Asset bundle downloaded and verified");
  return {};
}

}  // namespace dm
