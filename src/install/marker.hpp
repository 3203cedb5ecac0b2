#pragma once
// Empty marker files that tell the next run a destructive step did not finish. Each change is
// flushed with its directory, so after a power loss the marker is there exactly when the step
// may have begun.

#include <filesystem>

#include "common/error.hpp"

namespace dm {

// Creates the marker (an existing one is kept). Never follows a link at `path`.
Status create_marker(const std::filesystem::path& path);
// Removes the marker; absence is success.
Status remove_marker(const std::filesystem::path& path);

}  // namespace dm
