// Helpers shared by the race, attack and soak tests: a watchdog that turns a
// hang into a failure, the soak duration, the process's open descriptors and
// heap in use, bounded waits for a scan, and a reading of the results
// document.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zandle.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace zandle_race {

inline double soak_seconds(double fallback);

// How long a test may take before its watchdog calls it a hang: `limit`
// for the default run, and as much again as twice the soak time when
// ZANDLE_SOAK_SECONDS asks the loops to run longer.
inline std::chrono::seconds watchdog_limit(std::chrono::seconds limit) {
  const double soak = soak_seconds(0);
  return limit + std::chrono::seconds(static_cast<long long>(2 * soak));
}

// Aborts the process when it is still alive after watchdog_limit(limit)
// from construction: a test that hangs fails with a message instead of
// waiting for the ctest timeout.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds base)
      : what_(std::move(what)), thread_([this, limit = watchdog_limit(base)] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "%s: still running after %lld s - a hang\n", what_.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// How long the soak-like tests run: ZANDLE_SOAK_SECONDS when set, else the
// given default (a few seconds, for CI).
inline double soak_seconds(double fallback) {
  const char* s = std::getenv("ZANDLE_SOAK_SECONDS");
  if (s && *s) {
    double v = std::atof(s);
    if (v > 0) return v;
  }
  return fallback;
}

inline bool past(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() >= t;
}

inline std::chrono::steady_clock::time_point after_seconds(double s) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(s));
}

inline int open_fds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Bytes of heap in use: the sanitizer allocator's count when one is in use
// (it serves every allocation then), the C library's otherwise.
inline size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

inline bool valid_progress(int p) { return p == -1 || p == 0 || p == 1 || (p >= 40 && p <= 100); }

// Polls until the scan ends (100 or -1) or `limit` passes; returns the last
// value read.
inline int wait_scan(int id, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int p = 0;
  do {
    p = zandle_scan_progress(id);
    if (p == 100 || p == -1) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  } while (!past(deadline));
  return p;
}

struct DocFree {
  void operator()(yyjson_doc* d) const noexcept { yyjson_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

inline Doc parse(const std::string& text) {
  return Doc(yyjson_read(text.data(), text.size(), 0));
}

// Every group member and every skipped path of a document, in order.
inline std::vector<std::string> listed_paths(yyjson_doc* doc) {
  std::vector<std::string> out;
  yyjson_val* root = yyjson_doc_get_root(doc);
  size_t i, n, j, m;
  yyjson_val *g, *f, *s;
  yyjson_arr_foreach(yyjson_obj_get(root, "groups"), i, n, g) {
    yyjson_arr_foreach(yyjson_obj_get(g, "files"), j, m, f) {
      out.emplace_back(yyjson_get_str(f), yyjson_get_len(f));
    }
  }
  yyjson_arr_foreach(yyjson_obj_get(root, "skipped"), i, n, s) {
    yyjson_val* p = yyjson_obj_get(s, "path");
    out.emplace_back(yyjson_get_str(p), yyjson_get_len(p));
  }
  return out;
}

// The first path a document lists twice (over groups and skip entries), or
// an empty string.
inline std::string listed_twice(yyjson_doc* doc) {
  std::vector<std::string> paths = listed_paths(doc);
  std::sort(paths.begin(), paths.end());
  auto it = std::adjacent_find(paths.begin(), paths.end());
  return it == paths.end() ? std::string() : *it;
}

}  // namespace zandle_race
