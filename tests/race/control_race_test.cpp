// The scan calls from many host threads at once, meant for ThreadSanitizer:
// starts, polls, cancels, closes and fetches across all 32 slots; closes
// racing with workers at every stage; deletes racing with scans. Each test
// ends by starting 32 scans, so a slot lost on the way fails it, and runs
// under a watchdog, so a hang fails it too.
//
// The last-error text is one per process and is read here only while no
// other thread is inside the library, as the header asks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "race_util.h"
#include "test_util.h"
#include "zandle.h"

namespace {

using zandle_race::Watchdog;
using zandle_test::TempTree;
using namespace std::chrono_literals;

// Five groups of twenty small files in twenty directories, a pair of large
// files, and empty files enough for a long document: a scan runs a while in
// every stage.
void build_tree(const TempTree& t) {
  for (int e = 0; e < 3000; ++e) t.file("empty/e" + std::to_string(e), "");
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 5; ++f) {
      t.file("d" + std::to_string(d) + "/f" + std::to_string(f), "content " + std::to_string(f));
    }
  }
  t.file_random("big/one", 1 << 20, 1);
  t.file_random("big/two", 1 << 20, 1);
}

// Writes a file without throwing (from threads, where the file may vanish).
void put(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, bytes.data(), bytes.size());
  close(fd);
}

// After all the racing: no scan open, and all 32 slots free.
void expect_all_slots_free(const std::string& dirs) {
  std::vector<int> ids;
  for (int i = 0; i < 32; ++i) {
    int id = zandle_scan_start(dirs.c_str(), nullptr);
    EXPECT_GT(id, 0) << "slot " << i << ": " << zandle_last_error();
    if (id > 0) ids.push_back(id);
  }
  EXPECT_EQ(zandle_scan_start(dirs.c_str(), nullptr), -1);
  EXPECT_STREQ(zandle_last_error(), "too many concurrent scans");
  for (int id : ids) EXPECT_EQ(zandle_scan_close(id), 0);
}

TEST(ControlRace, ManyHostThreadsAcrossAllSlots) {
  Watchdog dog("ManyHostThreadsAcrossAllSlots", 240s);
  TempTree t;
  build_tree(t);
  const std::string dirs = zandle_test::json_array({t.root()});
  const zandle_test::ScanOutcome ref = zandle_test::run_scan(dirs);
  ASSERT_EQ(ref.progress, 100) << ref.error;

  // More places than slots, so that starts also meet a full table.
  std::array<std::atomic<int>, 40> open{};
  std::atomic<int> starts{0}, full{0}, fetched{0}, bad{0};
  auto host = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::map<int, int> last_seen;  // progress only climbs while a scan runs
    for (int op = 0; op < 300; ++op) {
      std::atomic<int>& place = open[rng() % open.size()];
      const unsigned what = rng() % 100;
      if (what < 25) {
        int id = zandle_scan_start(dirs.c_str(), what % 2 ? R"({"threads":2})" : nullptr);
        if (id < 0) {
          ++full;
          continue;
        }
        ++starts;
        int old = place.exchange(id);
        if (old > 0 && zandle_scan_close(old) != 0) ++bad;  // we took it out: ours to close
      } else if (what < 55) {
        int id = place.load();
        int p = zandle_scan_progress(id);
        if (!zandle_race::valid_progress(p)) ++bad;
        if (p >= 0 && p < last_seen[id]) ++bad;
        if (p >= 0) last_seen[id] = p;
      } else if (what < 65) {
        zandle_cancel(place.load());
      } else if (what < 80) {
        int id = place.exchange(0);
        if (id > 0 && zandle_scan_close(id) != 0) ++bad;
      } else {
        if (char* doc = zandle_scan_results(place.load())) {
          // A scan that was cancelled never reaches 100, so every document
          // fetched is the whole one.
          if (ref.results != doc) ++bad;
          ++fetched;
          zandle_free_string(doc);
        }
      }
    }
  };
  std::vector<std::thread> hosts;
  for (unsigned i = 0; i < 12; ++i) hosts.emplace_back(host, 1000 + i);
  for (auto& h : hosts) h.join();
  for (auto& place : open) {
    int id = place.exchange(0);
    if (id > 0) EXPECT_EQ(zandle_scan_close(id), 0);
  }
  EXPECT_EQ(bad.load(), 0) << "calls that returned what they must not";
  EXPECT_GT(starts.load(), 100);
  std::printf("%d starts, %d refused for a full table, %d documents fetched\n", starts.load(),
              full.load(), fetched.load());
  expect_all_slots_free(dirs);
}

