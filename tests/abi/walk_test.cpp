// The walk seen through the results: every skip reason with its exact path,
// the spelling of paths, exclude patterns, the file limit, entries met twice
// and names that are not UTF-8.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abi_support.h"
#include "zandle.h"

namespace {

using host::Skip;
using host::Want;
using zandle_test::TempTree;

constexpr const char* kTen = "0123456789";
constexpr const char* kFollow = "{\"follow_symlinks\":true}";

void make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

// Entries of a directory in the order the system lists them.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      out.push_back(e->d_name);
    }
  }
  closedir(d);
  return out;
}

std::vector<Skip> sorted(std::vector<Skip> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Walk, SkipReasons) {
  TempTree t;
  t.file("d/x", kTen);
  t.symlink(t.path("d"), "ldir");
  t.fifo("fifo");
  t.file("empty", "");
  t.symlink("../d", "r1/lnk");
  t.symlink("nowhere", "r2/dangling");
  t.fifo("r3/fifo");
  t.symlink("../r3/fifo", "r4/lf");
  t.dir("r5");
  make_socket(t.path("r5/sock"));
  t.file("r6/empty", "");
  t.symlink("../r6/empty", "r7/le");
  t.file("r8/skip.me", kTen);
  t.file("r9/bad\xFF", kTen);
  t.symlink("loop", "r10/loop");

  struct Row {
    std::vector<std::string> roots;  // below the tree, or absolute
    const char* options;
    std::vector<Skip> skipped;       // paths below the tree, or absolute
  };
  const Row kRows[] = {
      {{"missing"}, nullptr, {{"missing", "root_missing"}}},
      {{"ldir"}, nullptr, {{"ldir", "symlink"}}},
      {{"ldir"}, kFollow, {{"ldir", "not_directory"}}},  // a root link is never followed
      {{"fifo"}, nullptr, {{"fifo", "not_directory"}}},
      {{"/dev/null"}, nullptr, {{"/dev/null", "not_directory"}}},
      {{"empty"}, nullptr, {{"empty", "below_min_size"}}},
      {{"r1"}, nullptr, {{"r1/lnk", "symlink"}}},
      {{"r2"}, nullptr, {{"r2/dangling", "symlink"}}},
      {{"r2"}, kFollow, {{"r2/dangling", "symlink_stat_failed"}}},
      {{"r10"}, kFollow, {{"r10/loop", "symlink_stat_failed"}}},  // a link to itself
      {{"r3"}, nullptr, {{"r3/fifo", "not_regular"}}},
      {{"r4"}, kFollow, {{"r4/lf", "not_regular"}}},
      {{"r5"}, nullptr, {{"r5/sock", "not_regular"}}},
      {{"r6"}, nullptr, {{"r6/empty", "below_min_size"}}},
      {{"r7"}, kFollow, {{"r7/le", "below_min_size"}}},
      {{"r8"}, "{\"exclude\":[\"skip.me\"]}", {{"r8/skip.me", "exclude"}}},
      {{"r9"}, nullptr, {{"r9/bad\xEF\xBF\xBD", "name_not_utf8"}}},
      {{"missing", "fifo", "r3"},
       nullptr,
       {{"missing", "root_missing"}, {"fifo", "not_directory"}, {"r3/fifo", "not_regular"}}},
  };
  auto full = [&](const std::string& p) { return p[0] == '/' ? p : t.path(p); };
  for (const Row& row : kRows) {
    std::vector<std::string> roots;
    for (const auto& r : row.roots) roots.push_back(full(r));
    std::vector<Skip> skipped;
    for (const auto& s : row.skipped) skipped.push_back({full(s.path), s.reason});
    SCOPED_TRACE(host::dirs(roots) + " " + (row.options ? row.options : ""));
    EXPECT_EQ(host::scan_doc(roots, row.options), host::doc({}, 0, skipped));
  }
}

TEST(Walk, UnreadableEntries) {
  TempTree t;
  t.file("u/locked/x", kTen);
  t.file("u/open/a", kTen);
  t.file("u/open/b", kTen);
  t.file("lockedroot/x", kTen);
  t.file("noexec/x", kTen);
  t.file("unread/a", kTen);
  t.file("unread/b", kTen);
  t.file("unread/c", kTen);
  t.file_random("unread/big1", 100000, 1);
  t.file_random("unread/big2", 100000, 1);
  t.symlink("../u/locked/x", "l/x");
  t.chmod("u/locked", 0);
  t.chmod("lockedroot", 0);
  t.chmod("noexec", 0444);  // listable, but no entry's status can be read
  t.chmod("unread/c", 0);
  t.chmod("unread/big2", 0);
  host::as_nobody([&] {
    EXPECT_EQ(host::scan_doc({t.path("u"), t.path("lockedroot"), t.path("noexec")}),
              host::doc({{kTen, {t.path("u/open/a"), t.path("u/open/b")}}}, 2,
                       {{t.path("u/locked"), "opendir_failed"},
                        {t.path("lockedroot"), "opendir_failed"},
                        {t.path("noexec/x"), "lstat_failed"}}));
    // Unreadable files are collected, then drop out of grouping silently.
    EXPECT_EQ(host::scan_doc({t.path("unread")}),
              host::doc({{kTen, {t.path("unread/a"), t.path("unread/b")}}}, 5));
    EXPECT_EQ(host::scan_doc({t.path("l")}, kFollow),
              host::doc({}, 0, {{t.path("l/x"), "symlink_stat_failed"}}));
  });
}

