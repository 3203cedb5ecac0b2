// A download checked before anything uses it.
#include "common/sha256.hpp"
#include "download/download.hpp"

namespace dm {

Result<std::string> download_verified(const DownloadRequest& request, const DownloadCheck& check,
                                      const ProgressFn& progress, const HttpOptions& options) {
  DM_TRY_ASSIGN(std::string digest, download_file(request.url, request.dest, request.sha256, request.size, progress,
                                                  options, request.expected));
  if (check.checking) check.checking();
  Status checked = request.expected == ExpectedDigest::OfBytes ? check_sha256(request.sha256, digest) : Status{};
  if (checked && check.content) checked = check.content(request.dest);
  if (checked) return digest;
  if (check.remove_failed) {
    remove_download(request.dest);
  } else {
    remove_download_meta(download_meta_path(request.dest));
  }
  if (check.failure.empty()) return tl::unexpected(std::move(checked.error()));
  return fail(check.failure, std::move(checked.error()));
}

}  // namespace dm
