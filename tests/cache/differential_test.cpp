// A tree scanned with a cache, changed in every way a tree changes between
// two scans - at several rates - and scanned again: the document with the
// cache must be the document of a fresh scan, byte for byte, and an
// unchanged tree must be grouped without reading a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cache_support.h"

namespace {

namespace fs = std::filesystem;
using cache_test::scan;
using zandle_test::TempTree;

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Groups of several sizes (either side of the 64 KiB the partial hash
// covers), near-duplicates that differ past it, and lone files, spread over
// nested directories.
void build_tree(const TempTree& t, std::mt19937& rng) {
  const size_t sizes[] = {1, 100, 4096, 65536, 65537, 150000};
  int n = 0;
  auto name = [&] {
    return "d" + std::to_string(rng() % 3) + "/s" + std::to_string(rng() % 3) + "/f" +
           std::to_string(n++);
  };
  for (int g = 0; g < 40; ++g) {
    const size_t size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
    const std::string base = random_bytes(rng, size);
    const int copies = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < copies; ++c) t.file(name(), base);
    if (size > 65536 && rng() % 2) {
      std::string v = base;
      v[size - 1] ^= 1;  // same size and first 64 KiB
      t.file(name(), v);
    }
  }
}

std::vector<std::string> regular_files(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink() && e.is_regular_file()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> directories(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The ways a tree changes. Each leaves the paths and sizes a cache keys and
// validates by as they were where it can, so that only ctime tells.
enum Change {
  kEditInPlace,  // one byte changed; size and mtime put back as they were
  kEditToCopy,   // overwritten in place with another file's bytes, size and mtime kept
  kReplaceByRename,
  kTruncate,
  kHardLinkAdded,
  kFileMoved,
  kDirRenamed,
  kRemoved,
  kCopyAdded,
  kChanges
};

void keep_mtime(const std::string& path, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void change(const TempTree& t, std::mt19937& rng, Change kind, int* serial) {
  std::vector<std::string> files = regular_files(t.root());
  if (files.empty()) return;
  const std::string f = files[rng() % files.size()];
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  const std::string fresh = t.root() + "/new" + std::to_string((*serial)++);
  switch (kind) {
    case kEditInPlace: {
      std::string bytes = cache_test::read_file(f);
      bytes[bytes.size() / 2] ^= 0x20;
      const int fd = open(f.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      close(fd);
      keep_mtime(f, st);
      break;
    }
    case kEditToCopy: {
      for (const std::string& o : files) {
        struct stat ost;
        if (o == f || stat(o.c_str(), &ost) != 0 || ost.st_size != st.st_size) continue;
        const std::string bytes = cache_test::read_file(o);
        const int fd = open(f.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        close(fd);
        keep_mtime(f, st);
        break;
      }
      break;
    }
    case kReplaceByRename: {
      std::string bytes = cache_test::read_file(f);
      bytes[0] ^= 0x01;
      t.file(fresh.substr(t.root().size() + 1), bytes);
      ASSERT_EQ(rename(fresh.c_str(), f.c_str()), 0);
      break;
    }
    case kTruncate:
      ASSERT_EQ(truncate(f.c_str(), st.st_size / 2), 0);
      break;
    case kHardLinkAdded:
      ASSERT_EQ(link(f.c_str(), (fresh + ".link").c_str()), 0);
      break;
    case kFileMoved: {
      std::vector<std::string> dirs = directories(t.root());
      ASSERT_FALSE(dirs.empty());
      const std::string to = dirs[rng() % dirs.size()] + "/moved" + std::to_string((*serial)++);
      ASSERT_EQ(rename(f.c_str(), to.c_str()), 0);
      break;
    }
    case kDirRenamed: {
      std::vector<std::string> dirs = directories(t.root());
      ASSERT_FALSE(dirs.empty());
      const std::string d = dirs[rng() % dirs.size()];
      ASSERT_EQ(rename(d.c_str(), (d + "r" + std::to_string((*serial)++)).c_str()), 0);
      break;
    }
    case kRemoved:
      ASSERT_EQ(unlink(f.c_str()), 0);
      break;
    case kCopyAdded:
      t.file(fresh.substr(t.root().size() + 1), cache_test::read_file(f));
      break;
    case kChanges:
      break;
  }
}

struct Rate {
  double share;  // of the files, changed before each rescan
  int threads;
  const char* extra;  // more request members: the facts, or totals only
};

constexpr const char* kFacts = ",\"file_facts\":true";
constexpr const char* kTotals = ",\"summary_only\":true";

class Differential : public ::testing::TestWithParam<Rate> {};

TEST_P(Differential, RescanEqualsFreshScan) {
  const Rate rate = GetParam();
  TempTree t;
  TempTree c;
  const std::string cache = c.path("scan.cache");
  std::mt19937 rng(1234 + static_cast<unsigned>(rate.share * 1000) + rate.threads);
  build_tree(t, rng);
  const std::string threads = "\"threads\":" + std::to_string(rate.threads) + rate.extra;
  cache_test::settle();

  const auto first = scan({t.root()}, cache, threads);
  EXPECT_EQ(first.doc, scan({t.root()}, "", threads).doc);
  EXPECT_TRUE(first.cache.used);
  EXPECT_EQ(first.cache.files_reused, 0);
  EXPECT_GT(first.cache.files_recorded, 0);
  EXPECT_EQ(first.cache.warning, "");

  int serial = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t n = regular_files(t.root()).size();
    const size_t changes =
        rate.share == 0 ? 0 : std::max<size_t>(1, static_cast<size_t>(rate.share * n));
    for (size_t k = 0; k < changes; ++k) {
      change(t, rng, static_cast<Change>((round + k) % kChanges), &serial);
    }
    cache_test::settle();
    const auto again = scan({t.root()}, cache, threads);
    const auto fresh = scan({t.root()}, "", threads);
    ASSERT_EQ(again.doc, fresh.doc);
    EXPECT_TRUE(again.cache.used);
    EXPECT_EQ(again.cache.warning, "");
    if (changes == 0) {
      // nothing changed: every group is the cache's, and nothing is read
      EXPECT_GT(again.cache.groups_reused, 0);
      EXPECT_GT(again.cache.files_reused, 0);
      EXPECT_EQ(again.cache.files_recorded, 0);
    }
    // and once more, from what the rescan recorded
    cache_test::settle();
    const auto third = scan({t.root()}, cache, threads);
    ASSERT_EQ(third.doc, fresh.doc);
    EXPECT_EQ(third.cache.files_recorded, 0) << "nothing changed since the rescan";
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, Differential,
                         ::testing::Values(Rate{0, 1, ""}, Rate{0, 4, kFacts}, Rate{0.01, 1, kFacts},
                                           Rate{0.01, 4, ""}, Rate{0.1, 4, kFacts},
                                           Rate{0.5, 2, ""}, Rate{1.0, 4, kFacts},
                                           Rate{0.1, 2, kTotals}),
                         [](const ::testing::TestParamInfo<Rate>& i) {
                           const std::string extra = i.param.extra;
                           return "share" + std::to_string(static_cast<int>(i.param.share * 100)) +
                                  "_threads" + std::to_string(i.param.threads) +
                                  (extra == kFacts ? "_facts" : extra == kTotals ? "_totals" : "");
                         });

// Every change kind alone, so that a failure names the kind.
class EachChange : public ::testing::TestWithParam<int> {};

TEST_P(EachChange, RescanEqualsFreshScan) {
  TempTree t;
  TempTree c;
  const std::string cache = c.path("scan.cache");
  std::mt19937 rng(99 + GetParam());
  build_tree(t, rng);
  cache_test::settle();
  scan({t.root()}, cache);
  int serial = 0;
  for (int k = 0; k < 5; ++k) change(t, rng, static_cast<Change>(GetParam()), &serial);
  cache_test::settle();
  const auto again = scan({t.root()}, cache);
  EXPECT_EQ(again.doc, scan({t.root()}, "").doc);
  EXPECT_GT(again.cache.files_reused, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachChange, ::testing::Range(0, static_cast<int>(kChanges)));

// Files named as roots of their own, beside a directory root, and relative
// roots: the cache keys them by their canonical paths all the same.
TEST(RootFiles, AreCachedLikeTheFilesOfADirectory) {
  TempTree t;
  t.file("d/x", "twin bytes");
  t.file("d/y", "twin bytes");
  t.file("lone/a", "other twins");
  t.file("lone/b", "other twins");
  t.file_random("lone/big1", 100000, 3);
  t.file_random("lone/big2", 100000, 3);
  cache_test::settle();
  TempTree c;
  const std::string cache = c.path("scan.cache");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(t.root().c_str()), 0);
  const std::vector<std::string> roots = {"d",           "lone/a",   t.path("lone/b"),
                                          "lone/big1",   "./lone/big2"};
  const auto first = scan(roots, cache);
  const auto again = scan(roots, cache);
  const auto fresh = scan(roots, "");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(first.doc, fresh.doc);
  EXPECT_EQ(again.doc, fresh.doc);
  EXPECT_EQ(again.cache.groups_reused, 3);
  EXPECT_EQ(again.cache.files_recorded, 0);
  EXPECT_EQ(again.cache.files_reused, 6);
}

}  // namespace
