/*
 * Turns a list of chunks into digest-named files in one directory. One request is built per chunk,
 * in list order, and fetch_objects hands each body back with its index. That body is decompressed
 * in memory, checked against the listed size and digest, and only then written out. A failure at
 * any of these steps is returned to fetch_objects as the callback's status.
 */
#include "update/chunk_fetch.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "common/zstd_context.hpp"
#include "download/fetch_many.hpp"
#include "manifest/channels.hpp"
#include "platform/atomic_file.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// The chunk's bytes from its stored copy: one frame, exactly the listed size and digest.
Result<std::string> decode_chunk(const std::string& stored, const FileChunk& chunk) {
  ZstdDCtx dctx(ZSTD_createDCtx());
  if (!dctx) return fail("out of memory");
  // One byte more than listed, so that a frame decoding to more is told apart from an exact one.
  std::string out(chunk.size + 1, '\0');
  // With a listed size of 100 the buffer holds 101 bytes: a frame of 101 decodes and fails the
  // size comparison below, while one of 150 makes zstd return an error.
  const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), stored.data(), stored.size());
  if (ZSTD_isError(n)) return fail(ZSTD_getErrorName(n));
  out.resize(n);
  if (const std::string got = sha256_hex(out); n != chunk.size || got != digest_hex(chunk.sha256))
    return fail(fmt::format("it decompresses to {} bytes with digest {}", n, got));
  return out;
}

// Written whole under a temporary name, then renamed: only whole chunks carry a digest's name.
Status stage_chunk(const fs::path& dir, const FileChunk& chunk, const std::string& bytes) {
  const fs::path path = dir / digest_hex(chunk.sha256);
  DM_TRY_ASSIGN(UniqueFile temp, create_temporary_for(path));
  const bool written = write_all(temp.fd.get(), bytes.data(), bytes.size());
  // A failed write skips the close and rename, so its errno is kept here; otherwise errno comes
  // from whichever of those two failed.
  const int err = errno;
  if (!written || temp.fd.close() != 0 || std::rename(temp.path.c_str(), path.c_str()) != 0) {
    Error error = errno_error("Cannot write", path.string(), written ? errno : err);
    std::error_code ignored;
    // Removed only after the error is built, since this call may change errno.
    fs::remove(temp.path, ignored);
    return tl::unexpected(std::move(error));
  }
  return {};
}

}  // namespace

Status fetch_chunks(std::span<const FileChunk> chunks, std::string_view channel, std::string_view store,
                    const fs::path& dir, const StepReporter& reporter, const HttpOptions& http) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(fs_error("Cannot create directory", dir.string(), ec));
  std::vector<ObjectRequest> requests;
  std::uint64_t total = 0;
  for (const FileChunk& c : chunks) {
    requests.push_back(
        {fmt::format("{}/{}", asset_base_url(channel), stored_file_url(store, c.sha256)), c.stored_size});
    total += c.stored_size;
  }
  const auto on_body = [&](std::size_t i, std::string body) -> Status {
    // Requests were pushed in the order of `chunks`, so one index serves both.
    const FileChunk& chunk = chunks[i];
    Result<std::string> bytes = decode_chunk(body, chunk);
    if (!bytes)
      return fail(fmt::format("Stored chunk {} does not hold its content", digest_hex(chunk.sha256)), bytes.error());
    return stage_chunk(dir, chunk, *bytes);
  };
  const auto on_progress = [&](std::uint64_t received) {
    // Capped at 1.0; an empty list gives 0/1 rather than 0/0.
    reporter.report(static_cast<double>(std::min(received, total)) /
                    static_cast<double>(std::max<std::uint64_t>(total, 1)));
  };
  Status fetched = fetch_objects(requests, http, FetchManyOptions{}, on_body, on_progress);
  // Runs whether the fetch succeeded or failed.
  reporter.transfer_over();
  return fetched;
}

}  // namespace dm