// Stages are reached by polling; the close comes from another thread while
// this one keeps polling, fetching (and every other time cancelling) the
// same scan, until the identifier is no longer known.
TEST(ControlRace, ClosesRaceWorkersAtEveryStage) {
  Watchdog dog("ClosesRaceWorkersAtEveryStage", 240s);
  TempTree t;
  build_tree(t);
  const std::string dirs = zandle_test::json_array({t.root()});

  std::map<int, int> closed_at;  // progress seen last before the close, and how often
  auto close_racing = [&](int id, bool also_cancel) {
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      EXPECT_EQ(zandle_scan_close(id), 0);
      closed = true;
    });
    int last = zandle_scan_progress(id);
    while (!closed.load()) {
      int p = zandle_scan_progress(id);
      EXPECT_TRUE(zandle_race::valid_progress(p)) << p;
      if (p >= 0) last = p;
      if (char* doc = zandle_scan_results(id)) zandle_free_string(doc);
      if (also_cancel) zandle_cancel(id);
    }
    closer.join();
    ++closed_at[last];
    EXPECT_EQ(zandle_scan_progress(id), -1);
    EXPECT_STREQ(zandle_last_error(), "invalid scan_id");
  };

  for (int target : {0, 1, 40, 95, 96, 100}) {
    for (const char* options : {R"({"threads":1})", R"({"threads":4})"}) {
      for (int rep = 0; rep < 4; ++rep) {
        SCOPED_TRACE("close at progress " + std::to_string(target));
        int id = zandle_scan_start(dirs.c_str(), options);
        ASSERT_GT(id, 0) << zandle_last_error();
        const auto deadline = zandle_race::after_seconds(60);
        while (target > 0 && !zandle_race::past(deadline)) {
          int p = zandle_scan_progress(id);
          if (p >= target || p < 0) break;
        }
        close_racing(id, rep % 2 == 1);
      }
    }
  }
  // And after delays that fall anywhere in a scan's life.
  for (int us : {0, 10, 30, 100, 300, 1000, 3000, 10000, 30000}) {
    int id = zandle_scan_start(dirs.c_str(), R"({"threads":3})");
    ASSERT_GT(id, 0) << zandle_last_error();
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    close_racing(id, false);
  }
  for (const auto& [p, count] : closed_at) std::printf("closed at %d: %d times\n", p, count);
  expect_all_slots_free(dirs);
}

// Scans of a registered root while files in it are deleted through the
// library and made again, and while new roots keep being registered.
TEST(ControlRace, DeletesRaceScans) {
  Watchdog dog("DeletesRaceScans", 240s);
  TempTree t;
  build_tree(t);
  for (int k = 0; k < 40; ++k) t.file("victims/v" + std::to_string(k), "victim");
  const std::string dirs = zandle_test::json_array({t.root()});
  ASSERT_EQ(zandle_test::run_scan(dirs).progress, 100);

  const auto until = zandle_race::after_seconds(zandle_race::soak_seconds(2));
  std::atomic<int> scans{0}, deletes{0}, bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      while (!zandle_race::past(until)) {
        int id = zandle_scan_start(dirs.c_str(), i % 2 ? R"({"threads":2})" : nullptr);
        if (id < 0) continue;
        if (zandle_race::wait_scan(id) != 100) ++bad;
        if (char* doc = zandle_scan_results(id)) {
          zandle_race::Doc d = zandle_race::parse(doc);
          if (!d || !zandle_race::listed_twice(d.get()).empty()) ++bad;
          zandle_free_string(doc);
        } else {
          ++bad;
        }
        zandle_scan_close(id);
        ++scans;
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(i);
      while (!zandle_race::past(until)) {
        const std::string rel = "victims/v" + std::to_string(rng() % 40);
        int r = zandle_delete_file(t.path(rel).c_str());
        if (r == 1) {
          ++deletes;
          put(t.path(rel), "victim");  // another thread may be making it too: fine
        } else if (r != -1) {
          ++bad;  // inside a registered root: removed, or already gone
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 300 && !zandle_race::past(until); ++k) {
      const std::string rel = "roots/r" + std::to_string(k);
      t.dir(rel);
      int id = zandle_scan_start(zandle_test::json_array({t.path(rel)}).c_str(), nullptr);
      if (id > 0) zandle_scan_close(id);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(scans.load(), 0);
  EXPECT_GT(deletes.load(), 0);
  std::printf("%d scans, %d deletes\n", scans.load(), deletes.load());
  expect_all_slots_free(dirs);
}

}  // namespace
