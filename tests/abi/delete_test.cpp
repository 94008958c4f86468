// The guarded delete: every refusal and failure with its message, the roots
// that admit a path, and directories swapped for links under its feet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "abi_support.h"
#include "zandle.h"

namespace {

using zandle_test::TempTree;

constexpr const char* kTen = "0123456789";

std::string err() { return zandle_last_error(); }

void register_root(const std::string& root, const char* options = nullptr) {
  zandle_test::ScanOutcome o = zandle_test::run_scan(host::dirs({root}), options);
  ASSERT_EQ(o.progress, 100) << o.error;
}

struct Row {
  const char* path;  // below the tree; "/..." as it is; null for NULL
  int result;
  const char* error;
  std::vector<const char*> gone;  // below the tree: removed by this row
  std::vector<const char*> kept;  // below the tree: still there after it
};

void run_rows(const TempTree& t, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    std::string path = !row.path ? "" : row.path[0] == '/' || !row.path[0] ? row.path
                                                                          : t.path(row.path);
    SCOPED_TRACE(row.path ? row.path : "NULL");
    EXPECT_EQ(zandle_delete_file(row.path ? path.c_str() : nullptr), row.result);
    EXPECT_EQ(err(), row.error);
    for (const char* g : row.gone) EXPECT_FALSE(t.exists(g)) << g;
    for (const char* k : row.kept) EXPECT_TRUE(t.exists(k)) << k;
  }
}

TEST(Delete, Table) {
  TempTree t;
  for (const char* f : {"root/f", "root/g", "root/sub/h", "root/sub/x", "root/a..b", "root/...",
                        "root/k", "outside/o", "side", "rootx/y"}) {
    t.file(f, kTen);
  }
  t.dir("root/dir");
  t.fifo("root/fifo");
  t.symlink("f", "root/lnk");
  t.symlink("nowhere", "root/dangling");
  t.symlink("../outside", "root/dlnk");
  t.symlink("sub", "root/ilnk");
  t.symlink("root", "outlink");
  register_root(t.path("root"));

  // The rows run in order: the later ones remove files the earlier keep.
  run_rows(t, {
      {nullptr, -1, "NULL or empty path", {}, {}},
      {"", -1, "NULL or empty path", {}, {}},
      {"root/../root/f", 0, "refused: path contains ..", {}, {"root/f"}},
      {"root/sub/..", 0, "refused: path contains ..", {}, {"root/sub"}},
      {"root/lnk", 0, "refused: symlink", {}, {"root/lnk", "root/f"}},
      {"root/dangling", 0, "refused: symlink", {}, {"root/dangling"}},
      {"root/missing", -1, "path not found", {}, {}},
      {"root/f/x", -1, "path not found", {}, {"root/f"}},  // a file on the way
      {"root/dir", 0, "refused: directory", {}, {"root/dir"}},
      {"root", 0, "refused: directory", {}, {"root"}},
      {"root/fifo", 0, "refused: not a regular file", {}, {"root/fifo"}},
      {"/dev/null", 0, "refused: not a regular file", {}, {}},
      {"outside/o", 0, "refused: outside scanned roots", {}, {"outside/o"}},
      {"side", 0, "refused: outside scanned roots", {}, {"side"}},
      {"rootx/y", 0, "refused: outside scanned roots", {}, {"rootx/y"}},  // a prefix, not a parent
      {"root/dlnk/o", 0, "refused: outside scanned roots", {}, {"outside/o"}},  // leads out
      {"root/ilnk/h", 1, "", {"root/sub/h"}, {"root/ilnk"}},  // a link on the way, inside
      {"outlink/k", 1, "", {"root/k"}, {"outlink"}},          // a link from outside, in
      {"root/a..b", 1, "", {"root/a..b"}, {}},                // two dots in a name
      {"root/...", 1, "", {"root/..."}, {}},
      {"root//g", 1, "", {"root/g"}, {}},
      {"root/./sub/x", 1, "", {"root/sub/x"}, {"root/sub"}},
      {"root/f", 1, "", {"root/f"}, {"root/lnk"}},
      {"root/f", -1, "path not found", {}, {}},
  });
}

TEST(Delete, RelativePaths) {
  TempTree t;
  t.file("root/a", kTen);
  t.file("root/b", kTen);
  t.file("root/c", kTen);
  register_root(t.path("root"));
  host::Cwd cwd(t.root());
  EXPECT_EQ(zandle_delete_file("root/a"), 1) << err();
  EXPECT_EQ(zandle_delete_file("./root/b"), 1) << err();
  EXPECT_EQ(zandle_delete_file("root/../root/c"), 0);
  EXPECT_EQ(err(), "refused: path contains ..");
  {
    host::Cwd down("root");
    EXPECT_EQ(zandle_delete_file("c"), 1) << err();
  }
  EXPECT_FALSE(t.exists("root/a") || t.exists("root/b") || t.exists("root/c"));
}

