// The walk on one thread and the walk that lists directories ahead on
// several must give the same document byte for byte: random trees with
// links to files and to directories (loops among them), hard links, roots
// named twice or inside one another, directories nobody may list or search,
// names that are not UTF-8, every filter and depth limit, and a file limit
// at every place of a small tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "zandle.h"

namespace {

using zandle_test::TempTree;

// 3: the fewest threads with which directories are listed ahead
const int kThreads[] = {1, 2, 3, 8, 15};

// Builds below "r" a random tree of about `dirs` directories and `files`
// files, and below "o" a second root with links into the first.
struct RandomTree {
  RandomTree(unsigned seed, int dirs, int files) {
    std::mt19937 rng(seed);
    const std::string contents[] = {"a", "bb", "same", "same", "0123456789", std::string(300, 'x'),
                                    std::string(300, 'y'), ""};
    const char* const dir_names[] = {"d", "skip", "n\xff", "\xc3\xa9t\xc3\xa9", ".h"};
    const char* const exts[] = {"", ".txt", ".dat"};
    std::vector<std::string> tree = {"r"};
    t.dir("r");
    t.dir("o");
    for (int i = 0; i < dirs; ++i) {
      const std::string& parent = tree[rng() % tree.size()];
      tree.push_back(parent + "/" + dir_names[rng() % 5] + std::to_string(i));
      t.dir(tree.back());
    }
    std::vector<std::string> made;
    for (int i = 0; i < files; ++i) {
      const std::string& dir = tree[rng() % tree.size()];
      const std::string name = (rng() % 9 == 0 ? "\xfe" : "f") + std::to_string(i) + exts[rng() % 3];
      made.push_back(dir + "/" + name);
      t.file(made.back(), contents[rng() % 8]);
    }
    for (int i = 0; i < dirs / 2 + 2; ++i) {
      const std::string& in = (i % 3 == 0 ? std::string("o") : tree[rng() % tree.size()]);
      const std::string link = in + "/l" + std::to_string(i);
      switch (rng() % 5) {
        case 0: t.symlink(t.path(made[rng() % made.size()]), link); break;
        case 1:  // a directory, often an ancestor: a loop
        case 2: t.symlink(t.path(tree[rng() % tree.size()]), link); break;
        case 3: t.symlink("nowhere", link); break;
        default: t.hardlink(made[rng() % made.size()], link + "h"); break;
      }
    }
    t.fifo(tree[rng() % tree.size()] + "/fifo");
    // a directory nobody may list, one that may be listed but not searched,
    // and one that may be searched but not listed
    const unsigned modes[] = {0, 0444, 0111};
    for (unsigned mode : modes) {
      if (tree.size() > 2) t.chmod(tree[1 + rng() % (tree.size() - 1)], mode);
    }
    // roots must be UTF-8 text
    auto utf8 = [](const std::string& s) { return s.find_first_of("\xfe\xff") == std::string::npos; };
    some_dir = "r";
    for (size_t i = tree.size(); i-- > 1;) {
      if (utf8(tree[i])) some_dir = tree[i];
    }
    for (const auto& f : made) {
      if (utf8(f)) some_file = f;
    }
  }