TEST(Walk, PathSpelling) {
  TempTree t;
  t.file("d/a", kTen);
  t.file("d/b", kTen);
  t.file("o/x", kTen);
  t.file("o/y", kTen);
  t.symlink("../o", "r/l");
  t.file("h/.b", kTen);
  t.file("h/.hidden/.a", kTen);
  const std::string d = t.path("d");

  // Roots are used as written: "%s/%s" on the root's text.
  EXPECT_EQ(host::scan_doc({d + "/"}), host::doc({{kTen, {d + "//a", d + "//b"}}}, 2));
  EXPECT_EQ(host::scan_doc({t.root() + "//d"}),
            host::doc({{kTen, {t.root() + "//d/a", t.root() + "//d/b"}}}, 2));
  EXPECT_EQ(host::scan_doc({t.root() + "/./d"}),
            host::doc({{kTen, {t.root() + "/./d/a", t.root() + "/./d/b"}}}, 2));
  // A file reached through a followed link is named by the link's path.
  EXPECT_EQ(host::scan_doc({t.path("r")}, kFollow),
            host::doc({{kTen, {t.path("r/l/x"), t.path("r/l/y")}}}, 2));
  // Names that begin with a dot are walked like any other.
  EXPECT_EQ(host::scan_doc({t.path("h")}),
            host::doc({{kTen, {t.path("h/.b"), t.path("h/.hidden/.a")}}}, 2));
  {
    host::Cwd cwd(t.root());
    EXPECT_EQ(host::scan_doc({"d"}), host::doc({{kTen, {"d/a", "d/b"}}}, 2));
    EXPECT_EQ(host::scan_doc({"./d/"}), host::doc({{kTen, {"./d//a", "./d//b"}}}, 2));
    EXPECT_EQ(host::scan_doc({"d/a", "d/b"}), host::doc({{kTen, {"d/a", "d/b"}}}, 2));
    EXPECT_EQ(host::scan_doc({"gone"}), host::doc({}, 0, {{"gone", "root_missing"}}));
  }
}

TEST(Walk, RootOfSlashNamesChildrenWithOneSlash) {
  // The empty pattern excludes every entry right under the root, so nothing
  // of the system is entered.
  std::vector<Skip> want;
  for (const auto& name : listing("/")) want.push_back({"/" + name, "exclude"});
  ASSERT_FALSE(want.empty());
  host::Results r = host::scan({"/"}, "{\"exclude\":[\"\"]}");
  EXPECT_EQ(r.scanned_files, 0);
  EXPECT_EQ(sorted(r.skipped), sorted(want));
}

TEST(Walk, Exclude) {
  TempTree t;
  const char* kFiles[] = {"e/a.txt", "e/keep", "e/x.txt.d/b", "e/sub/c", "e/sub/deep/d"};
  for (const char* f : kFiles) t.file(f, kTen);
  const std::string base = t.root().substr(t.root().rfind('/') + 1);
  const std::string from_base = "{\"exclude\":[\"" + base + "\"]}";

  struct Row {
    std::string options;
    std::vector<std::string> collected;  // below e/, in path order
    std::vector<std::string> excluded;   // below e/
  };
  const std::vector<std::string> kTop = {"a.txt", "keep", "sub", "x.txt.d"};
  const Row kRows[] = {
      {"{\"exclude\":[]}", {"a.txt", "keep", "sub/c", "sub/deep/d", "x.txt.d/b"}, {}},
      {"{\"exclude\":\"sub\"}", {"a.txt", "keep", "sub/c", "sub/deep/d", "x.txt.d/b"}, {}},
      {"{\"exclude\":[\"sub\"]}", {"a.txt", "keep", "x.txt.d/b"}, {"sub"}},  // not entered
      {"{\"exclude\":[\".txt\"]}", {"keep", "sub/c", "sub/deep/d"}, {"a.txt", "x.txt.d"}},
      {"{\"exclude\":[\"deep\"]}", {"a.txt", "keep", "sub/c", "x.txt.d/b"}, {"sub/deep"}},
      {"{\"exclude\":[\"/c\"]}", {"a.txt", "keep", "sub/deep/d", "x.txt.d/b"}, {"sub/c"}},
      {"{\"exclude\":[\"sub/deep/d\"]}", {"a.txt", "keep", "sub/c", "x.txt.d/b"}, {"sub/deep/d"}},
      {"{\"exclude\":[\"zzz\",7,\"sub\"]}", {"a.txt", "keep", "x.txt.d/b"}, {"sub"}},  // a hole
      {"{\"exclude\":[\"keep\"],\"exclude\":[\"sub\"]}",  // only the first member counts
       {"a.txt", "sub/c", "sub/deep/d", "x.txt.d/b"},
       {"keep"}},
      {"{\"exclude\":[\"\"]}", {}, kTop},  // the empty pattern is in every path
      {from_base, {}, kTop},               // a pattern in the root's own path
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.options);
    host::Results r = host::scan({t.path("e")}, row.options.c_str());
    std::vector<std::string> files;
    for (const auto& f : row.collected) files.push_back(t.path("e/" + f));
    std::vector<host::Group> groups;
    if (files.size() >= 2) groups.push_back({zandle_test::xxh64_hex(kTen), 10, files});
    EXPECT_EQ(r.groups, groups);
    EXPECT_EQ(r.scanned_files, static_cast<int64_t>(files.size()));
    std::vector<Skip> skipped;
    for (const auto& e : row.excluded) skipped.push_back({t.path("e/" + e), "exclude"});
    EXPECT_EQ(sorted(r.skipped), sorted(skipped));
  }
  // Patterns are not applied to roots.
  EXPECT_EQ(host::scan_doc({t.path("e/a.txt"), t.path("e/keep")}, "{\"exclude\":[\".txt\",\"\"]}"),
            host::doc({{kTen, {t.path("e/a.txt"), t.path("e/keep")}}}, 2));
}

