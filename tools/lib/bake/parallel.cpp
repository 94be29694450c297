// A pool of std::threads over a shared counter.
#include "tools/lib/bake/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace grazel {

int ThreadCount(int requested) {
  if (requested > 0) return requested;
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body) {
  const int workers = std::min(ThreadCount(threads), std::max(count, 1));
  std::atomic<int> next{0};
  const auto work = [&](int worker) {
    for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(i, worker);
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) pool.emplace_back(work, w);
  work(0);
  for (std::thread& t : pool) t.join();
}

}  // namespace grazel
