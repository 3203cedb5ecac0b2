#pragma once
// Compressing a stream into a file as one zstd frame with a checksum: the package and the files
// of the content store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/zstd_context.hpp"

namespace dm::tools {

class Compressor {
 public:
  // Writes to `fd` (`path` names it in errors). `workers` > 0 lets libzstd compress on that many
  // threads of its own (ignored by a single-threaded libzstd). A `content_size` is stated in the
  // frame (a reader learns the size before decoding), and the input must then be that long.
  Compressor(int fd, std::filesystem::path path, int level, int workers = 0,
             std::optional<std::uint64_t> content_size = std::nullopt);
  Status add(std::string_view bytes);
  Status finish();

 private:
  Status compress(std::string_view bytes, ZSTD_EndDirective mode);

  int fd_;
  std::filesystem::path path_;
  ZstdCCtx cctx_;
  std::vector<char> out_buf_;
};

}  // namespace dm::tools