TEST(Walk, FileLimitInDirectories) {
  TempTree t;
  for (int i = 0; i < 5; ++i) t.file("r/f" + std::to_string(i), kTen);
  host::Results r = host::scan({t.path("r")}, "{\"max_files\":3}");
  EXPECT_EQ(r.scanned_files, 3);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].files.size(), 3u);
  EXPECT_EQ(r.wasted_bytes, 20);

  // The walk stops inside r at its second file: the roots after it are not
  // examined and leave no skip entries.
  EXPECT_EQ(host::scan_doc({t.path("r"), t.path("missing"), t.path("r/f0")}, "{\"max_files\":1}"),
            host::doc({}, 1));
  // A root file that meets the limit is passed over and the walk goes on.
  EXPECT_EQ(host::scan_doc({t.path("r/f0"), t.path("r/f1"), t.path("missing")},
                          "{\"max_files\":1}"),
            host::doc({}, 1, {{t.path("missing"), "root_missing"}}));
}

// Entries met twice, under one spelling or two, are collected once; hard
// links stay two files.
TEST(Walk, NothingCollectedTwice) {
  TempTree t;
  t.file("R/a", kTen);
  t.file("R/b", kTen);
  t.file("R/sub/c", kTen);
  t.file("O/o", kTen);
  t.file("R2/h1", kTen);
  t.hardlink("R2/h1", "R2/h2");
  t.file("L/f", kTen);
  t.file("L/g", kTen);
  t.symlink("f", "L/l");
  t.file("L2/g", kTen);
  t.symlink("../O/o", "L2/l");
  t.symlink("../R/a", "L3/l");
  t.symlink("../R/b", "L3/m");
  t.symlink("../B/f", "A/l");
  t.file("B/f", kTen);
  t.file("B/g", kTen);
  t.symlink("../O/o", "A1/l");
  t.symlink("../O/o", "A2/l");
  t.file("A2/g", kTen);
  t.symlink("../R", "S/lr");
  t.file("LOOP/x", kTen);
  t.file("LOOP/y", kTen);
  t.symlink("..", "LOOP/d/up");
  t.symlink(".", "LOOP/d/self");

  struct Row {
    std::vector<std::string> roots;
    bool follow;
    std::vector<std::string> group;  // every collected file, in document order
  };
  const std::vector<std::string> kR = {"R/a", "R/b", "R/sub/c"};
  const Row kRows[] = {
      {{"R", "R"}, false, kR},
      {{"R", "R/"}, false, kR},
      {{"R/", "R"}, false, {"R//a", "R//b", "R//sub/c"}},
      {{"R", "R/sub"}, false, kR},
      {{"R/sub", "R"}, false, kR},
      {{"R/./sub", "R"}, false, {"R/./sub/c", "R/a", "R/b"}},
      {{"R/a", "R/a", "R/b"}, false, {"R/a", "R/b"}},
      {{"R/a", "R"}, false, kR},
      {{"R", "R/a"}, false, kR},
      {{"R/./a", "R"}, false, {"R/./a", "R/b", "R/sub/c"}},  // the first spelling wins
      {{"R", "R/./a"}, false, kR},
      {{"R2"}, false, {"R2/h1", "R2/h2"}},
      {{"R2/h1", "R2/h2"}, false, {"R2/h1", "R2/h2"}},
      {{"L"}, true, {"L/f", "L/g"}},       // the link beside its file goes
      {{"L2"}, true, {"L2/g", "L2/l"}},    // a link to a file outside every root stays
      {{"A", "B"}, true, {"B/f", "B/g"}},  // the link is met before its file
      {{"B", "A"}, true, {"B/f", "B/g"}},
      {{"A1", "A2"}, true, {"A1/l", "A2/g"}},  // of two links to one file the first stays
      {{"R/a", "L3"}, true, {"L3/m", "R/a"}},
      {{"L3", "R/a"}, true, {"L3/m", "R/a"}},
      {{"R", "S"}, true, kR},  // a link into a tree already walked
      {{"S"}, true, {"S/lr/a", "S/lr/b", "S/lr/sub/c"}},
      {{"S", "R"}, true, {"S/lr/a", "S/lr/b", "S/lr/sub/c"}},
      {{"LOOP"}, true, {"LOOP/x", "LOOP/y"}},  // links to an ancestor and to itself
  };
  for (const Row& row : kRows) {
    std::vector<std::string> roots, files;
    for (const auto& r : row.roots) roots.push_back(t.path(r));
    for (const auto& f : row.group) files.push_back(t.path(f));
    SCOPED_TRACE(host::dirs(row.roots) + (row.follow ? " following" : ""));
    EXPECT_EQ(host::scan_doc(roots, row.follow ? kFollow : nullptr),
              host::doc({{kTen, files}}, files.size()));
  }
}

TEST(Walk, NamesThatAreNotUtf8) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Row {
    const char* name;
    std::string written;
  };
  const Row kRows[] = {
      {"\xFF", kBad},
      {"a\xC0\xAF" "b", "a" + kBad + kBad + "b"},  // overlong
      {"\x80x", kBad + "x"},                         // a continuation byte first
      {"x\xE2\x82", "x" + kBad + kBad},              // cut short by the end
      {"\xE2\x82x", kBad + kBad + "x"},              // cut short by an ASCII byte
      {"\xED\xA0\x80", kBad + kBad + kBad},          // a surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kBad + kBad + kBad + kBad},
      {"\xE0\x80\x80", kBad + kBad + kBad},
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + kBad + "\xC3\xA9"},  // good sequences stay
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.written);
    TempTree t;
    t.file("r/ok", kTen);
    t.file(std::string("r/") + row.name, kTen);
    t.file(std::string("r/dir") + row.name + "/x", kTen);  // a directory is not entered
    host::Results r = host::scan({t.path("r")});
    EXPECT_TRUE(r.groups.empty());
    EXPECT_EQ(r.scanned_files, 1);
    EXPECT_EQ(sorted(r.skipped), sorted({{t.path("r/" + row.written), "name_not_utf8"},
                                         {t.path("r/dir" + row.written), "name_not_utf8"}}));
  }
  // Well-formed names beyond ASCII are collected like any other.
  TempTree t;
  t.file("r/\xC3\xA9t\xC3\xA9", kTen);
  t.file("r/\xF0\x9F\x98\x80", kTen);
  EXPECT_EQ(host::scan_doc({t.path("r")}),
            host::doc({{kTen, {t.path("r/\xC3\xA9t\xC3\xA9"), t.path("r/\xF0\x9F\x98\x80")}}}, 2));
}

}  // namespace

