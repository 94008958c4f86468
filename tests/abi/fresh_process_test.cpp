// What a process sees from its first call on: the identifiers handed out,
// and the state before any scan. Each test runs its body in a child forked
// from this process, which itself never calls the library, so every body
// starts from the library's initial state whatever ran before it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "abi_support.h"
#include "zandle.h"

namespace {

using zandle_test::TempTree;

std::string err() { return zandle_last_error(); }

TEST(FreshProcess, LastErrorEmptyBeforeAnyCall) {
  host::in_child([] {
    ASSERT_NE(zandle_last_error(), nullptr);
    EXPECT_EQ(err(), "");
  });
}

TEST(FreshProcess, IdentifiersCountAcrossCloseAndReuse) {
  TempTree t;
  const std::string dirs = host::dirs({t.root()});
  host::in_child([&] {
    EXPECT_EQ(zandle_scan_start(dirs.c_str(), nullptr), 1);
    EXPECT_EQ(zandle_scan_close(1), 0);
    EXPECT_EQ(zandle_scan_start(dirs.c_str(), nullptr), 2) << "the freed slot, a new number";
    EXPECT_EQ(zandle_scan_start(dirs.c_str(), nullptr), 3);
    EXPECT_EQ(zandle_scan_close(2), 0);
    EXPECT_EQ(zandle_scan_progress(2), -1);
    EXPECT_EQ(err(), "invalid scan_id");
    EXPECT_EQ(zandle_scan_start(dirs.c_str(), nullptr), 4);
    EXPECT_GE(zandle_scan_progress(3), 0);
    EXPECT_EQ(zandle_scan_close(3), 0);
    EXPECT_EQ(zandle_scan_close(4), 0);
  });
}

TEST(FreshProcess, FailedStartsUseUpIdentifiers) {
  TempTree t;
  const std::string dirs = host::dirs({t.root()});
  struct Step {
    const char* dirs;  // null: the tree
    const char* options;
    int id;             // what the start returns
    const char* error;  // its last error
  };
  const Step kSteps[] = {
      {nullptr, nullptr, 1, ""},
      {"not json", nullptr, -1, "invalid dirs_json"},  // uses up 2
      {nullptr, nullptr, 3, ""},
      {"[]", nullptr, -1, "dirs_json empty"},                // 4
      {"[1]", nullptr, -1, "no valid directories"},          // 5
      {nullptr, "{", -1, "invalid options_json"},            // 6
      {nullptr, "[]", -1, "options_json must be object"},    // 7
      {"", nullptr, -1, "dirs_json required"},               // 8
      {"{}", nullptr, -1, "dirs_json must be array"},        // 9
      {nullptr, nullptr, 10, ""},
  };
  host::in_child([&] {
    for (const Step& s : kSteps) {
      SCOPED_TRACE(std::string(s.dirs ? s.dirs : "tree") + " " + (s.options ? s.options : ""));
      EXPECT_EQ(zandle_scan_start(s.dirs ? s.dirs : dirs.c_str(), s.options), s.id);
      EXPECT_EQ(err(), s.error);
    }
    // A start refused before it takes a slot uses up none.
    EXPECT_EQ(zandle_scan_start(nullptr, nullptr), -1);
    EXPECT_EQ(err(), "NULL dirs_json");
    EXPECT_EQ(zandle_scan_start(dirs.c_str(), nullptr), 11);
    for (int id : {1, 3, 10, 11}) EXPECT_EQ(zandle_scan_close(id), 0);
  });
}

TEST(FreshProcess, DeleteBeforeAnyScanRefuses) {
  TempTree t;
  t.file("f", "0123456789");
  t.dir("d");
  t.symlink("f", "l");
  host::in_child([&] {
    EXPECT_EQ(zandle_delete_file(t.path("f").c_str()), 0);
    EXPECT_EQ(err(), "refused: outside scanned roots");
    {
      host::Cwd cwd(t.root());
      EXPECT_EQ(zandle_delete_file("f"), 0);
      EXPECT_EQ(err(), "refused: outside scanned roots");
    }
    // the tests before the roots test still answer first
    EXPECT_EQ(zandle_delete_file(t.path("l").c_str()), 0);
    EXPECT_EQ(err(), "refused: symlink");
    EXPECT_EQ(zandle_delete_file(t.path("d").c_str()), 0);
    EXPECT_EQ(err(), "refused: directory");
    EXPECT_EQ(zandle_delete_file(t.path("gone").c_str()), -1);
    EXPECT_EQ(err(), "path not found");
  });
  EXPECT_TRUE(t.exists("f"));
}

TEST(FreshProcess, ThreadStartFailure) {
  // An unprivileged process may start no thread once its process limit is
  // 0. The failed start uses up its identifier and keeps its roots
  // registered.
  TempTree t;
  t.file("root/f", "0123456789");
  t.chmod("root", 0777);
  const std::string dirs = host::dirs({t.path("root")});
  const std::string f = t.path("root/f");
  host::as_nobody([&] {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NPROC, &old), 0);
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
    int id = zandle_scan_start(dirs.c_str(), nullptr);
    std::string error = err();
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &old), 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(error, "pthread_create failed");

    EXPECT_EQ(zandle_delete_file(f.c_str()), 1) << err();
    EXPECT_EQ(zandle_scan_start(dirs.c_str(), nullptr), 2);
    EXPECT_EQ(host::wait_end(2), 100);
    EXPECT_EQ(zandle_scan_close(2), 0);
  });
}

}  // namespace