TEST(Delete, WhatARootAdmits) {
  TempTree t;
  t.file("single/one", kTen);
  t.file("single/two", kTen);
  t.file("target/z", kTen);
  t.symlink(t.path("target"), "linkroot");
  t.file("elsewhere/f", kTen);

  // A root file admits that one file.
  register_root(t.path("single/one"));
  // A root link is not walked, but its target is registered.
  EXPECT_EQ(host::scan_doc({t.path("linkroot")}),
            host::doc({}, 0, {{t.path("linkroot"), "symlink"}}));
  // A root that could not be resolved is not registered, even once it exists.
  register_root(t.path("later"));
  t.file("later/f", kTen);
  // "/" admits only itself; the empty pattern keeps the walk out of the system.
  register_root("/", "{\"exclude\":[\"\"]}");

  run_rows(t, {
      {"single/two", 0, "refused: outside scanned roots", {}, {"single/two"}},
      {"single/one", 1, "", {"single/one"}, {}},
      {"target/z", 1, "", {"target/z"}, {}},
      {"later/f", 0, "refused: outside scanned roots", {}, {"later/f"}},
      {"elsewhere/f", 0, "refused: outside scanned roots", {}, {"elsewhere/f"}},
  });
}

TEST(Delete, WhatTheSystemRefuses) {
  TempTree t;
  t.file("root/ro/z", kTen);
  t.file("root/closed/w", kTen);
  t.chmod("root/ro", 0555);
  t.chmod("root/closed", 0);
  register_root(t.path("root"));
  host::as_nobody([&] {
    run_rows(t, {
        {"root/ro/z", -1, "unlink failed", {}, {"root/ro/z"}},
        {"root/closed/w", -1, "path not found", {}, {}},  // its status cannot be read
    });
  });
  t.chmod("root/closed", 0755);
  EXPECT_TRUE(t.exists("root/closed/w"));
}

TEST(Delete, DirectorySwappedForALinkBeforeTheCall) {
  TempTree t;
  t.file("root/sw/f", kTen);
  t.file("away/f", kTen);
  register_root(t.path("root"));
  ASSERT_EQ(rename(t.path("root/sw").c_str(), t.path("root/sw.old").c_str()), 0);
  t.symlink("../away", "root/sw");
  EXPECT_EQ(zandle_delete_file(t.path("root/sw/f").c_str()), 0);
  EXPECT_EQ(err(), "refused: outside scanned roots");
  EXPECT_TRUE(t.exists("away/f"));
  EXPECT_TRUE(t.exists("root/sw.old/f"));
}

TEST(Delete, DirectorySwappedForALinkDuringTheCalls) {
  // One thread keeps exchanging root/sw (a directory) with root/swl (a link
  // to a tree outside every root); four others remove root/sw/fN meanwhile.
  // Files outside must all survive, whatever each call returned.
  TempTree t;
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    t.file("root/sw/f" + std::to_string(i), kTen);
    t.file("away/f" + std::to_string(i), kTen);
  }
  t.symlink("../away", "root/swl");
  register_root(t.path("root"));

  const std::string sw = t.path("root/sw"), swl = t.path("root/swl");
  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!done.load()) {
      if (renameat2(AT_FDCWD, sw.c_str(), AT_FDCWD, swl.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  std::atomic<int> removed{0}, odd{0};
  std::vector<std::thread> deleters;
  for (int k = 0; k < 4; ++k) {
    deleters.emplace_back([&, k] {
      for (int i = k; i < kFiles; i += 4) {
        const std::string p = sw + "/f" + std::to_string(i);
        for (int attempt = 0; attempt < 100000; ++attempt) {
          int r = zandle_delete_file(p.c_str());
          if (r == 1) {
            ++removed;
            break;
          }
          if (r != 0 && r != -1) ++odd;
        }
      }
    });
  }
  for (auto& d : deleters) d.join();
  done = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(odd.load(), 0);

  int outside = 0, inside = 0;
  struct stat st;
  const std::string real = lstat(sw.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "root/sw/"
                                                                             : "root/swl/";
  for (int i = 0; i < kFiles; ++i) {
    outside += t.exists("away/f" + std::to_string(i));
    inside += t.exists(real + "f" + std::to_string(i));
  }
  EXPECT_EQ(outside, kFiles) << "files outside the roots were removed";
  EXPECT_EQ(inside + removed.load(), kFiles);
}

TEST(Delete, DirectorySwappedForAFileDuringTheCalls) {
  // root/sw keeps trading places with a regular file while one thread
  // removes the files below it: a call that meets the file on the way finds
  // no path; nothing here is a link, and nothing leads outside.
  TempTree t;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) t.file("root/sw/f" + std::to_string(i), kTen);
  t.file("root/swf", kTen);
  register_root(t.path("root"));

  const std::string sw = t.path("root/sw"), swf = t.path("root/swf");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) renameat2(AT_FDCWD, sw.c_str(), AT_FDCWD, swf.c_str(), RENAME_EXCHANGE);
  });
  // Only this thread calls the library, so it may read the last error.
  std::map<std::pair<int, std::string>, int> outcomes;
  int removed = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = sw + "/f" + std::to_string(i);
    for (int attempt = 0; attempt < 100000; ++attempt) {
      int r = zandle_delete_file(p.c_str());
      ++outcomes[{r, err()}];
      if (r == 1) {
        ++removed;
        break;
      }
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(removed, kFiles);
  for (const auto& [outcome, count] : outcomes) {
    SCOPED_TRACE(std::to_string(outcome.first) + " \"" + outcome.second + "\" x" +
                 std::to_string(count));
    EXPECT_TRUE(outcome == std::make_pair(1, std::string()) ||
                outcome == std::make_pair(-1, std::string("path not found")));
  }
}

}  // namespace
