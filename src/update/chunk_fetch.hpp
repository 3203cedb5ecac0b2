#pragma once
// Fetching the chunks a chunk plan lacks from the channel's content store into staging.

#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "download/http.hpp"
#include "manifest/file_list.hpp"
#include "update/step_reporter.hpp"

namespace dm {

// Fetches each chunk from "{asset_base_url(channel)}/{stored_file_url(store, sha256)}" (several at
// once, fetch_objects), decompresses it (at most its listed size), checks its size and SHA-256 and
// writes it to "{dir}/{sha256}" under a temporary name first, then renamed: a kill leaves only
// whole, checked chunks, which the next plan uses again. No chunk is flushed: each is checked
// again whenever it is read. `reporter` hears the progress over the stored bytes. Errors: "Stored
// chunk {sha256} does not hold its content: ..." (nothing written for it), those of the fetch and
// the file system.
Status fetch_chunks(std::span<const FileChunk> chunks, std::string_view channel, std::string_view store,
                    const std::filesystem::path& dir, const StepReporter& reporter, const HttpOptions& http);

}  // namespace dm
