// The actions library on real trees: which copy stays, what the plan frees,
// and the verified actions with everything that must make them stand back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "actions.h"
#include "test_util.h"
#include "zandle_actions.h"

namespace {

using namespace zandle_actions;
using zandle_test::TempTree;

// Returns the file's bytes, or an empty string when it can't be opened, so a missing file and an
// empty one look the same to a caller. It follows symbolic links: after a kSymlink action, reading
// the duplicate's path gives the kept copy's bytes.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link answers with its own inode and not its target's; that is how a
// hard link is told from a symbolic one here. A path that can't be looked at gives 0, so two
// missing paths would compare equal.
ino_t inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A scan of the roots by the library, read into a session.
Session scan(const std::vector<std::string>& roots) {
  // The order of roots is passed on as given, because the plan's default choice of the kept copy
  // depends on it. The checks here are EXPECT and not ASSERT, since a gtest ASSERT can only be
  // used in a function returning void; after a failed parse the test goes on with an empty
  // Results.
  auto out = zandle_test::run_scan(zandle_test::json_array(roots));
  EXPECT_EQ(out.progress, 100) << out.error;
  auto r = parse_results(out.results);
  EXPECT_TRUE(r);
  return Session(r.value_or(Results{}), roots);
}

// The member of group 0 whose path ends so.
size_t member(const Session& s, const std::string& tail) {
  // at() throws when the scan found no group, which ends the test with a failure where operator[]
  // would be undefined behaviour.
  const auto& files = s.results().groups.at(0).files;
  for (size_t i = 0; i < files.size(); ++i) {
    // The length is compared first because files[i].size() - tail.size() is unsigned and would
    // wrap for a path shorter than the tail.
    if (files[i].size() >= tail.size() &&
        files[i].compare(files[i].size() - tail.size(), tail.size(), tail) == 0) {
      return i;
    }
  }
  // Marks the test as failed but doesn't stop it; the caller carries on with member 0. The first
  // match wins, so a tail must be long enough to fit just one member: "/a" and not "a".
  ADD_FAILURE() << "no member " << tail;
  return 0;
}

// Cuts root and the slash after it from the kept member's path, so that expectations can be
// written as "A/x". The path must start with root. A group with no kept member gives "(none)".
std::string kept_tail(const Session& s, const PlannedGroup& g, const std::string& root) {
  return g.keep ? s.results().groups[g.group].files[*g.keep].substr(root.size() + 1) : "(none)";
}

// Each row scans the same four equal files, A/x, A/y, B/x and C/x, with its own order of roots and
// its own policy, and names the copy that must stay.
TEST(Plan, WhichCopyStays) {
  struct Row {
    const char* name;
    std::vector<std::string> roots;  // below the tree
    Policy policy;
    const char* kept;  // below the tree
  };
  // The directories in these policies are names below the tree, since the tree's path isn't known
  // yet; the loop over the rows turns them into full paths before planning.
  Policy newest, prefer_b, protect_c, protect_all, prefer_then_newest, override1;
  newest.keep = Keep::kNewest;
  prefer_b.prefer = {"B"};
  protect_c.protect = {"C"};
  protect_all.protect = {"A", "B", "C"};
  prefer_then_newest.keep = Keep::kNewest;
  prefer_then_newest.prefer = {"Z", "A"};  // Z holds none: A decides
  // Group 0 is told to keep its member 2. Which path that is depends on the order in the scan's
  // results, so the row leaves kept empty and the test looks the path up after the scan.
  override1.keep_override[0] = 2;
  const Row rows[] = {
      {"first follows the roots' order", {"C", "B", "A"}, {}, "C/x"},
      {"first, other order", {"A", "C", "B"}, {}, "A/x"},
      {"newest", {"A", "B", "C"}, newest, "B/x"},
      {"prefer", {"A", "B", "C"}, prefer_b, "B/x"},
      {"prefer falls through, ties by keep", {"A", "B", "C"}, prefer_then_newest, "A/y"},
      {"the one protected member stays", {"A", "B", "C"}, protect_c, "C/x"},
      {"all protected: left alone", {"A", "B", "C"}, protect_all, "(none)"},
      {"a person's choice", {"A", "B", "C"}, override1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempTree t;
    t.file("A/x", "same");
    t.file("A/y", "same");
    t.file("B/x", "same");
    t.file("C/x", "same");
    // Sets the modification times apart: B/x gets a time in 2033 and is the newest, A/x one in
    // 2017 and is the oldest, while A/y and C/x keep the time at which they were just written. So
    // kNewest picks B/x among all four, and A/y when only A's two files are preferred. UTIME_OMIT
    // leaves the access time as it is.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    utimensat(AT_FDCWD, t.path("B/x").c_str(), times, 0);
    const struct timespec older[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
    utimensat(AT_FDCWD, t.path("A/x").c_str(), older, 0);
    std::vector<std::string> roots;
    for (const auto& r : row.roots) roots.push_back(t.path(r));
    Session s = scan(roots);
    // A copy, because the rows are const and the paths put in below hold for this row's tree only.
    Policy p = row.policy;
    for (auto& d : p.prefer) d = t.path(d);
    for (auto& d : p.protect) d = t.path(d);
    Plan plan = s.plan(p, Action::kRemove);
    ASSERT_EQ(plan.groups.size(), 1u);
    // An empty kept stands for "member 2 of the results", the one named by the override.
    std::string want = *row.kept ? row.kept : s.results().groups[0].files[2].substr(t.root().size() + 1);
    EXPECT_EQ(kept_tail(s, plan.groups[0], t.root()), want);
    if (plan.groups[0].keep) {
      size_t protected_members = 0;
      // Of four members one stays, so at most three are acted on, and each member whose step is
      // kProtected takes one more off. The comparison adds 0 or 1 to the count.
      for (const auto& m : plan.groups[0].members) protected_members += m.step == Step::kProtected;
      EXPECT_EQ(plan.groups[0].acts, 3 - static_cast<int64_t>(protected_members));
    } else {
      EXPECT_EQ(plan.groups[0].why_alone, "all members protected");
      EXPECT_EQ(plan.acts, 0);
    }
  }
}

// Space is counted by inode and not by path: names of one file waste nothing, and its bytes come
// free only when its last link goes.
TEST(Plan, HardLinksAreOneFile) {
  TempTree t;
  t.file("links/a", "0123456789");
  t.hardlink("links/a", "links/b");
  t.hardlink("links/a", "links/c");
  t.file("mixed/a", "abcdefghijklmnop");
  t.hardlink("mixed/a", "mixed/b");
  t.file("mixed/copy", "abcdefghijklmnop");
  Session s = scan({t.path("links"), t.path("mixed")});
  ASSERT_EQ(s.results().groups.size(), 2u);
  Plan plan = s.plan(Policy{}, Action::kRemove);
  // The order of the groups in the results isn't taken for granted; the size tells them apart, 10
  // bytes for links and 16 for mixed. The plan's groups stand in the same order as the results'
  // groups, so one index serves both.
  const PlannedGroup& links = plan.groups[s.results().groups[0].size == 10 ? 0 : 1];
  const PlannedGroup& mixed = plan.groups[s.results().groups[0].size == 10 ? 1 : 0];
  // Three links of one inode: nothing wasted, nothing to do.
  EXPECT_FALSE(links.keep);
  EXPECT_EQ(links.why_alone, "links of one file");
  EXPECT_EQ(links.distinct_files, 1u);
  EXPECT_EQ(links.acts, 0);
  // Two links plus a copy: the copy goes, the second link is the kept file.
  ASSERT_TRUE(mixed.keep);
  EXPECT_EQ(mixed.distinct_files, 2u);
  EXPECT_EQ(mixed.acts, 1);
  EXPECT_EQ(mixed.frees, 16);
  // Only mixed adds to the waste: two distinct files of 16 bytes, one of them needed, leaves 16.
  // The plan and the session must come to the same figure.
  EXPECT_EQ(plan.wasted, 16);
  EXPECT_EQ(s.wasted_bytes(), 16);
  // Keeping the copy instead: both links go, and the file is freed once.
  Policy prefer_copy;
  // By length alone mixed/a would stay, being shorter than mixed/copy; the preferred path has to
  // win over the keep rule.
  prefer_copy.keep = Keep::kShortest;
  prefer_copy.prefer = {t.path("mixed/copy")};
  Plan other = s.plan(prefer_copy, Action::kRemove);
  // The pointer difference is the index of mixed in the first plan, used again in the second. This
  // holds because both plans come from one session and list its groups in the same order.
  const PlannedGroup& m2 = other.groups[&mixed - &plan.groups[0]];
  EXPECT_EQ(m2.acts, 2);
  EXPECT_EQ(m2.frees, 16);
  // A link outside the scan keeps the bytes: nothing freed.
  TempTree outside;
  t.file("held/a", "xyzxyzxyz");
  t.file("held/b", "xyzxyzxyz");
  // Gives held/b a second name in a tree that isn't scanned. Removing held/b then takes away one
  // name while the inode lives on, so the plan has one act and frees 0 bytes. Both trees must be
  // on one file system, or link() fails and the assertion stops the test.
  ASSERT_EQ(link(t.path("held/b").c_str(), outside.path("b").c_str()), 0);
  Session h = scan({t.path("held")});
  Plan hp = h.plan(Policy{}, Action::kRemove);
  ASSERT_EQ(hp.groups.size(), 1u);
  EXPECT_EQ(hp.groups[0].acts, 1);
  EXPECT_EQ(hp.frees, 0);
}

// Enough members that they are looked at on many threads: each is still
// the file it is, its links found as on one thread.
TEST(Plan, ManyMembersAreLookedAtOneByOne) {
  // Makes 2500 groups of three members: a and b are links of one inode, c is a separate copy. The
  // number in the text, followed only by x's, keeps each group's bytes different from those of the
  // others, so no two groups merge.
  TempTree t;
  const int groups = 2500;
  for (int i = 0; i < groups; ++i) {
    const std::string d = "d" + std::to_string(i % 10) + "/";
    const std::string bytes = "group " + std::to_string(i) + std::string(i % 50, 'x');
    t.file(d + "a" + std::to_string(i), bytes);
    t.hardlink(d + "a" + std::to_string(i), d + "b" + std::to_string(i));
    t.file(d + "c" + std::to_string(i), bytes);
  }
  auto out = zandle_test::run_scan(zandle_test::json_array({t.root()}));
  ASSERT_EQ(out.progress, 100) << out.error;
  auto r = parse_results(out.results);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->groups.size(), static_cast<size_t>(groups));
  int64_t bytes = 0;
  // Each group holds two distinct files, so exactly one file's size is wasted per group, and the
  // sum of the group sizes is the expected waste.
  for (const auto& g : r->groups) bytes += g.size;
  // mark_hard_links writes into the Results it is given, so it works on a copy and the session
  // below starts from the unmarked one. Both ways of counting must give the same bytes.
  Results marked = *r;
  mark_hard_links(marked, false);
  EXPECT_EQ(marked.wasted_once, bytes);
  Session s(*r, {t.root()});
  EXPECT_EQ(s.wasted_bytes(), bytes);
  for (size_t g = 0; g < marked.groups.size(); ++g) {
    const auto& files = marked.groups[g].files;
    ASSERT_EQ(files.size(), 3u);
    for (size_t m = 0; m < files.size(); ++m) {
      const auto& id = s.identity(g, m);
      ASSERT_TRUE(id) << files[m];
      EXPECT_EQ(id->ino, inode(files[m]));
      // the member's first link in its group: itself, or the a of its b
      const size_t first = marked.groups[g].same_file[m];
      EXPECT_EQ(inode(files[first]), inode(files[m]));
      // Together with the check above, this proves that same_file names the earliest member with
      // that inode: the member it points to shares the inode, and none before it does. For members
      // in the order a, b, c the values are 0, 0, 2.
      for (size_t j = 0; j < first; ++j) EXPECT_NE(inode(files[j]), inode(files[m]));
    }
  }
}

// Decides which outcome the kReflink case expects: a real clone, or a refusal that leaves the
// duplicate as it was. If statfs fails the answer is false.
bool on_fs_that_clones(const std::string& path) {
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 &&
         (fs.f_type == 0x58465342 /* XFS */ || fs.f_type == 0x9123683E /* Btrfs */);
}

TEST(Act, EachKindKeepsEveryPathAndItsBytes) {
  for (Action a : {Action::kRemove, Action::kHardLink, Action::kSymlink, Action::kReflink}) {
    for (bool relative : {false, true}) {
      // The relative option changes only what is written into a symbolic link, so the other
      // actions run once, without it.
      if (relative && a != Action::kSymlink) continue;
      SCOPED_TRACE(std::string(action_name(a)) + (relative ? " relative" : ""));
      TempTree t;
      t.file("r/keep/k", "content of both");
      t.file("r/sub/dir/d", "content of both");
      Session s = scan({t.path("r")});
      size_t k = member(s, "keep/k"), d = member(s, "dir/d");
      ActOptions o;
      o.relative = relative;
      Outcome out = s.apply(0, k, d, a, o);
      // Where extents can't be shared the action must refuse and not fall back to a plain copy or
      // another kind of link; the duplicate keeps its bytes.
      if (a == Action::kReflink && !on_fs_that_clones(t.root())) {
        EXPECT_FALSE(out.done);
        EXPECT_EQ(out.reason, "the file system cannot share extents");
        EXPECT_EQ(read(t.path("r/sub/dir/d")), "content of both");
        continue;
      }
      ASSERT_TRUE(out.done) << out.reason;
      // The duplicate had a single link, so all of "content of both", 15 bytes, counts as freed.
      EXPECT_EQ(out.freed, a == Action::kHardLink || a == Action::kSymlink || a == Action::kRemove ||
                                   a == Action::kReflink
                               ? 15
                               : 0);
      EXPECT_EQ(read(t.path("r/keep/k")), "content of both");
      if (a == Action::kRemove) {
        EXPECT_FALSE(t.exists("r/sub/dir/d"));
        continue;
      }
      EXPECT_EQ(read(t.path("r/sub/dir/d")), "content of both");
      if (a == Action::kHardLink) EXPECT_EQ(inode(t.path("r/sub/dir/d")), inode(t.path("r/keep/k")));
      if (a == Action::kSymlink) {
        char buf[4096];
        ssize_t n = readlink(t.path("r/sub/dir/d").c_str(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        // readlink adds no terminating zero, so the string is built from the returned length. The
        // relative target is counted from the link's own directory: from r/sub/dir two steps up
        // lead to r, and then keep/k.
        EXPECT_EQ(std::string(buf, n), relative ? "../../keep/k" : t.path("r/keep/k"));
      }
      // No temporary and no holding directory is left behind.
      EXPECT_EQ(t.exists("r/sub/dir/.zandle-delete-0-0"), false);
      size_t entries = 0;
      for (const auto& f : {"r/sub/dir"}) {
        // ls -A lists hidden names too, so a leftover of whatever name is counted. The one entry
        // expected is d itself; 99 makes the check fail if no number could be read.
        std::string cmd = "ls -A '" + t.path(f) + "' | wc -l";
        FILE* p = popen(cmd.c_str(), "r");
        if (fscanf(p, "%zu", &entries) != 1) entries = 99;
        pclose(p);
      }
      EXPECT_EQ(entries, 1u);
    }
  }
}

TEST(Act, AHardLinkGroupOfThreeAllGoToTheKeptFile) {
  // Each link changes the kept file's ctime; the session follows its own
  // changes, so the next member still matches.
  TempTree t;
  // One of the four stays and the other three become links to it, which gives the link count of 4
  // checked at the end. The whole plan is made before the first action, so the later steps run
  // against a kept file whose metadata has already moved on.
  for (const char* f : {"a", "b", "c", "d"}) t.file(f, "four of these");
  Session s = scan({t.root()});
  Plan plan = s.plan(Policy{}, Action::kHardLink);
  ASSERT_EQ(plan.groups.size(), 1u);
  for (const auto& m : plan.groups[0].members) {
    if (m.step != Step::kAct) continue;
    Outcome o = s.apply(0, *plan.groups[0].keep, m.index, Action::kHardLink, ActOptions{});
    EXPECT_TRUE(o.done) << o.reason;
  }
  struct stat st;
  ASSERT_EQ(stat(t.path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 4u);
  // Planning again in the same session must see that all four paths are now one inode, with
  // nothing left to do.
  EXPECT_EQ(s.plan(Policy{}, Action::kHardLink).acts, 0);
}

// What happens between the records and the action, and what must come of it.
TEST(Act, LeavesAloneWhatChanged) {
  // meddle runs after the scan and before the action. The reason is compared word for word, so a
  // row fails also when the action stands back for another cause than the one it sets up.
  struct Row {
    const char* name;
    std::function<void(const TempTree&)> meddle;
    Action action;
    const char* reason;
  };
  // Writes into the existing file, so the inode stays. The new text is 13 bytes long, like "same
  // content!", so neither inode nor size gives the edit away.
  const auto rewrite = [](const std::string& p, const char* data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  };
  const Row rows[] = {
      {"duplicate edited", [&](const TempTree& t) { rewrite(t.path("r/b/dup"), "NEW content!!"); },
       Action::kRemove, "changed since the scan"},
      {"kept copy edited", [&](const TempTree& t) { rewrite(t.path("r/a/keep"), "NEW content!!"); },
       Action::kHardLink, "kept copy changed since the scan"},
      {"kept copy replaced",
       [&](const TempTree& t) {
         // The new file has the very same bytes but another inode. Equal content isn't enough: the
         // kept copy must still be the file that was recorded.
         t.file("r/a/other", "same content!");
         rename(t.path("r/a/other").c_str(), t.path("r/a/keep").c_str());
       },
       Action::kRemove, "kept copy changed since the scan"},
      {"kept copy gone", [](const TempTree& t) { unlink(t.path("r/a/keep").c_str()); },
       Action::kSymlink, "kept copy gone since the scan"},
      {"duplicate now a link",
       [](const TempTree& t) {
         unlink(t.path("r/b/dup").c_str());
         t.symlink(t.path("r/a/keep"), "r/b/dup");
       },
       Action::kRemove, "is a symbolic link"},
      // The case seen: the parent swapped for a link to a directory inside
      // the roots where a different file of that name waits.
      {"parent swapped for a link inside the roots",
       [](const TempTree& t) {
         t.file("r/d/dup", "different!!!!");
         // The old directory is moved aside and not removed, so the recorded duplicate still
         // exists as r/b.old/dup, and the checks below can prove that neither it nor the file
         // behind the link was touched.
         rename(t.path("r/b").c_str(), t.path("r/b.old").c_str());
         t.symlink("d", "r/b");
       },
       Action::kRemove, "a directory on its path is a symbolic link"},
      {"parent swapped for a link outside",
       [](const TempTree& t) {
         // The file behind the link has the same bytes as the recorded one, so comparing contents
         // wouldn't stop the action; the link on the path has to.
         t.file("out/dup", "same content!");
         rename(t.path("r/b").c_str(), t.path("r/b.old").c_str());
         t.symlink(t.path("out"), "r/b");
       },
       Action::kHardLink, "a directory on its path is a symbolic link"},
      {"gone", [](const TempTree& t) { unlink(t.path("r/b/dup").c_str()); }, Action::kRemove,
       "gone since the scan"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempTree t;
    t.file("r/a/keep", "same content!");
    t.file("r/b/dup", "same content!");
    // The session must exist, and the member indexes be looked up, before meddle runs: they
    // describe the tree as it was scanned.
    Session s = scan({t.path("r")});
    size_t k = member(s, "a/keep"), d = member(s, "b/dup");
    row.meddle(t);
    Outcome o = s.apply(0, k, d, row.action, ActOptions{});
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, row.reason);
    // Every file that was there is there, as it was.
    for (const char* f : {"r/a/keep", "r/b/dup", "r/b.old/dup", "r/d/dup", "out/dup"}) {
      // Which of these paths exist differs from row to row, so each is checked only if present. An
      // empty read would mean that the file was emptied or can't be opened.
      if (t.exists(f)) EXPECT_NE(read(t.path(f)), "") << f;
    }
    if (t.exists("r/b.old/dup")) EXPECT_EQ(read(t.path("r/b.old/dup")), "same content!");
    if (t.exists("r/d/dup")) EXPECT_EQ(read(t.path("r/d/dup")), "different!!!!");
    if (t.exists("out/dup")) EXPECT_EQ(read(t.path("out/dup")), "same content!");
  }
}

TEST(Act, BytesAreComparedUnlessAskedNot) {
  // Recorded after an edit (the scan's groups came before it): the
  // metadata matches the record, only the bytes tell.
  for (bool recompare : {true, false}) {
    SCOPED_TRACE(recompare);
    TempTree t;
    t.file("a", "same content!");
    t.file("b", "same content!");
    auto out = zandle_test::run_scan(zandle_test::json_array({t.root()}));
    auto r = parse_results(out.results);
    ASSERT_TRUE(r);
    // Same length as before, and written between the scan and the making of the session. The group
    // still claims that a and b are equal, while the identity the session records is that of the
    // edited b, so no metadata check can notice.
    t.file("b", "other bytes!!");
    Session s(*r, {t.root()});
    ActOptions o;
    o.recompare = recompare;
    Outcome res = s.apply(0, member(s, "/a"), member(s, "/b"), Action::kRemove, o);
    // With recompare off, the claim of the scan is taken at its word and b goes although its bytes
    // differ. Whoever turns it off gives up this last check.
    EXPECT_EQ(res.done, !recompare);
    if (recompare) EXPECT_EQ(res.reason, "contents differ from the kept copy");
  }
}

TEST(Act, TheRootsGuard) {
  TempTree t;
  t.file("r/a", "same content!");
  t.file("r/b", "same content!");
  t.file("other/c", "same content!");
  // act() is called here without a session, so the caller hands over the identities itself. They
  // are recorded just before and match the files; each refusal below therefore comes from the
  // paths and not from a change.
  auto a = record_identity(t.path("r/a"));
  auto b = record_identity(t.path("r/b"));
  auto c = record_identity(t.path("other/c"));
  ASSERT_TRUE(a && b && c);
  struct Row {
    std::string keep, dup;
    Identity kid, did;
    const char* reason;
  } rows[] = {
      {t.path("r/a"), t.path("other/c"), *a, *c, "outside scanned roots"},
      {t.path("r/a"), t.path("r/../r/b"), *a, *b, "path contains .."},
      {t.path("other/c"), t.path("r/b"), *c, *b, "outside scanned roots"},
      {t.path("r/a"), t.path("r/a"), *a, *a, "same file as the kept copy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dup);
    Outcome o = act(row.keep, row.kid, row.dup, row.did, Action::kRemove, {t.path("r")}, ActOptions{});
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, row.reason);
  }
  EXPECT_TRUE(t.exists("r/b") && t.exists("other/c"));
  // Spelled another way than the root (relative, through "."): the
  // canonical form decides, and it is inside.
  ASSERT_EQ(chdir(t.path("r").c_str()), 0);
  Outcome o = act("./a", *a, "b", *b, Action::kRemove, {t.path("r") + "/"}, ActOptions{});
  EXPECT_TRUE(o.done) << o.reason;
  // The working directory belongs to the whole process; left as it was, later tests would start
  // inside this test's tree.
  ASSERT_EQ(chdir("/"), 0);
}

TEST(Act, NoFallbackAcrossFileSystems) {
  struct stat shm, tmp;
  TempTree t;
  // Both stat calls have to succeed before the device numbers are compared. On one shared file
  // system the refusal tested here could not occur, so the test is skipped.
  if (stat("/dev/shm", &shm) != 0 || stat(t.root().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary directory";
  }
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/dev/shm/zandle-actions-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string other = tmpl;
  t.file("k", "same content!");
  std::ofstream(other + "/d") << "same content!";
  auto k = record_identity(t.path("k"));
  auto d = record_identity(other + "/d");
  for (Action a : {Action::kHardLink, Action::kReflink}) {
    // Both directories are given as roots, so that the roots guard doesn't answer first. The
    // unchanged inode afterwards shows that d wasn't replaced by a copy or by another kind of
    // link.
    Outcome o = act(t.path("k"), *k, other + "/d", *d, a, {t.root(), other}, ActOptions{});
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, "on another file system than the kept copy");
    EXPECT_EQ(inode(other + "/d"), d->ino);
  }
  // A symbolic link may cross.
  EXPECT_TRUE(act(t.path("k"), *k, other + "/d", *d, Action::kSymlink, {t.root(), other},
                  ActOptions{}).done);
  // This directory lies outside the TempTree and is cleared by hand; d is a symbolic link by now,
  // and unlink removes the link and not k.
  unlink((other + "/d").c_str());
  rmdir(other.c_str());
}

TEST(Act, LogLinePerChange) {
  TempTree t;
  t.file("a", "logged bytes");
  t.file("b", "logged bytes");
  Session s = scan({t.root()});
  ASSERT_TRUE(s.set_log(t.path("log.jsonl")));
  EXPECT_FALSE(s.set_log(t.path("no/such/dir/log")));
  // The log is set again after the failed call, so the test doesn't depend on which log a failure
  // leaves in place. The log lies inside the scanned root but is made after the scan, so it is no
  // member of the group.
  ASSERT_TRUE(s.set_log(t.path("log.jsonl")));
  // Read before the action, since the path is gone afterwards while the log line must still name
  // the inode.
  const auto ino = inode(t.path("b"));
  ASSERT_TRUE(s.apply(0, member(s, "/a"), member(s, "/b"), Action::kRemove, ActOptions{}).done);
  std::string line = read(t.path("log.jsonl"));
  EXPECT_NE(line.find("\"action\":\"remove\",\"path\":\"" + t.path("b") + "\",\"kept\":\"" +
                      t.path("a") + "\",\"size\":12,\"inode\":" + std::to_string(ino) + "}\n"),
            std::string::npos)
      << line;
  // The time differs from run to run, so only the start of the line is fixed: rfind with position
  // 0 looks at the beginning alone. The search above covers the rest up to the newline.
  EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u);
}

TEST(CApi, RemoveAndLinkThroughJson) {
  TempTree t;
  t.file("a", "via the C API");
  t.file("b", "via the C API");
  t.file("c", "via the C API");
  const std::string roots = zandle_test::json_array({t.root()});
  // The answer is an array in the order of the paths asked for, with null for one that has no
  // file, so a caller can match entries by position.
  char* ids = zact_identities(zandle_test::json_array({t.path("a"), t.path("nope")}).c_str());
  ASSERT_TRUE(ids);
  EXPECT_NE(std::string(ids).find("\"ino\":" + std::to_string(inode(t.path("a")))), std::string::npos);
  EXPECT_NE(std::string(ids).find(",null]"), std::string::npos);
  zact_free_string(ids);
  std::string req = "{\"keep\":" + zandle_test::json_string(t.path("a")) +
                    ",\"path\":" + zandle_test::json_string(t.path("b")) + ",\"roots\":" + roots + "}";
  // Taken before the removal, to be found again in the reply when b no longer exists.
  const auto b_ino = inode(t.path("b"));
  char* out = zact_remove_duplicate(req.c_str());
  ASSERT_TRUE(out) << zact_last_error();
  // Copied into a std::string because the library's buffer is handed back through zact_free_string
  // below, while the text is still being checked.
  const std::string reply = out;
  EXPECT_EQ(reply.rfind("{\"done\":true,\"reason\":\"\",\"moved_to\":\"\",\"freed\":13,"
                        "\"keep_after\":{\"dev\":", 0), 0u) << reply;
  // The removed file's last link went.
  EXPECT_NE(reply.find(",\"ino\":" + std::to_string(b_ino)), std::string::npos) << reply;
  // The last 11 characters are exactly "nlink":0}} including the quotes, so the record that closes
  // the reply shows no link left.
  EXPECT_EQ(reply.substr(reply.size() - 11), "\"nlink\":0}}") << reply;
  zact_free_string(out);
  EXPECT_FALSE(t.exists("b"));
  std::string link_req = "{\"keep\":" + zandle_test::json_string(t.path("a")) +
                         ",\"path\":" + zandle_test::json_string(t.path("c")) +
                         ",\"roots\":" + roots + ",\"kind\":\"hard\"}";
  out = zact_link_duplicate(link_req.c_str());
  ASSERT_TRUE(out) << zact_last_error();
  zact_free_string(out);
  EXPECT_EQ(inode(t.path("c")), inode(t.path("a")));
  struct Row {
    std::string request;
    const char* error;
  } bad[] = {
      {"[1]", "request is not a JSON object"},
      {"{\"path\":\"x\",\"roots\":[]}", "missing or wrong \"keep\""},
      {"{\"keep\":\"x\",\"path\":\"y\"}", "missing or wrong \"roots\""},
      {"{\"keep\":\"x\",\"path\":\"y\",\"roots\":[],\"kind\":\"soft\"}", "unknown action \"soft\""},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.request);
    // A bad request gives a null pointer, and the message is read straight after the call it
    // belongs to. The last row has an empty roots list and a wrong kind, and the kind is what must
    // be reported.
    EXPECT_EQ(zact_link_duplicate(row.request.c_str()), nullptr);
    EXPECT_STREQ(zact_last_error(), row.error);
  }
  EXPECT_EQ(zact_remove_duplicate(nullptr), nullptr);

  // The plan of a results document, as the CLI would choose.
  t.file("d", "planned bytes");
  t.file("e", "planned bytes");
  // A results document written by hand, so the plan is made for files that no scan in this test
  // has seen.
  const std::string doc = "{\"groups\":[{\"hash\":\"0\",\"size\":13,\"files\":[" +
                          zandle_test::json_string(t.path("d")) + "," +
                          zandle_test::json_string(t.path("e")) + "]}]}";
  char* plan = zact_plan(("{\"results\":" + doc + ",\"roots\":" + roots +
                          ",\"keep\":\"shortest\",\"action\":\"hard\"}").c_str());
  ASSERT_TRUE(plan) << zact_last_error();
  // Both paths are equally long, so "shortest" is a tie and the first member stays; the other is
  // acted on and frees the 13 bytes of "planned bytes". The whole text is compared, so the order
  // of the fields is fixed as well.
  EXPECT_EQ(std::string(plan),
            "{\"groups\":[{\"keep\":0,\"why_alone\":\"\",\"files\":2,\"frees\":13,"
            "\"members\":[{\"step\":\"keep\",\"why\":\"\",\"frees\":0},"
            "{\"step\":\"act\",\"why\":\"\",\"frees\":13}]}],\"acts\":1,\"frees\":13,"
            "\"wasted\":13}");
  zact_free_string(plan);
  EXPECT_EQ(zact_plan(("{\"results\":" + doc + ",\"roots\":[],\"keep\":\"big\"}").c_str()),
            nullptr);
  EXPECT_STREQ(zact_last_error(), "unknown keep \"big\"");
}

}  // namespace
