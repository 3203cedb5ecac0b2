#include "publish.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zstd.h>

#include "client_tree.hpp"
#include "common/path_rules.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "compressor.hpp"
#include "manifest/channels.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "publish_delta.hpp"
#include "publish_output.hpp"
#include "publish_retype.hpp"
#include "signing.hpp"
#include "sink_thread.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

// libzstd's threads for the package: tar's stream, not zstd, is what the package waits for, and
// the content store is written at the same time on threads of its own.
constexpr int kPackageWorkers = 4;

// The client directory as tar's stream, compressed into `file`; returns what was written. Reading
// tar's output, compressing it, writing it and hashing it each take a thread, so the package is
// made about as fast as tar reads the tree.
Result<FileDigest> write_package(const fs::path& client_dir, const UniqueFile& file, const fs::path& out,
                                 int zstd_level) {
  FileOutput output(file.fd.get(), out);
  SinkThread writing([&output](std::string_view bytes) { return output.write(bytes); });
  Sha256 digest;
  std::uint64_t size = 0;
  SinkThread hashing([&](std::string_view bytes) {
    digest.update(bytes.data(), bytes.size());
    size += bytes.size();
    return Status{};
  });
  Compressor zst(
      [&](std::string_view bytes) -> Status {
        DM_TRY(writing.add(bytes));
        return hashing.add(bytes);
      },
      zstd_level, kPackageWorkers);
  SinkThread compressing([&zst](std::string_view bytes) { return zst.add(bytes); });
  platform::ProcessOptions tar{
      {"tar", "-cf", "-", "-C", client_dir.parent_path().string(), client_dir.filename().string()}};
  tar.stdout_sink = [&compressing](std::string_view bytes) { return compressing.add(bytes); };
  DM_TRY_ASSIGN(const platform::ProcessResult ran, platform::run_process(tar));
  if (!ran.exited || ran.exit_code != 0) {
    const std::string status = ran.exited ? std::to_string(ran.exit_code) : "a signal";
    return fail(fmt::format("tar failed with status {}", status), Error{ran.stderr_text, {}});
  }
  DM_TRY(compressing.finish());
  DM_TRY(zst.finish());
  DM_TRY(writing.finish());
  DM_TRY(hashing.finish());
  output.finish();
  return FileDigest{digest.final_hex(), size};
}

Status copy_file_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // An error here is not tested by itself: copy_file overwrites `ec`, and a missing parent makes
  // the copy fail and report.
  fs::create_directories(to.parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return tl::unexpected(fs_error("Cannot copy", from.string(), ec));
  return {};
}

// An existing directory is an earlier release's output; anything else names a version
// published into out_dir.
Result<std::vector<EarlierRelease>> load_earlier_releases(const ReleaseSpec& spec) {
  std::vector<EarlierRelease> earlier;
  for (const fs::path& from : spec.delta_from) {
    std::error_code ec;
    Result<EarlierRelease> release =
        fs::is_directory(from, ec) ? load_earlier_release(from) : load_published_release(spec.out_dir, from.string());
    if (!release) return tl::unexpected(std::move(release.error()));
    // Its version names the delta from it.
    if (Status plain = check_version(release->manifest.version); !plain)
      return fail(fmt::format("Cannot use the earlier release in {}", from.string()), std::move(plain.error()));
    earlier.push_back(std::move(*release));
  }
  return earlier;
}

Status add_release_files(const ReleaseSpec& spec, const fs::path& staging, Release& release) {
  Result<ReleaseFiles> files =
      write_release_files(spec.client_dir, spec.out_dir, staging, spec.version, spec.zstd_level, spec.chunk_sizes);
  if (!files) return fail("Failed to write the file list and the content store", std::move(files.error()));
  release.manifest.file_list = files->info;
  release.manifest.content_store = std::string(kContentStoreDir);
  release.files = std::move(*files);
  return {};
}

