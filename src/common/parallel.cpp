/*
 * Hands out job indices through one atomic counter; the caller works alongside the pool and joins
 * it before looking at the error.
 */
#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace dm {

Status for_each_parallel(std::size_t count, unsigned max_threads, const std::function<Status(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<Error> first_error;
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      Status done = job(i);
      if (done) continue;
      const std::lock_guard lock(mutex);
      if (!first_error) first_error = std::move(done.error());
      // Later fetches now return at least count, which ends each worker's loop, while jobs already
      // running still finish.
      next = count;
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // With 8 threads allowed, 4 cores and 3 jobs this gives 3: two spawned, plus the caller.
  const auto threads = static_cast<unsigned>(std::min<std::size_t>({std::max(1u, max_threads), cores, count}));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (first_error) return tl::unexpected(std::move(*first_error));
  return {};
}

}  // namespace dm