namespace {

// The walk's filters: each row names the ten-byte files it collects (one
// group) and the entries it passes over, below f/.
TEST(Walk, Filters) {
  TempTree t;
  const std::vector<std::string> kAll = {"a.txt",          "b.txt",    "c.log", "sub/d.txt",
                                         "sub/deep/e.txt", "sub/e.log"};
  for (const auto& f : kAll) t.file("f/" + f, kTen);
  t.file("f/big.txt", "0123456789abcdefghij");

  struct Row {
    std::string options;
    std::vector<std::string> collected;  // of the ten-byte files
    std::vector<Skip> skipped;
    bool big = true;  // f/big.txt collected too
  };
  auto all_skipped = [&](const char* why) {
    std::vector<Skip> v;
    for (const auto& f : kAll) v.push_back({f, why});
    return v;
  };
  std::vector<Skip> nine = all_skipped("above_max_size");
  nine.push_back({"big.txt", "above_max_size"});
  const Row kRows[] = {
      {"{}", kAll, {}},
      {"{\"max_size\":20}", kAll, {}},
      {"{\"max_size\":19}", kAll, {{"big.txt", "above_max_size"}}, false},
      {"{\"max_size\":10}", kAll, {{"big.txt", "above_max_size"}}, false},
      {"{\"max_size\":9}", {}, nine, false},
      // not included comes first, then below the minimum, then above the maximum
      {"{\"max_size\":0,\"min_size\":11,\"include\":[\"e*\",\"big*\"]}",
       {},
       {{"sub/deep/e.txt", "below_min_size"}, {"sub/e.log", "below_min_size"},
        {"a.txt", "not_included"}, {"b.txt", "not_included"}, {"c.log", "not_included"},
        {"sub/d.txt", "not_included"}, {"big.txt", "above_max_size"}},
       false},
      {"{\"include\":[]}", kAll, {}},  // no globs: no filter
      {"{\"include\":[\"*\"]}", kAll, {}},
      {"{\"include\":[\"*.txt\"]}",
       {"a.txt", "b.txt", "sub/d.txt", "sub/deep/e.txt"},
       {{"c.log", "not_included"}, {"sub/e.log", "not_included"}}},
      {"{\"include\":[\"*.log\",\"a.*\"]}",
       {"a.txt", "c.log", "sub/e.log"},
       {{"b.txt", "not_included"}, {"sub/d.txt", "not_included"},
        {"sub/deep/e.txt", "not_included"}, {"big.txt", "not_included"}},
       false},
      {"{\"include\":[\"[ab].txt\",\"?.log\"]}",
       {"a.txt", "b.txt", "c.log", "sub/e.log"},
       {{"sub/d.txt", "not_included"}, {"sub/deep/e.txt", "not_included"},
        {"big.txt", "not_included"}},
       false},
      // "**/" stands for any number of directories, none included
      {"{\"include\":[\"**/*.log\"]}",
       {"c.log", "sub/e.log"},
       {{"a.txt", "not_included"}, {"b.txt", "not_included"}, {"sub/d.txt", "not_included"},
        {"sub/deep/e.txt", "not_included"}, {"big.txt", "not_included"}},
       false},
      {"{\"include\":[\"sub/**/*.txt\"]}",
       {"sub/d.txt", "sub/deep/e.txt"},
       {{"a.txt", "not_included"}, {"b.txt", "not_included"}, {"c.log", "not_included"},
        {"sub/e.log", "not_included"}, {"big.txt", "not_included"}},
       false},
      {"{\"include\":[\"**/deep/*\"]}",
       {"sub/deep/e.txt"},
       {{"a.txt", "not_included"}, {"b.txt", "not_included"}, {"c.log", "not_included"},
        {"sub/d.txt", "not_included"}, {"sub/e.log", "not_included"},
        {"big.txt", "not_included"}},
       false},
      // a glob with a slash is matched below the root, its "*" within one name
      {"{\"include\":[\"sub/*.txt\",\"*/*.log\"]}",
       {"sub/d.txt", "sub/e.log"},
       {{"a.txt", "not_included"}, {"b.txt", "not_included"}, {"c.log", "not_included"},
        {"sub/deep/e.txt", "not_included"}, {"big.txt", "not_included"}},
       false},
      // exclude is judged first, and an excluded directory is not entered
      {"{\"include\":[\"*.txt\"],\"exclude\":[\"sub\"]}",
       {"a.txt", "b.txt"},
       {{"c.log", "not_included"}, {"sub", "exclude"}}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.options);
    host::Results r = host::scan({t.path("f")}, row.options.c_str());
    std::vector<std::string> files;
    for (const auto& f : row.collected) files.push_back(t.path("f/" + f));
    std::sort(files.begin(), files.end());
    std::vector<host::Group> groups;
    if (files.size() >= 2) groups.push_back({zandle_test::xxh64_hex(kTen), 10, files});
    EXPECT_EQ(r.groups, groups);
    EXPECT_EQ(r.scanned_files, static_cast<int64_t>(files.size() + (row.big ? 1 : 0)));
    std::vector<Skip> skipped;
    for (const auto& s : row.skipped) skipped.push_back({t.path("f/" + s.path), s.reason});
    EXPECT_EQ(sorted(r.skipped), sorted(skipped));
  }
}

// Root files go through the same filters as the files found in directories;
// a root file's name stands for its path below the root.
TEST(Walk, FiltersOnRootFiles) {
  TempTree t;
  t.file("a.txt", kTen);
  t.file("b.log", kTen);
  t.file("c.txt", "01234567890");
  const std::string a = t.path("a.txt"), b = t.path("b.log"), c = t.path("c.txt");
  struct Row {
    const char* options;
    std::string want;
  };
  const Row kRows[] = {
      {"{\"include\":[\"*.txt\"]}", host::doc({}, 2, {{b, "not_included"}})},
      {"{\"include\":[\"**/*.log\",\"a*\"]}",
       host::doc({{kTen, {a, b}}}, 2, {{c, "not_included"}})},
      {"{\"max_size\":10}", host::doc({{kTen, {a, b}}}, 2, {{c, "above_max_size"}})},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.options);
    EXPECT_EQ(host::scan_doc({a, b, c}, row.options), row.want);
  }
}

