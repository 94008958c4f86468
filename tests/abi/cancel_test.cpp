// Progress while a scan runs, and cancel and close during the walk and
// during hashing, from one thread or racing from several.
//
// The hashing cases read pairs of sparse files so large that hashing them
// whole takes minutes: a cancel or close that is not seen between chunks
// shows as a call that does not return within the generous bound below.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abi_support.h"
#include "zandle.h"

namespace {

using Clock = std::chrono::steady_clock;
using zandle_test::TempTree;

constexpr auto kPrompt = std::chrono::seconds(10);

// A walk of the whole system that collects nothing: it takes far longer
// than the first poll, and reads no file.
constexpr const char* kSystemWalk =
    "{\"min_size\":9223372036854775807,\"exclude\":[\"/proc\",\"/sys\"]}";

std::string err() { return zandle_last_error(); }

// Two files of one huge size: progress goes to 95 at once and stays there
// while they are hashed.
struct HugePair {
  HugePair() {
    host::sparse_file(t.path("h1"), host::kHuge);
    host::sparse_file(t.path("h2"), host::kHuge);
  }
  TempTree t;
};

// Polls every value the scan shows until done(value) or the end.
std::vector<int> watch(int id, bool (*done)(int)) {
  std::vector<int> seen;
  host::wait_progress(id, [&](int p) {
    if (seen.empty() || seen.back() != p) seen.push_back(p);
    return done(p);
  });
  return seen;
}

bool climbing(const std::vector<int>& v) { return std::is_sorted(v.begin(), v.end()); }

TEST(Progress, ClimbsToCompletion) {
  TempTree t;
  for (int i = 0; i < 40; ++i) {
    t.file_random("d/f" + std::to_string(i), 70000 + i % 7, i % 3);
  }
  host::Scan scan({t.root()});
  std::vector<int> seen = watch(scan.id(), [](int) { return false; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(climbing(seen));
  for (int p : seen) {
    EXPECT_TRUE(p == 0 || p == 1 || (p >= 40 && p <= 96) || p == 100) << p;
  }
}

TEST(Progress, AllOfOneSizeHashAt95) {
  HugePair pair;
  host::Scan scan({pair.t.root()});
  std::vector<int> seen = watch(scan.id(), [](int p) { return p >= 95; });
  EXPECT_TRUE(climbing(seen));
  for (int p : seen) EXPECT_TRUE(p == 0 || p == 1 || p == 40 || p == 95) << p;
  ASSERT_EQ(seen.back(), 95);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(zandle_scan_progress(scan.id()), 95);
}

TEST(Progress, HeldAtTheRunBeingHashed) {
  // Five files: the pair of the smallest size is the run that ends at i = 2,
  // so it is hashed at 40 + trunc(2 * 55 / 5) = 62; three single files of
  // larger sizes follow and need no hashing.
  HugePair pair;
  for (int k = 1; k <= 3; ++k) host::sparse_file(pair.t.path("s" + std::to_string(k)), host::kHuge + k);
  host::Scan scan({pair.t.root()});
  std::vector<int> seen = watch(scan.id(), [](int p) { return p >= 62; });
  EXPECT_TRUE(climbing(seen));
  ASSERT_EQ(seen.back(), 62);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(zandle_scan_progress(scan.id()), 62);
  EXPECT_EQ(zandle_cancel(scan.id()), 0);
  EXPECT_EQ(host::wait_end(scan.id()), -1);
}

TEST(Cancel, DuringTheWalk) {
  host::Scan scan({"/"}, kSystemWalk);
  ASSERT_EQ(host::wait_progress(scan.id(), [](int p) { return p >= 1; }), 1);
  EXPECT_EQ(zandle_cancel(scan.id()), 0);
  EXPECT_EQ(host::wait_end(scan.id()), -1);
  EXPECT_EQ(err(), "cancelled");
  EXPECT_EQ(zandle_scan_results(scan.id()), nullptr);
  EXPECT_EQ(err(), "results not ready (progress must be 100)");
}

TEST(Cancel, DuringHashing) {
  HugePair pair;
  host::Scan scan({pair.t.root()});
  ASSERT_EQ(host::wait_progress(scan.id(), [](int p) { return p >= 95; }), 95);
  auto t0 = Clock::now();
  EXPECT_EQ(zandle_cancel(scan.id()), 0);
  EXPECT_EQ(err(), "");
  EXPECT_EQ(host::wait_end(scan.id()), -1);
  EXPECT_LT(Clock::now() - t0, kPrompt);
  EXPECT_EQ(err(), "cancelled");
  EXPECT_EQ(zandle_scan_results(scan.id()), nullptr);
}

TEST(Close, DuringTheWalkAndDuringHashing) {
  HugePair pair;
  const std::string huge = host::dirs({pair.t.root()});
  struct Row {
    const char* name;
    std::string dirs;
    const char* options;
    int wait_for;  // the progress to reach before closing
  };
  const Row kRows[] = {
      {"at once", huge, nullptr, 0},
      {"walking", "[\"/\"]", kSystemWalk, 1},
      {"hashing", huge, nullptr, 95},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    int id = zandle_scan_start(row.dirs.c_str(), row.options);
    ASSERT_GT(id, 0);
    const int want = row.wait_for;
    if (want > 0) EXPECT_EQ(host::wait_progress(id, [want](int p) { return p >= want; }), want);
    auto t0 = Clock::now();
    EXPECT_EQ(zandle_scan_close(id), 0);
    EXPECT_LT(Clock::now() - t0, kPrompt);
    EXPECT_EQ(err(), "");
    EXPECT_EQ(zandle_scan_progress(id), -1);
    EXPECT_EQ(err(), "invalid scan_id");
  }
}

TEST(Close, RacesWithOtherCallers) {
  HugePair pair;
  const std::string dirs = host::dirs({pair.t.root()});
  for (int wait_for : {0, 1, 95}) {
    SCOPED_TRACE("closed at progress " + std::to_string(wait_for));
    int id = zandle_scan_start(dirs.c_str(), nullptr);
    ASSERT_GT(id, 0);
    if (wait_for) host::wait_progress(id, [wait_for](int p) { return p >= wait_for; });

    std::atomic<bool> go{false};
    std::atomic<int> closed{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (zandle_scan_close(id) == 0) ++closed;
      });
    }
    for (int k = 0; k < 3; ++k) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
          zandle_scan_progress(id);
          zandle_cancel(id);
          zandle_free_string(zandle_scan_results(id));
        }
      });
    }
    auto t0 = Clock::now();
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_LT(Clock::now() - t0, kPrompt);
    EXPECT_EQ(closed.load(), 1) << "exactly one close finds the scan";
    EXPECT_EQ(zandle_scan_progress(id), -1);
    EXPECT_EQ(err(), "invalid scan_id");
  }
}

