// The plan's choices on real trees: the words of the enums, which copy
// stays under each rule and its ties, prefer against protect, and what the
// plan knows cannot be done before anything is tried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "actions.h"
#include "test_util.h"

namespace {

using namespace zandle_actions;
using zandle_test::TempTree;

void set_mtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A session over one group of the given members (below the tree), in the
// given order, as a scan of `roots` might list them.
Session one_group(const TempTree& t, const std::vector<std::string>& members,
                  const std::vector<std::string>& roots) {
  Results r;
  Group g;
  g.hash = "0000000000000000";
  for (const auto& m : members) g.files.push_back(t.path(m));
  struct stat st;
  g.size = lstat(g.files.at(0).c_str(), &st) == 0 ? st.st_size : 0;
  r.groups.push_back(g);
  std::vector<std::string> abs;
  for (const auto& root : roots) abs.push_back(t.path(root));
  return Session(r, abs);
}

std::string kept(const Session& s, const Plan& p, const TempTree& t) {
  const auto& pg = p.groups.at(0);
  if (!pg.keep) return "(none: " + pg.why_alone + ")";
  return s.results().groups[0].files[*pg.keep].substr(t.root().size() + 1);
}

TEST(Names, EachIsTheInverseOfTheOther) {
  const std::vector<std::pair<Keep, std::string>> keeps = {
      {Keep::kFirst, "first"}, {Keep::kNewest, "newest"}, {Keep::kOldest, "oldest"},
      {Keep::kShortest, "shortest"}, {Keep::kOriginal, "original"}};
  for (const auto& [k, name] : keeps) {
    EXPECT_EQ(keep_name(k), name);
    EXPECT_EQ(keep_from_name(name), k);
  }
  const std::vector<std::pair<Action, std::string>> actions = {
      {Action::kRemove, "remove"}, {Action::kHardLink, "hard"}, {Action::kSymlink, "symbolic"},
      {Action::kReflink, "reflink"}};
  for (const auto& [a, name] : actions) {
    EXPECT_EQ(action_name(a), name);
    EXPECT_EQ(action_from_name(name), a);
  }
  const std::vector<std::pair<Step, std::string>> steps = {
      {Step::kKeep, "keep"}, {Step::kAct, "act"}, {Step::kSameFile, "same"},
      {Step::kProtected, "protect"}, {Step::kSkip, "skip"}};
  for (const auto& [st, name] : steps) {
    EXPECT_EQ(step_name(st), name);
    EXPECT_EQ(step_from_name(name), st);
  }
  for (const char* unknown : {"", "First", "same_file", "protected", "delete", "link"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(keep_from_name(unknown));
    EXPECT_FALSE(action_from_name(unknown));
    EXPECT_FALSE(step_from_name(unknown));
  }
  EXPECT_EQ(keep_names_listed(), "first, newest, oldest, shortest or original");
}

TEST(Plan, WhatLooksLikeACopy) {
  struct Row {
    const char* path;
    bool copy;
  };
  const Row rows[] = {
      {"Downloads/debian-netinst (1).iso", true},
      {"Downloads/debian-netinst (12)", true},
      {"Downloads/debian-netinst.iso", false},
      {"Downloads/report (final).pdf", false},  // words in parentheses, not a number
      {"photo copy.jpg", true},
      {"photo - Copy.jpg", true},
      {"photo copy 2.jpg", true},
      {"Copy of photo.jpg", true},
      {"photo-copy.jpg", true},
      {"photo_copy.jpg", true},
      {"copyright.txt", false},
      {"a copyright notice.txt", false},  // " copy" only as the end of a word
      {"notes.sync-conflict-20240101-120000-ABCDEFG.txt", true},
      {"notes-sync-conflict/note-004.txt", true},
      {"notes.txt~", true},
      {"notes~.txt", true},
      {"notes.bak", true},
      {"notes.txt.BAK", true},
      {"notes.bak2", true},
      {"notes.bakery", false},
      {"backup/old-laptop/Videos/holiday.mp4", true},
      {"Backups/holiday.mp4", true},
      {"projects/site-old/src/module_8.py", true},
      {"projects/old_site/src/module_8.py", true},
      {"projects/site/src/module_8.py", false},
      {"projects/gold/src/module_8.py", false},   // "old" only as a word
      {"videos/old.mp4", false},                  // the file's own name is not a directory
      {"videos/holiday.mp4", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(looks_like_a_copy(row.path), row.copy);
  }
}

TEST(Plan, OriginalKeepsTheOriginals) {
  struct Row {
    const char* name;
    std::vector<std::string> members;  // in the order the group lists them
    std::vector<time_t> mtimes;        // per member
    const char* kept;
  };
  const Row rows[] = {
      // Each pair of an ordinary tree, the copy older and first in every
      // order, so that neither age nor order decides.
      {"a numbered download", {"Downloads/debian-netinst (1).iso", "Downloads/debian-netinst.iso"},
       {1000, 2000}, "Downloads/debian-netinst.iso"},
      {"a backup of an old laptop", {"backup/old-laptop/Videos/holiday.mp4", "videos/holiday.mp4"},
       {1000, 2000}, "videos/holiday.mp4"},
      {"an old project", {"projects/site-old/src/module_8.py", "projects/site/src/module_8.py"},
       {1000, 2000}, "projects/site/src/module_8.py"},
      {"a sync conflict", {"notes-sync-conflict/note-004.txt", "notes/note-004.txt"},
       {1000, 2000}, "notes/note-004.txt"},
      // Then the oldest, then the shortest path, then the first order.
      {"no marks: the oldest", {"a/long-name", "b/x"}, {2000, 1000}, "b/x"},
      {"the same age: the shortest", {"a/long-name", "b/x"}, {1000, 1000}, "b/x"},
      {"the same length: the first", {"b/y", "a/x"}, {1000, 1000}, "a/x"},
      {"every one a copy: the oldest", {"x (1).iso", "x (2).iso"}, {2000, 1000}, "x (2).iso"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempTree t;
    for (size_t i = 0; i < row.members.size(); ++i) {
      t.file(row.members[i], "the same bytes");
      set_mtime(t.path(row.members[i]), row.mtimes[i]);
    }
    Session s = one_group(t, row.members, {"."});
    Policy p;
    p.keep = Keep::kOriginal;
    EXPECT_EQ(kept(s, s.plan(p, Action::kRemove), t), row.kept);
  }
  // A scan inside a backup tree still tells the copy from the original:
  // what all members share is not judged.
  TempTree t;
  t.file("backup/old/x (1).txt", "same");
  t.file("backup/old/x.txt", "same");
  set_mtime(t.path("backup/old/x.txt"), 2000);
  set_mtime(t.path("backup/old/x (1).txt"), 1000);
  Session s = one_group(t, {"backup/old/x (1).txt", "backup/old/x.txt"}, {"backup"});
  Policy p;
  p.keep = Keep::kOriginal;
  EXPECT_EQ(kept(s, s.plan(p, Action::kRemove), t), "backup/old/x.txt");
}

TEST(Plan, TiesGoToTheFirstPathInByteOrder) {
  TempTree t;
  t.file("sp/s1", "same");
  t.file("sp/s2", "same");
  set_mtime(t.path("sp/s1"), 1000);
  set_mtime(t.path("sp/s2"), 1000);
  t.file("other/s0", "same");
  set_mtime(t.path("other/s0"), 1000);
  // The group's order is the comparison's, not one a person can predict.
  Session s = one_group(t, {"sp/s2", "sp/s1"}, {"sp"});
  for (Keep k : {Keep::kFirst, Keep::kNewest, Keep::kOldest, Keep::kShortest, Keep::kOriginal}) {
    SCOPED_TRACE(keep_name(k));
    Policy p;
    p.keep = k;
    EXPECT_EQ(kept(s, s.plan(p, Action::kRemove), t), "sp/s1");
  }
  // Across roots the roots' order comes first.
  Session two = one_group(t, {"sp/s2", "other/s0", "sp/s1"}, {"sp", "other"});
  EXPECT_EQ(kept(two, two.plan(Policy{}, Action::kRemove), t), "sp/s1");
  Session back = one_group(t, {"sp/s2", "other/s0", "sp/s1"}, {"other", "sp"});
  EXPECT_EQ(kept(back, back.plan(Policy{}, Action::kRemove), t), "other/s0");
}

TEST(Plan, PreferWinsOverProtect) {
  TempTree t;
  for (const char* f : {"r1/a/f", "r1/z/f", "r1/longer-name-f", "r2/f"}) t.file(f, "equal");
  Session s = one_group(t, {"r1/a/f", "r1/z/f", "r1/longer-name-f", "r2/f"}, {"r1", "r2"});
  Policy p;
  p.protect = {t.path("r1")};
  p.prefer = {t.path("r2")};
  Plan plan = s.plan(p, Action::kRemove);
  EXPECT_EQ(kept(s, plan, t), "r2/f");
  const auto& m = plan.groups[0].members;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(m[i].step, Step::kProtected) << i;
  EXPECT_EQ(plan.acts, 0);
  // Without a preferred copy the protected ones are where the keeper is
  // chosen, and the rest goes.
  Policy only_protect;
  only_protect.protect = {t.path("r1")};
  Plan p2 = s.plan(only_protect, Action::kRemove);
  EXPECT_EQ(kept(s, p2, t), "r1/a/f");
  EXPECT_EQ(p2.groups[0].members[3].step, Step::kAct);
  // A protected file of its own, not a directory.
  Policy protect_file;
  protect_file.protect = {t.path("r2/f")};
  Plan p3 = s.plan(protect_file, Action::kRemove);
  EXPECT_EQ(kept(s, p3, t), "r2/f");
  EXPECT_EQ(p3.acts, 3);
}

TEST(Session, TheDocumentsFactsAreTheRecords) {
  TempTree t;
  t.file("a", "equal");
  t.file("b", "equal");
  t.symlink(t.path("a"), "l");
  Results r;
  Group g;
  g.size = 5;
  g.files = {t.path("a"), t.path("b"), t.path("l")};
  for (const auto& f : g.files) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    FileFacts ff;
    ff.dev = st.st_dev;
    ff.ino = st.st_ino;
    ff.nlink = st.st_nlink;
    ff.size = st.st_size;
    ff.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    ff.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    ff.mode = st.st_mode;
    g.facts.push_back(ff);
  }
  g.facts[1].mtime_ns -= 1;  // as the library saw b: before a later change
  r.groups.push_back(g);
  // A scan that followed links: the path l is a link, whatever it led to.
  Session s(r, {t.root()}, true);
  EXPECT_TRUE(s.results().groups[0].facts.empty());  // held once, as the records
  EXPECT_EQ(s.identity(0, 1)->mtime_ns, g.facts[1].mtime_ns);
  EXPECT_FALSE(s.identity(0, 2));
  EXPECT_EQ(s.unusable(0, 2), "is a symbolic link");
  ActOptions no_bytes;
  no_bytes.recompare = false;
  Outcome o = s.apply(0, 0, 1, Action::kRemove, no_bytes);
  EXPECT_FALSE(o.done);
  EXPECT_EQ(o.reason, "changed since the scan");
  EXPECT_TRUE(t.exists("b"));
  // Without the links followed, the facts are taken as they are.
  Session plain(r, {t.root()});
  EXPECT_TRUE(plain.identity(0, 2));
}

TEST(Plan, AHardLinkAcrossDevicesIsLeftAloneUpFront) {
  TempTree t;
  struct stat here, shm;
  if (stat("/dev/shm", &shm) != 0 || stat(t.root().c_str(), &here) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary directory";
  }
  char dir[] = "/dev/shm/zandle-plan-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string other = std::string(dir) + "/f";
  t.file("f", "equal bytes");
  FILE* f = std::fopen(other.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("equal bytes", f);
  std::fclose(f);
  Results r;
  Group g;
  g.size = 11;
  g.files = {t.path("f"), other};
  r.groups.push_back(g);
  Session s(r, {t.root(), dir});
  Plan hard = s.plan(Policy{}, Action::kHardLink);
  EXPECT_EQ(hard.groups[0].members[1].step, Step::kSkip);
  EXPECT_EQ(hard.groups[0].members[1].why, "on another file system than the kept copy");
  EXPECT_EQ(hard.acts, 0);
  EXPECT_EQ(hard.frees, 0);
  Plan sym = s.plan(Policy{}, Action::kSymlink);
  EXPECT_EQ(sym.groups[0].members[1].step, Step::kAct);
  EXPECT_EQ(sym.frees, 11);
  unlink(other.c_str());
  rmdir(dir);
}

}  // namespace