Status add_package(const ReleaseSpec& spec, Release& release) {
  const std::string url = spec.package_url.empty() ? default_package_url(spec.version) : spec.package_url;
  // Must come before the join below: `out_dir / url` with an absolute url would discard out_dir
  // altogether.
  if (!stays_inside(url)) return fail(fmt::format("Package url must be a relative path inside the host: {}", url));
  release.package_path = spec.out_dir / url;
  Result<FileDigest> package = build_package(spec.client_dir, release.package_path, spec.zstd_level);
  if (!package) return tl::unexpected(std::move(package.error()).context("Failed to build package"));
  release.manifest.files.push_back(FileInfo{std::string(kPlatformKey), true, url, package->sha256, package->size});
  return {};
}

Status add_asset_bundle(const ReleaseSpec& spec, Manifest& m) {
  if (!spec.asset_file) return {};
  if (!stays_inside(spec.asset_url))
    return fail(fmt::format("Asset url must stay inside the host: {}", spec.asset_url));
  DM_TRY(copy_file_replacing(*spec.asset_file, spec.out_dir / spec.asset_url));
  // Hashes the copy rather than the source, so the manifest describes the bytes being shipped even
  // if the source changes meanwhile.
  DM_TRY_ASSIGN(FileDigest asset, digest_file(spec.out_dir / spec.asset_url));
  m.asset_url = spec.asset_url;
  m.asset_sha256 = std::move(asset.sha256);
  m.asset_size_bytes = asset.size;
  return {};
}

// Refuses `time` when `earlier` was published after it, unless updaters ignore that release's time
// (then the note says so); an earlier time that does not parse binds nobody.
Status check_not_before(Timestamp time, std::string_view text, Timestamp now, const EarlierRelease& earlier,
                        std::vector<std::string>& notes) {
  const Manifest& m = earlier.manifest;
  const auto earlier_time = parse_rfc3339(m.published_at);
  // Equal times pass, so two releases may carry the same second.
  if (!earlier_time || *earlier_time <= time) return {};
  if (*earlier_time > now + kPublishedAtFutureMargin) {
    notes.push_back(
        fmt::format("The earlier release {} ({}) was published at {}, more than {} hours past this "
                    "machine's clock: updaters ignore that time, so this release is not held to it",
                    m.version, earlier.dir.string(), m.published_at, kPublishedAtFutureMargin.count()));
    return {};
  }
  return fail(
      fmt::format("Cannot publish at {}: the earlier release {} ({}) was published later, at {}, and "
                  "updaters that installed it would refuse this release",
                  text, m.version, earlier.dir.string(), m.published_at));
}

}  // namespace

Result<std::vector<std::string>> check_publication_time(std::string_view published_at, Timestamp now,
                                                        std::span<const EarlierRelease> earlier) {
  auto time = parse_rfc3339(published_at);
  if (!time)
    return fail(fmt::format("Cannot publish at `{}`: give an RFC 3339 time such as 2026-03-01T12:00:00Z", published_at),
                std::move(time.error()));
  // With the clock at 12:00:00, a time of 12:10:00 still passes and 12:10:01 is refused.
  if (*time > now + kPublishedAtAheadOfClock)
    return fail(fmt::format("Cannot publish at {}: it lies more than {} minutes past this machine's clock ({})",
                            published_at, kPublishedAtAheadOfClock.count(), format_rfc3339(now)));
  std::vector<std::string> notes;
  // The first earlier release that refuses the time ends the check, and notes gathered until then
  // are dropped with it.
  for (const EarlierRelease& release : earlier) DM_TRY(check_not_before(*time, published_at, now, release, notes));
  return notes;
}

Result<FileDigest> build_package(const fs::path& client_dir, const fs::path& out, int zstd_level) {
  std::error_code ec;
  if (!fs::is_directory(client_dir, ec)) return fail(fmt::format("Not a directory: {}", client_dir.string()));
  const fs::path dir = fs::absolute(client_dir, ec).lexically_normal();
  fs::create_directories(out.parent_path(), ec);
  // Written whole under a temporary name: a package republished in place is never seen half written.
  DM_TRY_ASSIGN(UniqueFile file, create_temporary_for(out));
  Result<FileDigest> written = write_package(dir, file, out, zstd_level);
  if (!written) {
    ::unlink(file.path.c_str());
    return tl::unexpected(std::move(written.error()));
  }
  DM_TRY(publish_unique_file(std::move(file), out));
  return written;
}