// A directory on another device than its root: here one reached through a
// followed link, since mounting one needs privileges a test may not have.
TEST(Walk, OneFileSystem) {
  TempTree t;
  struct stat tree_st, shm_st;
  if (stat("/dev/shm", &shm_st) != 0 || stat(t.root().c_str(), &tree_st) != 0 ||
      shm_st.st_dev == tree_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char tmpl[] = "/dev/shm/zandle-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string other = tmpl, x = other + "/x";
  FILE* f = std::fopen(x.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(kTen, f);
  std::fclose(f);
  t.file("r/a", kTen);
  t.symlink(other, "r/away");
  const std::string a = t.path("r/a"), away = t.path("r/away");
  struct Row {
    std::vector<std::string> roots;
    const char* options;
    std::string want;
  };
  const Row kRows[] = {
      {{t.path("r")}, "{\"follow_symlinks\":true}", host::doc({{kTen, {a, away + "/x"}}}, 2)},
      {{t.path("r")},
       "{\"follow_symlinks\":true,\"one_file_system\":false}",
       host::doc({{kTen, {a, away + "/x"}}}, 2)},
      {{t.path("r")},
       "{\"follow_symlinks\":true,\"one_file_system\":true}",
       host::doc({}, 1, {{away, "other_file_system"}})},
      // each root is judged by its own device
      {{t.path("r"), other},
       "{\"follow_symlinks\":true,\"one_file_system\":true}",
       host::doc({{kTen, {other + "/x", a}}}, 2, {{away, "other_file_system"}})},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.options) + " " + host::dirs(row.roots));
    EXPECT_EQ(host::scan_doc(row.roots, row.options), row.want);
  }
  unlink(x.c_str());
  rmdir(other.c_str());
}

// A path longer than the system takes (PATH_MAX bytes with its NUL) could not
// be opened or deleted by a host: it is passed over, not collected.
TEST(Walk, PathsBeyondTheSystemLimit) {
  TempTree t;
  // 200-byte directory names down to just below the limit, each made
  // relative to the last
  const std::string name(200, 'n');
  t.dir("r");
  int fd = open(t.path("r").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string full = t.path("r");
  int depth = 0;
  while (full.size() + 1 + name.size() + 1 + 20 < PATH_MAX) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    full += "/" + name;
    ++depth;
  }
  // names that bring the path to PATH_MAX - 1 bytes (it fits) and PATH_MAX
  const size_t fits = PATH_MAX - 2 - full.size();
  const std::string a(fits, 'a'), b(fits + 1, 'b'), c(fits, 'c');
  for (const std::string* n : {&a, &b, &c}) {
    int w = openat(fd, n->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, kTen, 10), 10);
    close(w);
  }
  close(fd);
  EXPECT_EQ(host::scan_doc({t.path("r")}),
            host::doc({{kTen, {full + "/" + a, full + "/" + c}}}, 2,
                      {{full + "/" + b, "lstat_failed"}}));
  // Bring every level up to the top, so that the tree's removal meets only
  // short paths.
  std::string from = t.path("r");
  for (int k = 0; k < depth; ++k) {
    const std::string to = t.path("level" + std::to_string(k));
    ASSERT_EQ(rename((from + "/" + name).c_str(), to.c_str()), 0);
    from = to;
  }
}

// Under "non_utf8_names":"escape" such names are walked and collected, and
// every path is written escaped: a byte outside a well-formed sequence as
// \xHH, a backslash doubled.
TEST(Walk, NamesThatAreNotUtf8Escaped) {
  constexpr const char* kEscape = "{\"non_utf8_names\":\"escape\"}";
  struct Row {
    std::string name;
    std::string written;
  };
  const Row kRows[] = {
      {"\xFF", "\\xFF"},
      {"a\xC0\xAF" "b", "a\\xC0\\xAFb"},  // overlong
      {"\x80x", "\\x80x"},                 // a continuation byte first
      {"x\xE2\x82", "x\\xE2\\x82"},        // cut short by the end
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9\\xFF\xC3\xA9"},  // good sequences stay
      {"back\\slash", "back\\\\slash"},    // well-formed, but its backslash is doubled
      {"lit\\xFF", "lit\\\\xFF"},          // not to be taken for the byte 0xFF
      {"plain", "plain"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.written);
    TempTree t;
    t.file("r/ok", kTen);
    t.file("r/" + row.name, kTen);
    t.file("r/dir" + row.name + "/x", kTen);  // a directory is entered
    t.fifo("r/fifo" + row.name);
    struct Path {
      std::string raw, written;
    };
    std::vector<Path> files = {{"r/ok", "r/ok"},
                               {"r/" + row.name, "r/" + row.written},
                               {"r/dir" + row.name + "/x", "r/dir" + row.written + "/x"}};
    std::sort(files.begin(), files.end(),
              [](const Path& a, const Path& b) { return a.raw < b.raw; });
    std::vector<std::string> want;
    for (const auto& f : files) want.push_back(t.path(f.written));
    EXPECT_EQ(host::scan_doc({t.path("r")}, kEscape),
              host::doc({{kTen, want}}, 3, {{t.path("r/fifo" + row.written), "not_regular"}}));
  }
  // Without the option a backslash is written as it is.
  TempTree t;
  t.file("r/a\\b", kTen);
  t.file("r/c", kTen);
  EXPECT_EQ(host::scan_doc({t.path("r")}, "{\"non_utf8_names\":\"skip\"}"),
            host::doc({{kTen, {t.path("r/a\\b"), t.path("r/c")}}}, 2));
  EXPECT_EQ(host::scan_doc({t.path("r")}, kEscape),
            host::doc({{kTen, {t.path("r/a\\\\b"), t.path("r/c")}}}, 2));
}

}  // namespace

