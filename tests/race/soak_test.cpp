// Soak: thousands of start/close cycles, and scans of a tree that changes
// underneath them. Afterwards the process holds as many open descriptors
// and as much heap as before. The changing tree is made so that every claim
// of a document can be checked: a file's content is always either its set's
// common content or one that no other file ever has, so a group may only
// hold members of one set, with that set's size and hash.
//
// A few seconds each by default; ZANDLE_SOAK_SECONDS=600 soaks for ten
// minutes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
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

// Heap the process may legitimately hold more after a soak than before: the
// C library's caches of freed blocks, not a leak that grows with cycles.
constexpr size_t kHeapSlack = 256 * 1024;

struct Level {
  int fds;
  size_t heap;
};

Level level() { return {zandle_race::open_fds(), zandle_race::heap_in_use()}; }

void expect_back_to(const Level& before, const char* what) {
  const Level after = level();
  EXPECT_EQ(after.fds, before.fds) << what << ": open descriptors";
  EXPECT_LE(after.heap, before.heap + kHeapSlack)
      << what << ": heap in use grew from " << before.heap << " to " << after.heap;
}

TEST(Soak, StartCloseCyclesReturnToTheStartingLevel) {
  Watchdog dog("StartCloseCycles", 600s);
  TempTree t;
  for (int i = 0; i < 6; ++i) t.file("d" + std::to_string(i % 3) + "/f" + std::to_string(i), "same");
  t.file_random("big/a", 200000, 3);
  t.file_random("big/b", 200000, 3);
  t.file("odd", "not like the others");
  const std::string dirs = zandle_test::json_array({t.root()});
  const zandle_test::ScanOutcome ref = zandle_test::run_scan(dirs);
  ASSERT_EQ(ref.progress, 100) << ref.error;

  // Each cycle ends its scan another way: closed at once, cancelled and
  // closed, run to the end and fetched, or refused at the start.
  auto cycle = [&](int i) {
    if (i % 4 == 3) {
      EXPECT_EQ(zandle_scan_start("[\"unterminated", nullptr), -1);
      return;
    }
    int id = zandle_scan_start(dirs.c_str(), i % 8 < 4 ? nullptr : R"({"threads":3})");
    ASSERT_GT(id, 0) << zandle_last_error();
    if (i % 4 == 1) zandle_cancel(id);
    if (i % 4 == 2) {
      ASSERT_EQ(zandle_race::wait_scan(id), 100) << zandle_last_error();
      char* doc = zandle_scan_results(id);
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(ref.results, doc);
      zandle_free_string(doc);
    }
    EXPECT_EQ(zandle_scan_close(id), 0);
  };
  for (int i = 0; i < 64; ++i) cycle(i);  // caches and first-use tables fill here

  const Level before = level();
  const double seconds = zandle_race::soak_seconds(3);
  const auto until = zandle_race::after_seconds(seconds);
  const auto hard_stop = zandle_race::after_seconds(seconds * 20);
  int cycles = 0;
  while (!zandle_race::past(hard_stop) && (cycles < 2000 || !zandle_race::past(until))) {
    cycle(cycles++);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("%d cycles\n", cycles);
  EXPECT_GE(cycles, 2000);
  expect_back_to(before, "after the cycles");
}

// The changing tree: five sets of three files, one in each of three
// directories. Sets 0-2 are small and of one size, so that they meet in the
// hash stages; sets 3-4 are large, of one size, and differ only after their
// first 64 KiB.
constexpr int kSets = 5;
constexpr int kDirs = 3;
constexpr size_t kSmall = 3000;
constexpr size_t kLarge = 100000;

size_t set_size(int set) { return set < 3 ? kSmall : kLarge; }

std::string set_content(int set) {
  if (set < 3) return "B" + std::to_string(set) + std::string(kSmall - 2, 'b');
  std::string s(kLarge, 'z');
  s[90000] = static_cast<char>('0' + set);
  return s;
}

// Content no other file ever has: a small file differs in its first bytes,
// a large one only near its end (so that only the full hash or the byte
// comparison can tell).
std::string unique_content(int id, long gen, size_t size) {
  const std::string tag = "U" + std::to_string(id) + ":" + std::to_string(gen) + ":";
  std::string s = size == kSmall ? std::string(size, 'u') : set_content(3);
  s.replace(size == kSmall ? 0 : size - 64, tag.size(), tag);
  return s;
}

// A length no other file is ever cut to, and no set has.
size_t cut_length(int id) { return 1000 + 7 * static_cast<size_t>(id); }

std::string rel_path(int id) {
  return "tree/d" + std::to_string(id / kSets) + "/set" + std::to_string(id % kSets);
}

void put(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

class ChangingTree : public ::testing::TestWithParam<const char*> {};

TEST_P(ChangingTree, GroupsHoldOnlyFilesThatWereEqual) {
  Watchdog dog("ChangingTree", 600s);
  // The tree lives where the parameter says: the default temp directory, or
  // a memory file system, whose listings behave differently under change.
  const char* base = GetParam();
  if (*base) {
    struct stat st;
    if (stat(base, &st) != 0 || !S_ISDIR(st.st_mode) || access(base, W_OK) != 0) {
      GTEST_SKIP() << base << " is not a writable directory here";
    }
    setenv("TMPDIR", base, 1);  // no other thread runs yet
  }
  TempTree t;
  if (*base) unsetenv("TMPDIR");
  t.dir("tmp");
  for (int id = 0; id < kSets * kDirs; ++id) t.file(rel_path(id), set_content(id % kSets));
  const std::string dirs = zandle_test::json_array({t.path("tree")});
  std::map<std::string, int> set_of;
  for (int id = 0; id < kSets * kDirs; ++id) set_of[t.path(rel_path(id))] = id % kSets;

  int groups = 0;
  auto check = [&](const std::string& text) {
    zandle_race::Doc doc = zandle_race::parse(text);
    ASSERT_TRUE(doc) << text;
    const std::string twice = zandle_race::listed_twice(doc.get());
    EXPECT_TRUE(twice.empty()) << twice << " is listed twice:\n" << text;
    size_t i, n, j, m;
    yyjson_val *g, *f;
    yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc.get()), "groups"), i, n, g) {
      std::set<int> sets;
      yyjson_arr_foreach(yyjson_obj_get(g, "files"), j, m, f) {
        auto it = set_of.find(yyjson_get_str(f));
        ASSERT_NE(it, set_of.end()) << yyjson_get_str(f);
        sets.insert(it->second);
      }
      ASSERT_EQ(sets.size(), 1u) << "a group of files from different sets:\n" << text;
      ++groups;
      const int set = *sets.begin();
      EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(g, "size")), static_cast<int64_t>(set_size(set)));
      EXPECT_EQ(std::string(yyjson_get_str(yyjson_obj_get(g, "hash"))),
                zandle_test::xxh64_hex(set_content(set)))
          << text;
    }
  };
  ASSERT_EQ(zandle_test::run_scan(dirs).progress, 100);
  const Level before = level();

  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  std::thread mutator([&] {
    std::mt19937 rng(7);
    for (long gen = 0; !stop.load(); ++gen) {
      const int id = static_cast<int>(rng() % (kSets * kDirs));
      const int set = id % kSets;
      const std::string path = t.path(rel_path(id));
      const std::string tmp = t.path("tmp/next");
      switch (rng() % 5) {
        case 0:  // replaced by a file of the same size that matches nothing
          put(tmp, unique_content(id, gen, set_size(set)));
          rename(tmp.c_str(), path.c_str());
          break;
        case 1:  // cut short: small files in place, large ones by replacement
          if (set_size(set) == kSmall) {
            (void)!truncate(path.c_str(), static_cast<off_t>(cut_length(id)));
          } else {
            put(tmp, set_content(set).substr(0, cut_length(id)));
            rename(tmp.c_str(), path.c_str());
          }
          break;
        case 2:
          unlink(path.c_str());
          break;
        default:  // its set's content again, as a new file
          put(tmp, set_content(set));
          rename(tmp.c_str(), path.c_str());
          break;
      }
      ++changes;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
  });

  const auto until = zandle_race::after_seconds(zandle_race::soak_seconds(3));
  int scans = 0;
  while (!zandle_race::past(until) && !::testing::Test::HasFailure()) {
    const zandle_test::ScanOutcome out =
        zandle_test::run_scan(dirs, scans % 2 ? R"({"threads":4})" : nullptr);
    ASSERT_EQ(out.progress, 100) << out.error;
    check(out.results);
    ++scans;
  }
  stop = true;
  mutator.join();
  std::printf("%d scans (%d groups) while the tree changed %ld times\n", scans, groups,
              changes.load());

  // Settled again: every set is one group of three.
  for (int id = 0; id < kSets * kDirs; ++id) t.file(rel_path(id), set_content(id % kSets));
  const zandle_test::ScanOutcome last = zandle_test::run_scan(dirs);
  ASSERT_EQ(last.progress, 100);
  check(last.results);
  zandle_race::Doc doc = zandle_race::parse(last.results);
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(doc.get()), "groups")),
            static_cast<size_t>(kSets))
      << last.results;
  expect_back_to(before, "after the scans");
}

INSTANTIATE_TEST_SUITE_P(Where, ChangingTree, ::testing::Values("", "/dev/shm"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(*info.param ? "MemoryFileSystem" : "TempDir");
                         });

}  // namespace

namespace {

// The watchdogs leave the loops the time ZANDLE_SOAK_SECONDS gives them:
// a long soak is not taken for a hang.
TEST(Soak, WatchdogsFollowTheSoakTime) {
  const char* was = std::getenv("ZANDLE_SOAK_SECONDS");
  const std::string saved = was ? was : "";
  setenv("ZANDLE_SOAK_SECONDS", "600", 1);
  EXPECT_GE(zandle_race::watchdog_limit(std::chrono::seconds(240)).count(), 600 + 240);
  unsetenv("ZANDLE_SOAK_SECONDS");
  EXPECT_EQ(zandle_race::watchdog_limit(std::chrono::seconds(240)).count(), 240);
  if (was) setenv("ZANDLE_SOAK_SECONDS", saved.c_str(), 1);
}

}  // namespace