TEST(Close, ManyHashingScansTogether) {
  // One close must not hold up the others for as long as a hash takes.
  HugePair pair;
  const std::string dirs = host::dirs({pair.t.root()});
  std::vector<int> ids;
  for (int k = 0; k < 8; ++k) {
    int id = zandle_scan_start(dirs.c_str(), nullptr);
    ASSERT_GT(id, 0);
    ids.push_back(id);
  }
  for (int id : ids) host::wait_progress(id, [](int p) { return p >= 95; });
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int id : ids) {
    threads.emplace_back([id, &ok] {
      if (zandle_scan_close(id) == 0) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LT(Clock::now() - t0, kPrompt);
  EXPECT_EQ(ok.load(), 8);
}

TEST(Control, ConcurrentStartsGetDistinctIdentifiers) {
  TempTree t;
  t.file("a", "0123456789");
  t.file("b", "0123456789");
  const std::string dirs = host::dirs({t.root()});
  const std::string want = host::doc({{"0123456789", {t.path("a"), t.path("b")}}}, 2);
  std::vector<std::vector<int>> ids(6);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (auto& mine : ids) {
    threads.emplace_back([&dirs, &want, &mine, &bad] {
      for (int i = 0; i < 25; ++i) {
        int id = zandle_scan_start(dirs.c_str(), nullptr);
        if (id <= 0) {
          ++bad;
          continue;
        }
        mine.push_back(id);
        int p;
        while ((p = zandle_scan_progress(id)) != 100 && p >= 0) std::this_thread::yield();
        char* doc = zandle_scan_results(id);
        if (!doc || want != doc) ++bad;
        zandle_free_string(doc);
        if (zandle_scan_close(id) != 0) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::set<int> all;
  for (const auto& mine : ids) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), 150u);
}

}  // namespace
