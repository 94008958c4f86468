// A cache under the things that happen to files on disk: a scan killed
// while it writes, scans sharing one cache at once, a damaged or truncated
// file, files and directories that went away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache_support.h"
#include "zandle.h"

namespace {

using cache_test::scan;
using zandle_test::TempTree;

// Pairs of small files in a few directories, and lone files.
int pairs_tree(const TempTree& t, int pairs, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < pairs; ++i) {
    std::string bytes(64 + rng() % 4000, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    const std::string d = "p" + std::to_string(i % 7) + "/";
    t.file(d + "a" + std::to_string(i), bytes);
    t.file(d + "b" + std::to_string(i), bytes);
    bytes[0] ^= 1;
    t.file(d + "c" + std::to_string(i), bytes);
  }
  return pairs * 3;
}

TEST(CacheRobust, AKilledScanKeepsWhatItCommittedAndTheNextResumes) {
  TempTree t;
  const int small = pairs_tree(t, 300, 5);
  // a pair that takes minutes to read: the scan is killed while on it
  t.dir("huge");
  for (const char* n : {"huge/h1", "huge/h2"}) {
    const int fd = open(t.path(n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, int64_t{64} << 30), 0);
    close(fd);
  }
  cache_test::settle();
  TempTree c;
  const std::string cache = c.path("scan.cache");
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string dirs = zandle_test::json_array({t.root()});
    const std::string opts = "{\"threads\":2,\"cache\":" + zandle_test::json_string(cache) + "}";
    const int id = zandle_scan_start(dirs.c_str(), opts.c_str());
    while (zandle_scan_progress(id) >= 0 && zandle_scan_progress(id) < 100) usleep(1000);
    _exit(3);  // not to be reached: the read of the huge pair outlasts the test
  }
  // every small file's partial hash committed: the scan is on the huge pair
  // (whose own rows may be committed before the last small one's, so they
  // are not counted)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int64_t rows = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (access(cache.c_str(), F_OK) == 0)
      rows = cache_test::sql_int(cache, "SELECT count(*) FROM files WHERE size < 1000000");
    if (rows >= small) break;
    usleep(2000);
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it was killed: " << status;
  ASSERT_GE(rows, small);