namespace host {
// Failures show the entries, not their bytes.
void PrintTo(const Skip& s, std::ostream* os) { *os << s.reason << " " << s.path; }
void PrintTo(const Group& g, std::ostream* os) {
  *os << g.size << ":";
  for (const auto& f : g.files) *os << " " << f;
}
}  // namespace host

namespace {

// A skipped entry, and whether the document marks its path as escaped.
struct MarkedSkip {
  std::string path;  // as written
  std::string reason;
  bool escaped = false;
};

// The exact document of one group of ten-byte files (paths as written, the
// indexes of the escaped ones) and these skipped entries.
std::string marked_doc(const std::vector<std::string>& files, const std::vector<int>& escaped,
                       const std::vector<MarkedSkip>& skipped) {
  std::string out = "{\"groups\":[";
  if (files.size() >= 2) {
    out += "{\"hash\":\"" + zandle_test::xxh64_hex(kTen) + "\",\"size\":10,\"files\":[";
    for (size_t k = 0; k < files.size(); ++k) out += (k ? "," : "") + host::jstr(files[k]);
    out += "]";
    if (!escaped.empty()) {
      out += ",\"escaped\":[";
      for (size_t k = 0; k < escaped.size(); ++k) out += (k ? "," : "") + std::to_string(escaped[k]);
      out += "]";
    }
    out += "}";
  }
  const int64_t wasted = files.size() >= 2 ? 10 * static_cast<int64_t>(files.size() - 1) : 0;
  out += "],\"wasted_bytes\":" + std::to_string(wasted) +
         ",\"scanned_files\":" + std::to_string(files.size()) + ",\"skipped\":[";
  for (size_t i = 0; i < skipped.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"path\":") + host::jstr(skipped[i].path) +
           ",\"reason\":" + host::jstr(skipped[i].reason) + (skipped[i].escaped ? ",\"escaped\":true}" : "}");
  }
  return out + "]}";
}

// Under "non_utf8_names":"mark" a UTF-8 path is written as it is, backslashes
// and all; only a path that is not UTF-8 is written escaped, and marked.
TEST(Walk, NamesThatAreNotUtf8Marked) {
  constexpr const char* kMark = "{\"non_utf8_names\":\"mark\"}";
  TempTree t;
  // in byte order of their paths, as the group lists them
  t.file("r/a\\b", kTen);
  t.file("r/dir\xFF/x", kTen);  // a directory is entered; its files' paths are escaped
  t.file("r/ok", kTen);
  t.file("r/\xC3\xA9", kTen);
  t.file("r/\xFF\\", kTen);
  t.fifo("r/fifo\xFF");
  t.fifo("r/fifo\\");
  const std::string r = t.path("r");
  // the skipped fifos, in the order the system lists them
  std::vector<MarkedSkip> fifos;
  for (const auto& name : listing(r)) {
    if (name == "fifo\xFF") fifos.push_back({r + "/fifo\\xFF", "not_regular", true});
    if (name == "fifo\\") fifos.push_back({r + "/fifo\\", "not_regular", false});
  }
  ASSERT_EQ(fifos.size(), 2u);
  EXPECT_EQ(host::scan_doc({r}, kMark),
            marked_doc({r + "/a\\b", r + "/dir\\xFF/x", r + "/ok", r + "/\xC3\xA9",
                        r + "/\\xFF\\\\"},
                       {1, 4}, fifos));
  // With the facts too, "escaped" comes first, right after "files".
  const std::string both = host::scan_doc({r}, "{\"non_utf8_names\":\"mark\",\"file_facts\":true}");
  EXPECT_NE(both.find("\\\\\"],\"escaped\":[1,4],\"facts\":[{"), std::string::npos) << both;
  // A group with no escaped member has no "escaped".
  TempTree u;
  u.file("r/a", kTen);
  u.file("r/b\\", kTen);
  EXPECT_EQ(host::scan_doc({u.path("r")}, kMark),
            marked_doc({u.path("r/a"), u.path("r/b\\")}, {}, {}));
}

