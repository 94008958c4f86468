// Every heap allocation of a representative scan, made to fail in turn.
//
// The scan (start, the worker's walk, grouping and document, the fetch) is
// run once unhindered for its document, then again for n = 1, 2, ... with
// allocation n failing, until a run no longer reaches allocation n. Each run
// must end in one of the library's out-of-memory failures - the start with
// "oom" (or "pthread_create failed": the system could not start the thread),
// the scan with "walk failed", "grouping failed" or "results json failed",
// the fetch with "oom" - or succeed with exactly the unhindered document and
// with its root registered for deletion. Nothing may crash, and under
// LeakSanitizer nothing may leak.
//
// Each run is a child process forked from a parent that has never called the
// library, so every run starts from a fresh library (first-use allocations
// included) and a crash is reported with its n instead of ending the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "fail_alloc.h"
#include "test_util.h"
#include "zandle.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

using zandle_fault::Failure;
using zandle_test::TempTree;

// Allocations a single scan may make, with room to spare; a walk over n that
// gets here has lost its way.
constexpr long kMaxAllocations = 100000;
constexpr const char* kCanary = "canary, a file of a size of its own";
const char* const kDirs = R"([".","./a/one","missing"])";

// Duplicates small and large, a file that differs from them late, deep
// directories with long names, and one entry for most skip reasons.
void build_tree(const TempTree& t, const std::string& r) {
  t.file(r + "/a/one", "ten bytes!");
  t.file(r + "/a/two", "ten bytes!");
  t.file(r + "/a/deeper/directory/with/a/name/long/enough/to/live/on/the/heap", "ten bytes!");
  t.file_random(r + "/b/big1", 150000, 7);
  t.file_random(r + "/b/sub/big2", 150000, 7);
  t.file_random(r + "/big3", 150000, 7);
  t.file_random(r + "/b/differs-late", 150000, 7, {140000});
  t.file(r + "/unique", "the only file of this size");
  t.file(r + "/empty", "");
  t.file(r + "/bad\xff name", "ten bytes!");
  t.file(r + "/skipme/x", "ten bytes!");
  t.file(r + "/" + kCanary, "canary");
  t.symlink("a/one", r + "/link");
  t.fifo(r + "/fifo");
}

// What one run ended in, gathered without allocating while armed.
struct ScanRun {
  int id = 0;
  int progress = 0;
  bool fetched = false;
  std::string document;
  char error[512] = {0};
};

void copy_error(char (&out)[512]) { std::snprintf(out, sizeof out, "%s", zandle_last_error()); }