  TempTree t;
  std::string some_file, some_dir;
};

struct Job {
  std::vector<std::string> roots;
  std::string options;
  std::string failure;
};

// Scans the roots with each thread count; "" when every document is the
// first one's, else what differs.
std::string compare_threads(const std::vector<std::string>& roots, const std::string& options) {
  std::string first;
  for (int threads : kThreads) {
    const std::string opts = "{\"threads\":" + std::to_string(threads) + (options.empty() ? "" : ",") + options + "}";
    const auto out = zandle_test::run_scan(zandle_test::json_array(roots), opts.c_str());
    if (out.progress != 100) return opts + ": scan failed: " + out.error;
    if (first.empty()) {
      first = out.results;
    } else if (out.results != first) {
      return opts + ": documents differ\n" + first + "\n" + out.results;
    }
  }
  return "";
}

bool run_jobs(void* p) {
  auto* jobs = static_cast<std::vector<Job>*>(p);
  bool ok = true;
  for (Job& j : *jobs) {
    j.failure = compare_threads(j.roots, j.options);
    if (!j.failure.empty()) {
      fprintf(stderr, "%s\n", j.failure.c_str());
      ok = false;
    }
  }
  return ok;
}

class ParallelWalkTrees : public ::testing::TestWithParam<unsigned> {};

TEST_P(ParallelWalkTrees, EveryThreadCountGivesTheSameDocument) {
  const char* const kOptions[] = {
      "",
      R"("follow_symlinks":true)",
      R"("non_utf8_names":"escape")",
      R"("non_utf8_names":"escape","follow_symlinks":true)",
      R"("exclude":["skip","/d1"],"follow_symlinks":true)",
      R"("include":["*.txt","**/d*/*.dat"],"follow_symlinks":true)",
      R"("one_file_system":true,"max_size":10,"min_size":0)",
      R"("follow_symlinks":true,"max_files":7)",
      R"("non_utf8_names":"mark","follow_symlinks":true,"report_unreadable":true)",
      R"("exclude_glob":["d1*","**/skip*/*.txt","*.dat"],"follow_symlinks":true)",
      R"("skip_hidden":true,"follow_symlinks":true,"non_utf8_names":"mark")",
      R"("max_depth":1)",
      R"("max_depth":2,"follow_symlinks":true)",
      R"("max_depth":3,"follow_symlinks":true,"skip_hidden":true,"max_files":20)",
  };
  {
    const unsigned seed = GetParam();
    RandomTree rt(seed, 12 + static_cast<int>(seed) * 4, 60);
    const auto& t = rt.t;
    const std::string r = t.path("r"), o = t.path("o");
    const std::vector<std::vector<std::string>> kRoots = {
        {r},
        {r, o},
        {o, r},
        {r, t.path(rt.some_dir)},
        {t.path(rt.some_dir), r},
        {r, r},
        {t.path(rt.some_file), r},
        {r, t.path(rt.some_file)},
    };
    std::vector<Job> jobs;
    for (const auto& roots : kRoots) {
      for (const char* opts : kOptions) jobs.push_back({roots, opts, ""});
    }
    // unprivileged, so that the closed directories are really closed
    EXPECT_EQ(zandle_test::run_unprivileged(run_jobs, &jobs), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ParallelWalkTrees, ::testing::Values(1u, 2u, 3u));

// A link to a directory on another file system: with one_file_system it
// is passed over, never opened.
TEST(ParallelWalk, OtherFileSystemBehindALink) {
  TempTree t;
  t.file("r/a/one", "1234");
  t.file("r/b/one", "1234");
  t.symlink("/dev", "r/a/dev");
  EXPECT_EQ(compare_threads({t.root()}, R"("follow_symlinks":true,"one_file_system":true)"), "");
}

// The file limit at every place of a small tree: no file or skip entry
// past the point where the limit is met, on any number of threads.
TEST(ParallelWalk, FileLimitAtEveryPlace) {
  RandomTree rt(7, 10, 30);
  std::vector<Job> jobs;
  for (int n = 1; n <= 36; ++n) {
    for (const char* follow : {"false", "true"}) {
      jobs.push_back({{rt.t.path("r"), rt.t.path("o")},
                      "\"max_files\":" + std::to_string(n) + ",\"follow_symlinks\":" + follow, ""});
    }
  }
  EXPECT_EQ(zandle_test::run_unprivileged(run_jobs, &jobs), 0);
}

// A long list of roots, whose statuses are taken ahead a stretch at a time:
// files (some twice, under two spellings), files also met inside directory
// roots before and after them, links, fifos and paths that do not exist.
TEST(ParallelWalk, ManyRoots) {
  TempTree t;
  std::mt19937 rng(11);
  const std::string contents[] = {"a", "bb", "same", "0123456789", ""};
  std::vector<std::string> roots;
  for (int i = 0; i < 1500; ++i) {
    const std::string f = "d" + std::to_string(rng() % 40) + "/f" + std::to_string(i);
    t.file(f, contents[rng() % 5]);
    roots.push_back(t.path(f));
    switch (rng() % 12) {
      case 0: roots.push_back(t.path(f)); break;
      case 1: roots.push_back(t.root() + "/./" + f); break;
      case 2: roots.push_back(t.path(f + "-missing")); break;
      case 3: roots.push_back(t.path("d" + std::to_string(rng() % 40))); break;
      default: break;
    }
  }
  t.symlink("d1/f1", "link");
  t.fifo("d2/fifo");
  roots.push_back(t.path("link"));
  roots.push_back(t.path("d2/fifo"));
  std::shuffle(roots.begin(), roots.end(), rng);
  for (const char* options : {"", R"("follow_symlinks":true,"min_size":0)",
                              R"("max_files":700)", R"("exclude_glob":["f1*"])"}) {
    SCOPED_TRACE(options);
    EXPECT_EQ(compare_threads(roots, options), "");
  }
}

// A cancel while the helpers list ahead ends the scan as cancelled.
TEST(ParallelWalk, CancelDuringTheWalk) {
  // a walk of the whole system that collects nothing takes far longer than
  // the first poll
  const int id = zandle_scan_start(
      R"(["/"])", R"({"threads":15,"min_size":9223372036854775807,"exclude":["/proc","/sys"]})");
  ASSERT_GT(id, 0) << zandle_last_error();
  int p;
  while ((p = zandle_scan_progress(id)) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_EQ(p, 1);
  EXPECT_EQ(zandle_cancel(id), 0);
  while ((p = zandle_scan_progress(id)) >= 0 && p < 100) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_EQ(p, -1);
  EXPECT_STREQ(zandle_last_error(), "cancelled");
  EXPECT_EQ(zandle_scan_close(id), 0);
}

}  // namespace