// "escaped_roots": the request's roots are escaped paths, decoded to the
// bytes they stand for.
TEST(Walk, EscapedRoots) {
  TempTree t;
  t.file("r\xFF/a", kTen);
  t.file("r\xFF/b", kTen);
  t.file("s\\t/a", kTen);
  t.file("s\\t/b", kTen);
  t.file("f\xFE", kTen);
  const std::string bad = t.path("r\\xFF"), slash = t.path("s\\\\t"), file = t.path("f\\xFE");
  auto opts = [](const char* names) {
    return std::string("{\"escaped_roots\":true,\"non_utf8_names\":\"") + names + "\"}";
  };
  struct Row {
    std::vector<std::string> roots;  // escaped, as the request writes them
    std::string options;
    std::string want;
  };
  const Row kRows[] = {
      {{bad}, opts("mark"), marked_doc({bad + "/a", bad + "/b"}, {0, 1}, {})},
      {{bad}, opts("escape"), host::doc({{kTen, {bad + "/a", bad + "/b"}}}, 2)},
      // a root that is not UTF-8 is a name like any other under "skip"
      {{bad, slash},
       opts("skip"),
       host::doc({{kTen, {t.path("s\\t/a"), t.path("s\\t/b")}}}, 2,
                 {{t.path("r\xEF\xBF\xBD"), "name_not_utf8"}})},
      {{slash}, opts("mark"), marked_doc({t.path("s\\t/a"), t.path("s\\t/b")}, {}, {})},
      {{slash}, opts("escape"), host::doc({{kTen, {slash + "/a", slash + "/b"}}}, 2)},
      {{file, bad + "/a"}, opts("mark"), marked_doc({file, bad + "/a"}, {0, 1}, {})},
      {{t.path("gone\\xFF")},
       opts("mark"),
       marked_doc({}, {}, {{t.path("gone\\xFF"), "root_missing", true}})},
      // a hex digit may be of either case; a byte of a well-formed sequence
      // may be escaped too
      {{t.path("r\\xff"), t.path("s\\x5Ct")},
       opts("mark"),
       marked_doc({bad + "/a", bad + "/b", t.path("s\\t/a"), t.path("s\\t/b")}, {0, 1}, {})},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(host::dirs(row.roots) + " " + row.options);
    EXPECT_EQ(host::scan_doc(row.roots, row.options.c_str()), row.want);
  }
  // Without the option a root's backslashes are its own.
  EXPECT_EQ(host::scan_doc({t.path("s\\t")}, "{\"non_utf8_names\":\"mark\"}"),
            marked_doc({t.path("s\\t/a"), t.path("s\\t/b")}, {}, {}));
}

// "exclude_glob": globs matched as "include" matches them; a matching
// entry is skipped as "exclude", a matching directory not entered.
TEST(Walk, ExcludeGlob) {
  TempTree t;
  const std::vector<std::string> kAll = {"a.txt", "b.log", ".git/c", "sub/d.txt",
                                         "sub/.git/e", "sub/deep/f.txt"};
  for (const auto& f : kAll) t.file("g/" + f, kTen);
  struct Row {
    std::string globs;                   // the array's elements
    std::vector<std::string> collected;  // below g/
    std::vector<std::string> excluded;   // below g/
  };
  const Row kRows[] = {
      {"", kAll, {}},
      {"\"*.log\"", {"a.txt", ".git/c", "sub/d.txt", "sub/.git/e", "sub/deep/f.txt"}, {"b.log"}},
      {"\".git\"", {"a.txt", "b.log", "sub/d.txt", "sub/deep/f.txt"}, {".git", "sub/.git"}},
      {"\"**/.git\"", {"a.txt", "b.log", "sub/d.txt", "sub/deep/f.txt"}, {".git", "sub/.git"}},
      {"\"sub/.git\"", {"a.txt", "b.log", ".git/c", "sub/d.txt", "sub/deep/f.txt"}, {"sub/.git"}},
      {"\"*.txt\",\"deep\"", {"b.log", ".git/c", "sub/.git/e"}, {"a.txt", "sub/d.txt", "sub/deep"}},
      {"\"**/*.txt\"", {"b.log", ".git/c", "sub/.git/e"}, {"a.txt", "sub/d.txt", "sub/deep/f.txt"}},
      {"\"sub/*\"", {"a.txt", "b.log", ".git/c"}, {"sub/d.txt", "sub/.git", "sub/deep"}},
      {"\"sub\"", {"a.txt", "b.log", ".git/c"}, {"sub"}},
      {"\"*\"", {}, {"a.txt", "b.log", ".git", "sub"}},
      // the root's own name is not below the root
      {"\"g\",\"g/*\"", kAll, {}},
  };
  for (const Row& row : kRows) {
    const std::string options = "{\"exclude_glob\":[" + row.globs + "]}";
    SCOPED_TRACE(options);
    host::Results r = host::scan({t.path("g")}, options.c_str());
    std::vector<std::string> files;
    for (const auto& f : row.collected) files.push_back(t.path("g/" + f));
    std::sort(files.begin(), files.end());
    std::vector<host::Group> groups;
    if (files.size() >= 2) groups.push_back({zandle_test::xxh64_hex(kTen), 10, files});
    EXPECT_EQ(r.groups, groups);
    EXPECT_EQ(r.scanned_files, static_cast<int64_t>(files.size()));
    std::vector<Skip> skipped;
    for (const auto& e : row.excluded) skipped.push_back({t.path("g/" + e), "exclude"});
    EXPECT_EQ(sorted(r.skipped), sorted(skipped));
  }
  // A root file is judged by its name; a root directory is always walked.
  EXPECT_EQ(host::scan_doc({t.path("g/a.txt"), t.path("g/b.log"), t.path("g/.git")},
                           "{\"exclude_glob\":[\"*.log\",\".git\"]}"),
            host::doc({{kTen, {t.path("g/.git/c"), t.path("g/a.txt")}}}, 2,
                      {{t.path("g/b.log"), "exclude"}}));
}

// "skip_hidden": entries below a root whose names start with a dot.
TEST(Walk, SkipHidden) {
  TempTree t;
  t.file("h/a", kTen);
  t.file("h/.b", kTen);
  t.file("h/.d/c", kTen);
  t.file("h/sub/.e", kTen);
  t.file("h/sub/f", kTen);
  t.file("h/..g", kTen);
  t.file(".root/x", kTen);
  t.file(".root/y", kTen);
  const std::string on = "{\"skip_hidden\":true}";
  struct Row {
    std::vector<std::string> roots;
    const char* options;
    std::vector<std::string> collected;
    std::vector<std::string> hidden;
  };
  const Row kRows[] = {
      {{"h"}, "{\"skip_hidden\":false}", {"h/..g", "h/.b", "h/.d/c", "h/a", "h/sub/.e", "h/sub/f"}, {}},
      {{"h"}, on.c_str(), {"h/a", "h/sub/f"}, {"h/..g", "h/.b", "h/.d", "h/sub/.e"}},
      // a root is never judged hidden, file or directory
      {{".root", "h/.b"}, on.c_str(), {".root/x", ".root/y", "h/.b"}, {}},
      {{"h/.d", "h/a"}, on.c_str(), {"h/.d/c", "h/a"}, {}},
  };
  for (const Row& row : kRows) {
    std::vector<std::string> roots, files;
    for (const auto& r : row.roots) roots.push_back(t.path(r));
    for (const auto& f : row.collected) files.push_back(t.path(f));
    std::sort(files.begin(), files.end());
    SCOPED_TRACE(host::dirs(row.roots) + " " + row.options);
    host::Results r = host::scan(roots, row.options);
    std::vector<host::Group> groups;
    if (files.size() >= 2) groups.push_back({zandle_test::xxh64_hex(kTen), 10, files});
    EXPECT_EQ(r.groups, groups);
    std::vector<Skip> skipped;
    for (const auto& h : row.hidden) skipped.push_back({t.path(h), "hidden"});
    EXPECT_EQ(sorted(r.skipped), sorted(skipped));
  }
}

