#pragma once
// Owners of libzstd's compression and decompression contexts (a ZSTD_DStream is a ZSTD_DCtx).

#include <memory>

#include <zstd.h>

namespace dm {

struct ZstdCCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Empty when libzstd could not allocate the context.
using ZstdCCtx = std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree>;
using ZstdDCtx = std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree>;

}  // namespace dm