ScanRun run_scan_armed(const char* options, long n, Failure how) {
  ScanRun run;
  char* doc = nullptr;
  if (n > 0) zandle_fault::arm(n, how);
  run.id = zandle_scan_start(kDirs, options);
  copy_error(run.error);
  if (run.id > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      run.progress = zandle_scan_progress(run.id);
      if (run.progress == 100 || run.progress < 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    copy_error(run.error);
    if (run.progress == 100) {
      doc = zandle_scan_results(run.id);
      if (!doc) copy_error(run.error);
    }
    zandle_scan_close(run.id);
  }
  if (n > 0) zandle_fault::disarm();
  if (doc) {
    run.fetched = true;
    run.document = doc;
    zandle_free_string(doc);
  }
  return run;
}

bool one_of(const char* text, std::initializer_list<const char*> texts) {
  for (const char* t : texts) {
    if (std::strcmp(text, t) == 0) return true;
  }
  return false;
}

// Empty when the run ended as it may; otherwise what went wrong.
std::string judge(const ScanRun& run, const std::string& want_doc) {
  if (run.id < 0) {
    if (one_of(run.error, {"oom", "pthread_create failed"})) return "";
    return std::string("the start failed with \"") + run.error + "\"";
  }
  if (run.progress == -1) {
    if (one_of(run.error, {"walk failed", "grouping failed", "results json failed"})) return "";
    return std::string("the scan failed with \"") + run.error + "\"";
  }
  if (run.progress != 100) return "the scan still at " + std::to_string(run.progress) + " after 60 s";
  if (!run.fetched) {
    if (one_of(run.error, {"oom"})) return "";
    return std::string("the fetch failed with \"") + run.error + "\"";
  }
  if (run.document != want_doc) return "the scan succeeded with another document\n  " + run.document;
  // A scan that succeeded has registered its root.
  if (zandle_delete_file(kCanary) != 1) {
    return std::string("the scan succeeded, but a delete inside its root gave \"") +
           zandle_last_error() + "\"";
  }
  return "";
}

// Runs fn in a child process and returns what it wrote, or why it died.
template <typename Fn>
std::pair<bool, std::string> in_child(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return {false, "pipe failed"};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    close(fds[0]);
    const std::string reply = fn();
    for (size_t done = 0; done < reply.size();) {
      ssize_t w = write(fds[1], reply.data() + done, reply.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string reply;
  char buf[4096];
  ssize_t r;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, reply};
  if (WIFSIGNALED(status)) return {false, std::string("died of ") + strsignal(WTERMSIG(status))};
  return {false, "exited with " + std::to_string(WEXITSTATUS(status))};
}

struct Row {
  const char* name;
  const char* options;
  Failure how;
};

const Row kRows[] = {
    {"OneThread", R"({"exclude":["skipme"],"threads":1})", Failure::kOnce},
    // the helper threads and their share of the work allocate too
    {"FourThreads", R"({"exclude":["skipme"],"threads":4})", Failure::kOnce},
    // the paths that handle a failure must not need memory themselves
    {"AllFromThenOn", R"({"exclude":["skipme"],"threads":1})", Failure::kFromThenOn},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ScanOomTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
  }
  void TearDown() override { ASSERT_EQ(chdir(cwd_.c_str()), 0); }

  std::string cwd_;
};

TEST_P(ScanOomTest, EveryAllocationFailsInTurn) {
  const Row& row = GetParam();
  TempTree t;
  build_tree(t, "tree");
  ASSERT_EQ(chdir(t.path("tree").c_str()), 0);

  const auto clean_run = in_child([&] {
    ScanRun run = run_scan_armed(row.options, 0, row.how);
    return run.fetched ? run.document : std::string();
  });
  const std::string& clean = clean_run.second;
  ASSERT_TRUE(clean_run.first) << clean;
  ASSERT_NE(clean.find("\"name_not_utf8\""), std::string::npos) << clean;

  // Each kind of wrong ending is reported once per allocation site.
  std::set<std::pair<std::string, unsigned long>> seen;
  long n = 1;
  for (; n <= kMaxAllocations; ++n) {
    const auto [exited, wrong] = in_child([&] {
      std::string w = judge(run_scan_armed(row.options, n, row.how), clean);
      if (w.empty() && __lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check()) {
        w = "memory leaked (report above)";
      }
      return w;
    });
    const std::string what = exited ? wrong : "the process " + wrong;
    if (!what.empty() &&
        seen.emplace(what.substr(0, what.find('\n')), zandle_fault::failed_stack_key(12)).second) {
      ADD_FAILURE() << "with allocation " << n << " failing, " << what
                    << "\nthat allocation was made at:\n" << zandle_fault::failed_stack();
    }
    if (!t.exists("tree/" + std::string(kCanary))) t.file("tree/" + std::string(kCanary), "canary");
    if (exited && !zandle_fault::fired()) break;  // n is past the last allocation
  }
  EXPECT_LE(n, kMaxAllocations);
  std::printf("%ld allocations, each made to fail in turn\n", n - 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScanOomTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// The delete allocates too (the resolved path, the components). Whatever
// allocation fails, it reports a removal exactly when the file is gone, and
// an allocation failure never makes it remove anything else.
TEST(DeleteOomTest, ReportsRemovalExactlyWhenTheFileIsGone) {
  TempTree t;
  t.file("root/keep", "x");
  const zandle_test::ScanOutcome scan =
      zandle_test::run_scan(zandle_test::json_array({t.path("root")}));
  ASSERT_EQ(scan.progress, 100);
  const std::string victim = t.path("root/sub/victim");
  int removed = 0;
  long n = 1;
  for (; n <= kMaxAllocations; ++n) {
    t.file("root/sub/victim", "x");
    zandle_fault::arm(n);
    const int r = zandle_delete_file(victim.c_str());
    char error[512];
    copy_error(error);
    zandle_fault::disarm();
    EXPECT_EQ(r == 1, !t.exists("root/sub/victim"))
        << "allocation " << n << ": returned " << r << " \"" << error << "\"";
    EXPECT_TRUE(t.exists("root/keep"));
    if (r == 1) {
      ++removed;
    } else {
      EXPECT_TRUE(one_of(error, {"unlink failed", "refused: outside scanned roots"}))
          << "allocation " << n << " failing gave " << r << " \"" << error << "\"";
    }
    if (!zandle_fault::fired()) break;
  }
  EXPECT_GE(removed, 1);
  EXPECT_LE(n, kMaxAllocations);
}

}  // namespace
