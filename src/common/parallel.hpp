#pragma once
// Running independent jobs on a few threads: hashing and compressing many files at once.

#include <cstddef>
#include <functional>

#include "common/error.hpp"

namespace dm {

// Runs job(0) .. job(count - 1) on up to `max_threads` threads (never more than the machine has
// cores, the caller's own thread among them), each taking the next index of a shared counter. The
// first error stops the jobs not yet begun and is returned.
Status for_each_parallel(std::size_t count, unsigned max_threads, const std::function<Status(std::size_t)>& job);

}  // namespace dm
