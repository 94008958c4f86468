// The scan's threads: the worker and its helpers, running one parallel loop
// at a time, or lent to the walk while it lists directories. Each taker of
// work has its own read buffer.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "dup_internal.h"

namespace zandle {

// Runs a loop body over [0, n) on the worker and its helper threads; made
// before the walk, which borrows the helpers, so that a scan starts its
// threads once.
class ThreadPool final : public dup_thread_lender {
 public:
  // Each taker of work - the worker and every helper - has its own read
  // buffer, made here so that no thread allocates one while it hashes.
  explicit ThreadPool(int threads) {
    buffers_.reserve(static_cast<size_t>(threads));
    buffers_.emplace_back(kReadBuffer);
    for (int i = 1; i < threads; ++i) {
      try {
        buffers_.emplace_back(kReadBuffer);
        helpers_.emplace_back([this, i] { helper(buffers_[static_cast<size_t>(i)].data()); });
      } catch (...) {
        break;  // go on with the threads we have
      }
    }
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() {
    join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
  }

  // dup_thread_lender: body(i) for i in [0, n) on n helpers, one call each,
  // while the caller goes on; nothing else runs on the pool until join().
  // The calls must not throw.
  size_t spare() const override { return helpers_.size(); }
  void lend(size_t n, std::function<void(size_t)> body) override {
    std::lock_guard<std::mutex> lock(mu_);
    lent_ = std::move(body);
    lent_n_ = std::min(n, helpers_.size());
    lent_next_ = 0;
    active_ = helpers_.size();
    lending_ = true;
    ++generation_;
    wake_.notify_all();
  }
  void join() noexcept override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!lending_) return;
    done_.wait(lock, [this] { return active_ == 0; });
    lending_ = false;
    lent_ = nullptr;
  }

  // The takers of work: the worker and its helpers.
  size_t threads() const { return helpers_.size() + 1; }

  // The worker's own buffer, for work it does outside run().
  unsigned char* own_buffer() const { return buffers_[0].data(); }

  // body(i) for every i in [0, n); returns when all are done. The first
  // exception a call throws is rethrown here, as it was thrown, once the
  // other takers have finished; the calls not yet begun by then are not
  // made. A body that must have each of its calls made catches for itself.
  void run(size_t n, const std::function<void(size_t, unsigned char*)>& body) {
    if (n == 0) return;
    if (helpers_.empty() || n == 1) {
      for (size_t i = 0; i < n; ++i) body(i, buffers_[0].data());
      return;
    }
    failed_.store(false);
    first_failure_ = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      body_ = &body;
      n_ = n;
      next_.store(0);
      active_ = helpers_.size();
      ++generation_;
    }
    wake_.notify_all();
    work(buffers_[0].data());
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return active_ == 0; });
    body_ = nullptr;
    if (failed_.load()) std::rethrow_exception(first_failure_);
  }

 private:
  void work(unsigned char* buf) {
    while (true) {
      size_t i = next_.fetch_add(1);
      if (i >= n_) return;
      if (failed_.load(std::memory_order_relaxed)) continue;
      try {
        (*body_)(i, buf);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!failed_.load()) first_failure_ = std::current_exception();
        failed_.store(true);
      }
    }
  }

  void helper(unsigned char* buf) {
    // Lent to the walk, a helper shares the process's descriptor table (the
    // walk's listers open directories below the walk's own handle of a
    // root); it takes one of its own for the hashing loops.
    bool own_table = false;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (lending_) {
        const size_t i = lent_next_++;
        if (i < lent_n_) {
          lock.unlock();
          lent_(i);
          lock.lock();
        }
      } else {
        lock.unlock();
        if (!own_table) {
          dup_own_descriptor_table();
          own_table = true;
        }
        work(buf);
        lock.lock();
      }
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> helpers_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<dup_io_buffer> buffers_;
  const std::function<void(size_t, unsigned char*)>* body_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  size_t active_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  // what is lent to the walk, under mu_
  bool lending_ = false;
  std::function<void(size_t)> lent_;
  size_t lent_n_ = 0, lent_next_ = 0;
  std::atomic<bool> failed_{false};
  std::exception_ptr first_failure_;  // under mu_ until run() has them all back
};

}  // namespace zandle
