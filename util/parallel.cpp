/*
 * Spreads calls fn(i) over a pool of threads that includes the caller.
 */
#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace brivet {

int parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  return parallel_for(n, fn, std::max(1u, std::thread::hardware_concurrency()));
}

int parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t threads) {
  // Never more threads than items but at least one, so n = 0 gives one worker that does nothing
  // and a return of 1.
  const std::size_t workers = std::max<std::size_t>(1, std::min(threads, n));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each worker claims the next index with an atomic increment, so uneven calls balance
    // themselves.
    for (std::size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return static_cast<int>(workers);
}

}  // namespace brivet
