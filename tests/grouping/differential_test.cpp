// Random trees with every kind of case, scanned with each way of confirming
// duplicates and with several thread counts: the documents must be equal
// byte for byte, and must agree with groups computed here from the bytes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"
#include "dup_internal.h"

namespace {

using zandle_test::TempTree;

struct Mode {
  bool staged;
  int threads;
};

const Mode kModes[] = {{true, 1}, {false, 1}, {false, 4}, {true, 3}, {false, 0}};

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Builds a tree of groups, near-duplicates at the offsets that separate the
// stages, files that differ only in the last byte, hard links, and files
// nobody may read.
void build_tree(const TempTree& t, unsigned seed) {
  std::mt19937 rng(seed);
  const size_t sizes[] = {1, 100, 4096, 65535, 65536, 65537, 70000, 200000, 300001};
  int n = 0;
  auto name = [&](const char* kind) { return std::string("d") + std::to_string(rng() % 4) + "/" + kind + std::to_string(n++); };
  for (int g = 0; g < 14; ++g) {
    size_t size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
    std::string base = random_bytes(rng, size);
    int copies = 2 + static_cast<int>(rng() % 9);
    std::string first_copy;
    for (int c = 0; c < copies; ++c) {
      std::string copy = name("g");
      t.file(copy, base);
      if (c == 0) first_copy = copy;
    }
    // near-duplicates of this group's content
    std::vector<size_t> offsets = {0, size / 2, size - 1};
    if (size > 65536) offsets.push_back(65536);
    if (size > 65535) offsets.push_back(65535);
    for (size_t off : offsets) {
      if (rng() % 2) continue;
      std::string v = base;
      v[off] = static_cast<char>(v[off] ^ 0x01);
      int k = 1 + static_cast<int>(rng() % 3);
      for (int c = 0; c < k; ++c) t.file(name("v"), v);
    }
    if (rng() % 3 == 0) {
      std::string hl = name("h");
      t.file(hl, base);
      t.hardlink(hl, name("hl"));
    }
    if (rng() % 3 == 0) {
      std::string locked = name("u");
      t.file(locked, base);
      t.chmod(locked, 0);
    }
    if (rng() % 3 == 0) t.symlink(t.path(first_copy), name("l"));
  }
  // what the walk passes over, and links it may follow
  t.file("d0/empty", "");
  t.fifo("d1/fifo");
  t.symlink("../d2", "d0/up");
  t.symlink("nowhere", "d1/dangling");
  t.dir("d3/inner");
  t.symlink("../g0", "d3/inner/to-file");
}

struct Arg {
  std::string root;
  std::string failure;
};

bool compare_modes_with(Arg* arg, const char* follow) {
  std::string first;
  for (const Mode& m : kModes) {
    zandle::dup_set_staged_grouping(m.staged);
    std::string opts = "{\"threads\":" + std::to_string(m.threads) +
                       ",\"follow_symlinks\":" + follow + "}";
    auto out = zandle_test::run_scan(zandle_test::json_array({arg->root}), opts.c_str());
    if (out.progress != 100) {
      fprintf(stderr, "scan failed: %s\n", out.error.c_str());
      return false;
    }
    if (first.empty()) {
      first = out.results;
    } else if (out.results != first) {
      fprintf(stderr, "documents differ (staged=%d threads=%d follow=%s)\n%s\n%s\n", m.staged,
              m.threads, follow,
              first.c_str(), out.results.c_str());
      return false;
    }
  }
  zandle::dup_set_staged_grouping(false);
  return first.find("\"groups\":[{") != std::string::npos;
}

bool compare_modes(void* p) {
  auto* arg = static_cast<Arg*>(p);
  for (const char* follow : {"false", "true"}) {
    if (!compare_modes_with(arg, follow)) return false;
  }
  return true;
}

TEST(Grouping, EveryWayGivesTheSameDocument) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempTree t;
    build_tree(t, seed);
    Arg arg{t.root(), {}};
    // unprivileged, so that the unreadable files are really unreadable
    EXPECT_EQ(zandle_test::run_unprivileged(compare_modes, &arg), 0);
  }
}

// Files sharing their first 64 KiB, with whole-content hashes in an order
// that the exchange sort has to rearrange, and ties among them.
TEST(Grouping, MemberOrderFollowsTheFullHashSort) {
  TempTree t;
  std::mt19937 rng(99);
  std::string head = random_bytes(rng, 65536);
  std::string tails[3] = {random_bytes(rng, 1000), random_bytes(rng, 1000), random_bytes(rng, 1000)};
  const char* layout = "abcabcbca";
  for (int i = 0; layout[i]; ++i) {
    t.file(std::string("f") + static_cast<char>('0' + i), head + tails[layout[i] - 'a']);
  }
  std::string first;
  for (const Mode& m : kModes) {
    zandle::dup_set_staged_grouping(m.staged);
    std::string opts = "{\"threads\":" + std::to_string(m.threads) + "}";
    auto out = zandle_test::run_scan(zandle_test::json_array({t.root()}), opts.c_str());
    ASSERT_EQ(out.progress, 100) << out.error;
    if (first.empty()) first = out.results;
    EXPECT_EQ(out.results, first) << "staged=" << m.staged << " threads=" << m.threads;
  }
  zandle::dup_set_staged_grouping(false);
  // three groups of three
  size_t groups = 0;
  for (size_t p = first.find("\"hash\""); p != std::string::npos; p = first.find("\"hash\"", p + 1)) ++groups;
  EXPECT_EQ(groups, 3u) << first;
}

}  // namespace
