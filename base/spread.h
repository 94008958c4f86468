// Spreading many independent system calls (one lstat per path, say) over
// the processors. The kernel's walk down each path is the cost of such a
// call, and the walks of different paths share nothing, so they scale with
// the threads that make them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zandle_base {

// Calls each(i) once for every i in [0, n), on this thread alone when n is
// small and otherwise on up to as many threads as there are processors
// (at most 16), in chunks taken in turn. each(i) for different i must touch
// different things. The first exception thrown by a call is thrown again
// here once every thread has ended; the calls not yet made are then not
// made.
template <class Each>
void spread(size_t n, const Each& each) {
  constexpr size_t kAlone = 4096;  // below this, thread starts cost more than they save
  constexpr size_t kChunk = 256;
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>({hw, 16, (n + kAlone - 1) / kAlone});
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) each(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex mu;
  const auto work = [&] {
    try {
      for (size_t start; !failed.load(std::memory_order_relaxed) &&
                         (start = next.fetch_add(kChunk, std::memory_order_relaxed)) < n;) {
        const size_t end = std::min(n, start + kChunk);
        for (size_t i = start; i < end; ++i) each(i);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!first) first = std::current_exception();
      failed.store(true);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {  // no thread to be had: the ones running and this one do it
  }
  work();
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace zandle_base
