#include "publish.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zstd.h>

#include "common/atomic_file.hpp"
#include "common/path_rules.hpp"
#include "publish_delta.hpp"
#include "signing.hpp"

extern char** environ;

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// A child whose standard output is the read end of a pipe; started from an argument vector.
struct PipedChild {
  pid_t pid = -1;
  int out_fd = -1;
};

Result<PipedChild> spawn_with_stdout_pipe(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return tl::unexpected(errno_error("Failed to create pipe for", argv[0], errno));
  // Other threads may start children too; they must not inherit the pipe.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return tl::unexpected(errno_error("Failed to start", argv[0], rc));
  }
  return PipedChild{pid, fds[0]};
}

Status wait_child(pid_t pid, std::string_view name) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(errno_error("Failed to wait for", std::string(name), errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(fmt::format("{} failed with status {}", name, status));
}

Status write_all(std::FILE* out, const void* data, std::size_t size, const fs::path& path) {
  if (size != 0 && std::fwrite(data, 1, size, out) != size)
    return tl::unexpected(errno_error("Failed to write", path.string(), errno));
  return {};
}

// Streams everything readable from `in_fd` through a zstd encoder into `out`.
Status compress_stream(int in_fd, std::FILE* out, const fs::path& out_path, int level) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return fail("Failed to create zstd encoder");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 2);  // ignored by a single-threaded libzstd
  std::vector<char> in_buf(ZSTD_CStreamInSize());
  std::vector<char> out_buf(ZSTD_CStreamOutSize());
  for (;;) {
    const ssize_t n = read(in_fd, in_buf.data(), in_buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_error("Failed to read", "tar output", errno));
    const ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input{in_buf.data(), static_cast<std::size_t>(n), 0};
    bool finished = false;
    while (!finished) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
      if (ZSTD_isError(left)) return fail(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(left)));
      DM_TRY(write_all(out, out_buf.data(), output.pos, out_path));
      finished = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
    }
    if (n == 0) return {};
  }
}

Status copy_file_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return tl::unexpected(fs_error("Failed to copy", from.string(), ec));
  return {};
}

Result<std::vector<EarlierRelease>> load_earlier_releases(const ReleaseSpec& spec) {
  std::vector<EarlierRelease> earlier;
  for (const fs::path& dir : spec.delta_from) {
    DM_TRY_ASSIGN(EarlierRelease release, load_earlier_release(dir));
    earlier.push_back(std::move(release));
  }
  return earlier;
}

Status add_package(const ReleaseSpec& spec, Release& release) {
  const std::string url = spec.package_url.empty() ? default_package_url(spec.version) : spec.package_url;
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
  DM_TRY_ASSIGN(FileDigest asset, digest_file(spec.out_dir / spec.asset_url));
  m.asset_url = spec.asset_url;
  m.asset_sha256 = std::move(asset.sha256);
  m.asset_size_bytes = asset.size;
  return {};
}

}  // namespace

Result<FileDigest> build_package(const fs::path& client_dir, const fs::path& out, int zstd_level) {
  std::error_code ec;
  if (!fs::is_directory(client_dir, ec)) return fail(fmt::format("Not a directory: {}", client_dir.string()));
  const fs::path dir = fs::absolute(client_dir, ec).lexically_normal();
  const fs::path parent = dir.parent_path();
  const std::string top = dir.filename().string();
  fs::create_directories(out.parent_path(), ec);
  File file(std::fopen(out.c_str(), "wb"));
  if (!file) return tl::unexpected(errno_error("Failed to create", out.string(), errno));

  DM_TRY_ASSIGN(const PipedChild tar, spawn_with_stdout_pipe({"tar", "-cf", "-", "-C", parent.string(), top}));
  Status compressed = compress_stream(tar.out_fd, file.get(), out, zstd_level);
  close(tar.out_fd);
  Status waited = wait_child(tar.pid, "tar");
  DM_TRY(compressed);
  DM_TRY(waited);
  if (std::fflush(file.get()) != 0) return tl::unexpected(errno_error("Failed to write", out.string(), errno));
  file.reset();
  return digest_file(out);
}

std::string default_package_url(std::string_view version) {
  return fmt::format("duskmere-{}-macos-universal.tar.zst", version);
}

std::string utc_now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

Result<Release> publish_release(const ReleaseSpec& spec) {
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
  DM_TRY(add_package(spec, release));
  DM_TRY(add_asset_bundle(spec, m));
  DM_TRY_ASSIGN(release.deltas, add_deltas(spec, earlier, m));

  // Signed last, so the signature covers the deltas too.
  if (spec.signing_key) {
    if (Status signed_ok = sign_manifest(m, *spec.signing_key); !signed_ok)
      return tl::unexpected(std::move(signed_ok.error()).context("Failed to sign the manifest"));
  }
  release.manifest_path = spec.out_dir / "manifest.json";
  // Atomic, so a host serving the output directory never hands out half a manifest.
  DM_TRY(write_file_atomically(release.manifest_path, write_manifest(m)));
  return release;
}

}  // namespace dm::tools