  EXPECT_EQ(cache_test::sql_int(cache, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check='ok'"), 1);
  // the next scan (without the huge pair) reads nothing the killed one had
  // learned before it died
  const std::string skip_huge = "\"max_size\":1000000";
  const auto again = scan({t.root()}, cache, skip_huge);
  EXPECT_EQ(again.doc, scan({t.root()}, "", skip_huge).doc);
  EXPECT_EQ(again.cache.files_reused, small);
  EXPECT_EQ(again.cache.warning, "");
}

TEST(CacheRobust, ACancelledScanKeepsWhatItLearned) {
  TempTree t;
  const int small = pairs_tree(t, 200, 6);
  for (const char* n : {"huge/h1", "huge/h2"}) {
    t.dir("huge");
    const int fd = open(t.path(n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, int64_t{64} << 30), 0);
    close(fd);
  }
  cache_test::settle();
  TempTree c;
  const std::string cache = c.path("scan.cache");
  const std::string dirs = zandle_test::json_array({t.root()});
  const std::string opts = "{\"cache\":" + zandle_test::json_string(cache) + "}";
  const int id = zandle_scan_start(dirs.c_str(), opts.c_str());
  ASSERT_GT(id, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         (access(cache.c_str(), F_OK) != 0 ||
          cache_test::sql_int(cache, "SELECT count(*) FROM files WHERE size < 1000000") < small)) {
    usleep(5000);
  }
  EXPECT_EQ(zandle_cancel(id), 0);
  EXPECT_EQ(zandle_scan_close(id), 0);
  const auto again = scan({t.root()}, cache, "\"max_size\":1000000");
  EXPECT_EQ(again.doc, scan({t.root()}, "", "\"max_size\":1000000").doc);
  EXPECT_EQ(again.cache.files_reused, small);
}

TEST(CacheRobust, ScansShareOneCacheAtOnce) {
  TempTree t1, t2;
  pairs_tree(t1, 200, 1);
  pairs_tree(t2, 200, 2);
  t2.file("shared/x", "in both trees");
  t1.file("shared/x", "in both trees");
  cache_test::settle();
  TempTree c;
  const std::string cache = c.path("scan.cache");
  const std::string fresh1 = scan({t1.root()}, "").doc;
  const std::string fresh2 = scan({t2.root()}, "").doc;
  const std::string fresh12 = scan({t1.root(), t2.root()}, "").doc;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // one scan in another process, three in this one, all at once
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const auto s = scan({t1.root(), t2.root()}, cache, "\"threads\":3");
      _exit(s.doc == fresh12 && s.cache.warning.empty() ? 0 : 1);
    }
    cache_test::Scanned s1, s2, s3;
    std::thread a([&] { s1 = scan({t1.root()}, cache, "\"threads\":2"); });
    std::thread b([&] { s2 = scan({t2.root()}, cache, "\"threads\":2"); });
    std::thread d([&] { s3 = scan({t1.root(), t2.root()}, cache); });
    a.join();
    b.join();
    d.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(s1.doc, fresh1);
    EXPECT_EQ(s2.doc, fresh2);
    EXPECT_EQ(s3.doc, fresh12);
    for (const auto* s : {&s1, &s2, &s3}) EXPECT_EQ(s->cache.warning, "");
  }
  EXPECT_EQ(cache_test::sql_int(cache, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check='ok'"), 1);
  const auto last = scan({t1.root(), t2.root()}, cache);
  EXPECT_EQ(last.doc, fresh12);
  EXPECT_EQ(last.cache.files_recorded, 0);
  EXPECT_GT(last.cache.groups_reused, 0);
}

// A cache file damaged on disk: bytes flipped anywhere, or cut short. The
// scan may use what is still good or go without the cache, but its groups
// are always those of a fresh scan, and it never crashes.
TEST(CacheRobust, ADamagedCacheNeverGivesAWrongGroup) {
  TempTree t;
  pairs_tree(t, 150, 3);
  cache_test::settle();
  const std::string fresh = scan({t.root()}, "").doc;
  TempTree c;
  const std::string good = c.path("good.cache");
  scan({t.root()}, good);
  ASSERT_TRUE(cache_test::sql_exec(good, "PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::string bytes = cache_test::read_file(good);
  ASSERT_GT(bytes.size(), 8192u);
  std::mt19937 rng(17);
  for (int k = 0; k < 24; ++k) {
    SCOPED_TRACE("damage " + std::to_string(k));
    std::string damaged = bytes;
    if (k % 3 == 0) {
      damaged.resize(100 + rng() % (bytes.size() - 100));  // truncated
    } else {
      const int flips = 1 + static_cast<int>(rng() % (k % 3 == 1 ? 4 : 400));
      for (int f = 0; f < flips; ++f) damaged[100 + rng() % (bytes.size() - 100)] ^= 1 << (rng() % 8);
    }
    const std::string path = c.path("damaged" + std::to_string(k) + ".cache");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    fwrite(damaged.data(), 1, damaged.size(), out);
    fclose(out);
    const auto s = scan({t.root()}, path);
    EXPECT_EQ(s.doc, fresh);
    if (!s.cache.used) {
      EXPECT_EQ(s.cache.warning.rfind("cache " + path + " not used: damaged (", 0), 0u)
          << s.cache.warning;
    }
  }
}

TEST(CacheRobust, RowsOfWhatIsGoneArePruned) {
  TempTree t;
  pairs_tree(t, 30, 4);
  t.file("keep/excluded/x", "twin");
  t.file("keep/excluded/y", "twin");
  cache_test::settle();
  TempTree c;
  const std::string cache = c.path("scan.cache");
  scan({t.root()}, cache);
  // test paths hold no quote
  auto rows_in = [&](const std::string& dir) {
    return cache_test::sql_int(cache,
                               "SELECT count(*) FROM files JOIN dirs ON dirs.id=files.dir"
                               " WHERE dirs.path=CAST('" + t.path(dir) + "' AS BLOB)");
  };
  const int64_t p0 = rows_in("p0");
  ASSERT_GT(p0, 3);
  ASSERT_EQ(rows_in("keep/excluded"), 2);
  ASSERT_GT(rows_in("p1"), 0);
  ASSERT_EQ(unlink(t.path("p0/a0").c_str()), 0);
  ASSERT_EQ(unlink(t.path("p0/b0").c_str()), 0);
  ASSERT_EQ(system(("rm -rf '" + t.path("p1") + "'").c_str()), 0);
  // a directory this walk does not enter keeps its rows: its files are there
  const auto again = scan({t.root()}, cache, R"("exclude":["/excluded"])");
  EXPECT_EQ(again.doc, scan({t.root()}, "", R"("exclude":["/excluded"])").doc);
  EXPECT_EQ(rows_in("p0"), p0 - 2);
  EXPECT_EQ(rows_in("p1"), 0);
  EXPECT_EQ(cache_test::sql_int(cache, "SELECT count(*) FROM dirs WHERE path=CAST('" +
                                           t.path("p1") + "' AS BLOB)"),
            0);
  EXPECT_EQ(rows_in("keep/excluded"), 2);
}

}  // namespace