// "max_depth": a root's entries are at depth 1; a directory whose entries
// would lie deeper is skipped as "max_depth", unless it is also reached
// nearer the top.
TEST(Walk, MaxDepth) {
  TempTree t;
  t.file("m/f1", kTen);
  t.file("m/a/f2", kTen);
  t.file("m/a/b/f3", kTen);
  t.file("m/a/b/c/f4", kTen);
  t.file("m/a/b2/f3b", kTen);
  t.symlink("a/b", "m/lb");  // with following: a/b one level nearer the top
  constexpr const char* kCut = "max_depth";
  struct Row {
    std::vector<std::string> roots;
    std::string options;
    std::vector<std::string> collected;
    std::vector<Skip> skipped;
  };
  const std::vector<std::string> kAll = {"m/f1", "m/a/f2", "m/a/b/f3", "m/a/b/c/f4", "m/a/b2/f3b"};
  const Skip kLink = {"m/lb", "symlink"};
  // which of the two ways to a/b the walk meets first
  const std::vector<std::string> top = listing(t.path("m"));
  const bool a_first = std::find(top.begin(), top.end(), "a") < std::find(top.begin(), top.end(), "lb");
  const Row kRows[] = {
      {{"m"}, "{\"max_depth\":1}", {"m/f1"}, {{"m/a", kCut}, kLink}},
      {{"m"}, "{\"max_depth\":2}", {"m/f1", "m/a/f2"}, {{"m/a/b", kCut}, {"m/a/b2", kCut}, kLink}},
      {{"m"}, "{\"max_depth\":3}", {"m/f1", "m/a/f2", "m/a/b/f3", "m/a/b2/f3b"},
       {{"m/a/b/c", kCut}, kLink}},
      {{"m"}, "{\"max_depth\":4}", kAll, {kLink}},
      {{"m"}, "{\"max_depth\":9223372036854775807}", kAll, {kLink}},
      // a root file is at no depth at all
      {{"m/a/b/c/f4", "m/f1"}, "{\"max_depth\":1}", {"m/a/b/c/f4", "m/f1"}, {}},
      // a directory walked at depth 2 below m, cut below it, is walked again
      // as a root of its own for the levels that were cut, and what is
      // walked then is no longer listed as cut
      {{"m", "m/a"}, "{\"max_depth\":2}", {"m/f1", "m/a/f2", "m/a/b/f3", "m/a/b2/f3b"},
       {{"m/a/b/c", kCut}, kLink}},
      {{"m/a", "m"}, "{\"max_depth\":2}", {"m/a/f2", "m/a/b/f3", "m/a/b2/f3b", "m/f1"},
       {{"m/a/b/c", kCut}, kLink}},
      {{"m", "m/a/b"}, "{\"max_depth\":1}", {"m/f1", "m/a/b/f3"},
       {{"m/a", kCut}, {"m/a/b/c", kCut}, kLink}},
      {{"m", "m/a/b", "m/a"}, "{\"max_depth\":1}", {"m/f1", "m/a/b/f3", "m/a/f2"},
       {{"m/a/b/c", kCut}, {"m/a/b2", kCut}, kLink}},
      // followed, the link reaches a/b one level nearer the top: its files
      // are named by the link, whichever way is met first
      {{"m"}, "{\"max_depth\":2,\"follow_symlinks\":true}", {"m/f1", "m/a/f2", "m/lb/f3"},
       {{"m/a/b2", kCut}, {"m/lb/c", kCut}}},
      // one level more: a/b is walked whole through either way, a/b/c
      // through the link only
      {{"m"}, "{\"max_depth\":3,\"follow_symlinks\":true}",
       a_first ? std::vector<std::string>{"m/f1", "m/a/f2", "m/a/b/f3", "m/a/b2/f3b", "m/lb/c/f4"}
               : std::vector<std::string>{"m/f1", "m/a/f2", "m/lb/f3", "m/a/b2/f3b", "m/lb/c/f4"},
       {}},
  };
  for (const Row& row : kRows) {
    std::vector<std::string> roots, files;
    for (const auto& r : row.roots) roots.push_back(t.path(r));
    for (const auto& f : row.collected) files.push_back(t.path(f));
    std::sort(files.begin(), files.end());
    SCOPED_TRACE(host::dirs(row.roots) + " " + row.options);
    host::Results r = host::scan(roots, row.options.c_str());
    std::vector<host::Group> groups;
    if (files.size() >= 2) groups.push_back({zandle_test::xxh64_hex(kTen), 10, files});
    EXPECT_EQ(r.groups, groups);
    EXPECT_EQ(r.scanned_files, static_cast<int64_t>(files.size()));
    std::vector<Skip> skipped;
    for (const auto& c : row.skipped) skipped.push_back({t.path(c.path), c.reason});
    EXPECT_EQ(sorted(r.skipped), sorted(skipped));
  }
}

}  // namespace