std::string default_package_url(std::string_view version) {
  return fmt::format("duskmere-{}-macos-universal.tar.zst", version);
}

Status check_version(std::string_view version) {
  if (is_plain_name(version)) return {};
  return fail(fmt::format("Not a version: `{}`", version),
              Error{"a version is a plain name: not empty, no '/', '\\' or control character, not beginning with "
                    "'.' or '-'",
                    {}});
}

// Shared by publish_release, which writes the record, and load_published_release, which looks it
// up, so the two cannot disagree on the name.
std::string release_record_url(std::string_view version) { return fmt::format("releases/{}.json", version); }

std::string utc_now_text() {
  // Cut to whole seconds, because %S would otherwise print the clock's fraction too: 12:00:00.9
  // becomes 12:00:00Z.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

Result<Release> publish_release(const ReleaseSpec& spec) {
  DM_TRY(check_version(spec.version));
  DM_TRY(check_client_tree(spec.client_dir, spec.asset_file.has_value()));
  // A bad key or earlier release fails now, before a package is built for nothing.
  if (spec.signing_key) {
    DM_TRY(signing_public_key(*spec.signing_key));
  }
  DM_TRY_ASSIGN(const std::vector<EarlierRelease> earlier, load_earlier_releases(spec));

  Release release;
  Manifest& m = release.manifest;
  m.version = spec.version;
  m.channel = spec.channel;
  m.build_number = spec.build_number;
  m.published_at = spec.published_at.empty() ? utc_now_text() : spec.published_at;
  m.rollout = spec.rollout;
  if (m.rollout) {
    if (Status ok = check_rollout(*m.rollout); !ok) return fail("Invalid rollout", std::move(ok.error()));
  }
  DM_TRY_ASSIGN(release.notes, check_publication_time(m.published_at, std::chrono::system_clock::now(), earlier));

  // Every file is made in the staging directory, laid out as the channel directory.
  DM_TRY_ASSIGN(const Staging staging, Staging::create(spec.out_dir));
  ReleaseSpec staged = spec;
  staged.out_dir = staging.path();
  // The package and the store read the same tree into different files (and different members of
  // the release): made side by side, the publish takes about as long as the longer of the two.
  std::future<Status> package = std::async(std::launch::async, [&] { return add_package(staged, release); });
  const Status files = add_release_files(spec, staging.path(), release);
  DM_TRY(package.get());
  DM_TRY(files);
  DM_TRY(add_asset_bundle(staged, m));
  DM_TRY_ASSIGN(release.deltas, add_deltas(staged, earlier, m));
  for (std::string& note : retype_notes(release.files.list, spec.out_dir, earlier))
    release.notes.push_back(std::move(note));

  // Signed last, so the signature covers the deltas and the file list too.
  if (spec.signing_key) {
    if (Status signed_ok = sign_manifest(m, *spec.signing_key); !signed_ok)
      return tl::unexpected(std::move(signed_ok.error()).context("Failed to sign the manifest"));
  }
  const std::string text = write_manifest(m);
  const fs::path record = staging.path() / release_record_url(m.version);
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  DM_TRY(write_file_atomically(record, text));
  DM_TRY_ASSIGN(release.published, move_into_place(staging.path(), spec.out_dir));
  release.package_path = spec.out_dir / release.package_path.lexically_relative(staging.path());

  release.manifest_path = spec.out_dir / "manifest.json";
  // Atomic, so a host serving the output directory never hands out half a manifest.
  DM_TRY(write_file_atomically(release.manifest_path, text));
  return release;
}

}  // namespace dm::tools
