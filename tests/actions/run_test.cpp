// Runs of many steps: one holding directory per directory for the run and
// none after it, pairs checked ahead that changed since, and the sweep of
// what a run that was killed left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "actions.h"
#include "test_util.h"

namespace {

using namespace zandle_actions;
using zandle_test::TempTree;

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// contents also shows that the file is there.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names with a leading dot are listed too, which is how holding directories show up. The list is
// sorted because readdir promises no order, and it is empty if the directory cannot be opened.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

size_t holding_dirs(const std::string& dir) {
  size_t n = 0;
  // rfind with position 0 matches at the start of the name and nowhere else; the comparison adds 1
  // or 0 to the count.
  for (const auto& name : names_in(dir)) n += name.rfind(".zandle-delete-", 0) == 0;
  return n;
}

// Runs a real scan and opens a session on its document. ASSERT cannot be used in a function that
// returns a value, so a failed parse falls back to empty results, and the caller's checks on the
// number of steps then fail.
Session scan(const std::vector<std::string>& roots) {
  auto out = zandle_test::run_scan(zandle_test::json_array(roots));
  EXPECT_EQ(out.progress, 100) << out.error;
  auto r = parse_results(out.results);
  EXPECT_TRUE(r);
  return Session(r.value_or(Results{}), roots);
}

// A pid no process has: a child's, once it is reaped.
long dead_pid() {
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // stdio buffers. Until waitpid collects it, the child stays a zombie and its pid still counts as
  // taken.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Twenty pairs with different contents make twenty groups of two, so the plan has twenty steps
// whose duplicates share one directory. A fresh tree per action keeps the actions from seeing each
// other's results.
TEST(Run, OneHoldingDirectoryPerDirectoryUntilTheRunEnds) {
  for (Action a : {Action::kRemove, Action::kHardLink, Action::kSymlink}) {
    SCOPED_TRACE(action_name(a));
    TempTree t;
    for (int i = 0; i < 20; ++i) {
      const std::string data = "pair " + std::to_string(i);
      t.file("r/a/" + std::to_string(i), data);
      t.file("r/b/" + std::to_string(i), data);
    }
    Session s = scan({t.path("r")});
    Policy first;
    Plan plan = s.plan(first, a);
    ASSERT_EQ(plan.acts, 20);
    // The lines begin returns report what its sweep did; a new tree has no leftovers, so there are
    // none.
    EXPECT_TRUE(s.begin(Session::steps_of(plan), a, ActOptions{}).empty());
    int done = 0;
    for (const auto& step : Session::steps_of(plan)) {
      done += s.apply(step.group, step.keep, step.member, a, ActOptions{}).done;
    }
    EXPECT_EQ(done, 20);
    // The kept copies are in r/a (the first paths), the duplicates in r/b.
    EXPECT_EQ(holding_dirs(t.path("r/b")), 1u);
    // Counted before finish, while the holding directory still has to exist. One directory after
    // twenty steps shows that it is reused rather than made anew per step.
    EXPECT_EQ(holding_dirs(t.path("r/a")), 0u);
    EXPECT_TRUE(s.finish().empty());
    EXPECT_EQ(holding_dirs(t.path("r/a")) + holding_dirs(t.path("r/b")), 0u);
    for (int i = 0; i < 20; ++i) {
      const std::string data = "pair " + std::to_string(i);
      EXPECT_EQ(read(t.path("r/a/" + std::to_string(i))), data);
      // A removed duplicate has no name any more. After a hard or symbolic link the name must
      // still lead to the same bytes, which the read checks through the link.
      if (a == Action::kRemove) {
        EXPECT_FALSE(t.exists("r/b/" + std::to_string(i)));
      } else {
        EXPECT_EQ(read(t.path("r/b/" + std::to_string(i))), data);
      }
    }
  }
}

TEST(Run, APairCheckedAheadThatChangedSinceIsLeftAlone) {
  TempTree t;
  for (int i = 0; i < 40; ++i) {
    t.file("r/a/" + std::to_string(i), "same bytes " + std::to_string(i));
    t.file("r/b/" + std::to_string(i), "same bytes " + std::to_string(i));
  }
  Session s = scan({t.path("r")});
  Plan plan = s.plan(Policy{}, Action::kRemove);
  const auto steps = Session::steps_of(plan);
  // Handing over the steps here lets the session compare pairs before apply asks for them, so the
  // edits below may come after a pair was already found equal.
  s.begin(steps, Action::kRemove, ActOptions{});
  // Whether or not a thread compared them already: the last pairs change.
  const auto edit = [&](const std::string& path) {
    // Truncating and rewriting keeps the inode, so the file's number alone would not reveal the
    // edit.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "other bytes!";
  };
  // Both lists hold the duplicate's path, even where the kept copy is the one edited, because the
  // loop below looks a step up by its duplicate.
  std::vector<std::string> edited_dup, edited_kept;
  // Needs at least four steps, since the subtraction is unsigned. With 40 steps n runs from 36 to
  // 39: 36 and 38 edit the duplicate, 37 and 39 the kept copy.
  for (size_t n = steps.size() - 4; n < steps.size(); ++n) {
    const auto& files = s.results().groups[steps[n].group].files;
    const bool kept = n % 2;
    const std::string& p = files[kept ? steps[n].keep : steps[n].member];
    edit(p);
    (kept ? edited_kept : edited_dup).push_back(files[steps[n].member]);
  }
  for (const auto& step : steps) {
    const auto& path = s.results().groups[step.group].files[step.member];
    Outcome o = s.apply(step.group, step.keep, step.member, Action::kRemove, ActOptions{});
    // The reason has to name the side that changed; the 36 untouched pairs must still go through,
    // so one refusal does not stop the run.
    if (std::find(edited_dup.begin(), edited_dup.end(), path) != edited_dup.end()) {
      EXPECT_FALSE(o.done);
      EXPECT_EQ(o.reason, "changed since the scan");
    } else if (std::find(edited_kept.begin(), edited_kept.end(), path) != edited_kept.end()) {
      EXPECT_FALSE(o.done);
      EXPECT_EQ(o.reason, "kept copy changed since the scan");
    } else {
      EXPECT_TRUE(o.done) << path << ": " << o.reason;
    }
  }
  EXPECT_TRUE(s.finish().empty());
}

TEST(Run, ADirectorySwappedForALinkMidRunIsSeen) {
  // The first step in r/b keeps its handle for the run; then r/b is
  // swapped for a link to a directory of the same names outside the roots.
  TempTree t;
  for (int i = 0; i < 3; ++i) {
    t.file("r/a/" + std::to_string(i), "bytes " + std::to_string(i));
    t.file("r/b/" + std::to_string(i), "bytes " + std::to_string(i));
    t.file("out/" + std::to_string(i), "bytes " + std::to_string(i));
  }
  Session s = scan({t.path("r")});
  Plan plan = s.plan(Policy{}, Action::kRemove);
  auto steps = Session::steps_of(plan);
  ASSERT_EQ(steps.size(), 3u);
  s.begin({}, Action::kRemove, ActOptions{});  // nothing checked ahead
  EXPECT_TRUE(s.apply(steps[0].group, steps[0].keep, steps[0].member, Action::kRemove, ActOptions{}).done);
  // The rename leaves an open handle on the old directory valid, now under r/b.old. The files in
  // out have the same names and bytes, so comparing contents by path would find nothing wrong; the
  // path itself has to be checked again at each step.
  ASSERT_EQ(rename(t.path("r/b").c_str(), t.path("r/b.old").c_str()), 0);
  t.symlink(t.path("out"), "r/b");
  for (size_t n = 1; n < steps.size(); ++n) {
    Outcome o = s.apply(steps[n].group, steps[n].keep, steps[n].member, Action::kRemove, ActOptions{});
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, "a directory on its path is a symbolic link");
  }
  // Had a step followed the link, it would have removed a file here, outside the scanned root.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.exists("out/" + std::to_string(i)));
  // What finish returns is not checked: the first step's holding directory moved away with the
  // rename to r/b.old.
  s.finish();
}

TEST(Sweep, PutsBackWhatARunThatWasKilledLeft) {
  TempTree t;
  // The name carries the pid of the run that made it, which lets the sweep tell a dead run's
  // directory from a live one's. Files directly inside were held for removal; those below "new"
  // belong to replacements.
  const std::string hold = "r/d/.zandle-delete-" + std::to_string(dead_pid()) + "-7";
  // Held for its removal: back to its name; its name taken meanwhile:
  // beside it.
  t.file(hold + "/free", "held file");
  t.file(hold + "/taken", "held, name taken");
  t.file("r/d/taken", "newcomer");
  // Replacements: a symbolic link never put in place, a link of a file
  // that has others, a replaced file whose name holds the same bytes now
  // (all three needless), and one whose name is gone (put back).
  t.file("r/d/linked", "its bytes");
  t.symlink("/nowhere", hold + "/new/linked");
  t.file("r/k/other", "kept bytes");
  t.file("r/d/hard", "kept bytes");
  // The held name and r/k/other are one inode, so dropping the held name loses no bytes.
  t.hardlink("r/k/other", hold + "/new/hard");
  t.file("r/d/replaced", "replaced bytes");
  t.file(hold + "/new/replaced", "replaced bytes");
  t.file(hold + "/new/orphan", "orphan bytes");
  // A temporary name of an earlier version, the same bytes as its name.
  t.file("r/d/tmpname", "temporary");
  t.file("r/d/tmpname.zandle-new-" + std::to_string(dead_pid()) + "-3", "temporary");
  // A live process's holding directory is left alone.
  const std::string live = "r/d/.zandle-delete-" + std::to_string(getppid()) + "-1";
  // The parent's pid stands for a live process other than the test itself.
  t.file(live + "/busy", "in use");

  Session s(Results{}, {t.path("r")});
  // The sweep depends on the session's roots, not on its results or steps, which are both empty
  // here.
  const auto lines = s.begin({}, Action::kRemove, ActOptions{});
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // The count matches the leftovers: two held files, four entries below "new", one temporary name
  // and the dead run's holding directory itself.
  EXPECT_EQ(lines.size(), 8u) << all;
  EXPECT_EQ(read(t.path("r/d/free")), "held file");
  EXPECT_EQ(read(t.path("r/d/taken")), "newcomer");
  EXPECT_EQ(read(t.path("r/d/taken.zandle-conflict-1")), "held, name taken");
  EXPECT_EQ(read(t.path("r/d/replaced")), "replaced bytes");
  EXPECT_EQ(read(t.path("r/d/orphan")), "orphan bytes");
  EXPECT_EQ(read(t.path("r/d/tmpname")), "temporary");
  EXPECT_EQ(read(t.path("r/k/other")), "kept bytes");
  // The full listing also proves what is gone: the dead run's holding directory and the temporary
  // name. The live directory comes first because a dot sorts before letters.
  EXPECT_EQ(names_in(t.path("r/d")),
            (std::vector<std::string>{".zandle-delete-" + std::to_string(getppid()) + "-1", "free",
                                      "hard", "linked", "orphan", "replaced", "taken",
                                      "taken.zandle-conflict-1", "tmpname"}));
  EXPECT_NE(all.find("put back " + t.path("r/d/taken.zandle-conflict-1") + " beside " +
                     t.path("r/d/taken") + ", which was taken,"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("removed " + t.path(hold) + ", left by a run that was stopped"), std::string::npos)
      << all;
  EXPECT_TRUE(s.finish().empty());
}

TEST(Sweep, WhatCannotBeCleanedIsNamedInFull) {
  // Run unprivileged where the directory cannot be written: the held file
  // can be neither put back nor its holding directory removed.
  struct Arg {
    std::string hold, root;
    std::vector<std::string> lines;
  };
  TempTree t;
  t.dir("r");
  Arg arg{t.path("r/d/.zandle-delete-" + std::to_string(dead_pid()) + "-2"), t.path("r"), {}};
  // The lambda captures nothing, so what it needs comes in through the pointer, and its verdict
  // goes back as the return value.
  const auto child = [](void* p) -> bool {
    auto& a = *static_cast<Arg*>(p);
    // The directories are made here, not by the test, so that the unprivileged user owns them and
    // can change their modes.
    if (mkdir((a.root + "/d").c_str(), 0755) != 0 || mkdir(a.hold.c_str(), 0700) != 0) return false;
    std::ofstream(a.hold + "/f") << "held";
    // Mode 0555 on r/d forbids adding or removing names in it, while the holding directory inside
    // keeps its own mode. Moving the file out and removing the holding directory therefore both
    // fail.
    if (chmod((a.root + "/d").c_str(), 0555) != 0) return false;
    Session s(Results{}, {a.root});
    const auto lines = s.begin({}, Action::kRemove, ActOptions{});
    bool named = false;
    for (const auto& l : lines) named = named || l.find(a.hold) != std::string::npos;
    // The size is tested before lines[0] is read, so an empty report fails the check instead of
    // reading past the end.
    return named && lines.size() == 2 && lines[0].find("Permission denied") != std::string::npos;
  };
  // The unprivileged user must be able to pass through the tree's root and create d inside r.
  chmod(t.root().c_str(), 0777);
  chmod(t.path("r").c_str(), 0777);
  EXPECT_EQ(zandle_test::run_unprivileged(child, &arg), 0);
}

}  // namespace

namespace {

// A loop-mounted XFS image (shares extents), or a skip with the reason.
class XfsMount {
 public:
  // Sets either mounted_ or why_, so an empty skip_reason means that the mount is there to use.
  explicit XfsMount(const TempTree& t) {
    if (geteuid() != 0) {
      why_ = "mounting a loop image needs root";
      return;
    }
    image_ = t.path("xfs.img");
    mnt_ = t.path("xfs");
    t.dir("xfs");
    // truncate makes a sparse file, which takes up little of its 320M until written. The && chain
    // stops at the first command that fails, so the mount is tried on a finished file system.
    const std::string make = "truncate -s 320M '" + image_ + "' && mkfs.xfs -q '" + image_ +
                             "' 2>/dev/null && mount -o loop '" + image_ + "' '" + mnt_ + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
      why_ = "cannot make and mount an XFS loop image here (mkfs.xfs, loop devices)";
      return;
    }
    mounted_ = true;
  }
  // The image and the mount point lie inside the TempTree, so the mount has to be declared after
  // it: locals are destroyed in reverse order, and the unmount then comes before the tree is
  // deleted.
  ~XfsMount() {
    if (mounted_) std::system(("umount '" + mnt_ + "'").c_str());
  }
  const std::string& skip_reason() const { return why_; }
  std::string path(const std::string& rel) const { return mnt_ + "/" + rel; }

 private:
  std::string image_, mnt_, why_;
  bool mounted_ = false;
};

// The temporary stream closes at the end of the statement, so the data has left its buffer when
// the function returns.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(Probe, WhatTheFileSystemCannotDo) {
  TempTree t;
  t.file("k", "probe bytes");
  t.file("d", "probe bytes");
  auto k = record_identity(t.path("k")), d = record_identity(t.path("d"));
  ASSERT_TRUE(k && d);
  StepProbe probe;
  const std::string reflink = probe.impossible(Action::kReflink, t.path("k"), *k, t.path("d"), *d);
  // ext4 and tmpfs cannot share extents; where the temporary directory can,
  // nothing stands in the way.
  EXPECT_TRUE(reflink.empty() || reflink == "the file system cannot share extents") << reflink;
  EXPECT_EQ(probe.impossible(Action::kHardLink, t.path("k"), *k, t.path("d"), *d), "");
  EXPECT_EQ(probe.impossible(Action::kRemove, t.path("k"), *k, t.path("d"), *d), "");
  // A changed device number in a copied identity stands in for a second file system, so the test
  // needs no other mount.
  Identity elsewhere = *d;
  ++elsewhere.dev;
  EXPECT_EQ(probe.impossible(Action::kHardLink, t.path("k"), *k, t.path("d"), elsewhere),
            "on another file system than the kept copy");
  // Equal bytes are not enough: two files written separately have extents of their own.
  EXPECT_FALSE(probe.already_shared(t.path("k"), *k, t.path("d"), *d));
}

TEST(Probe, AlreadySharedExtentsAreNotSharedAgain) {
  TempTree t;
  XfsMount xfs(t);
  if (!xfs.skip_reason().empty()) GTEST_SKIP() << xfs.skip_reason();
  std::string data(3 << 20, '\0');
  // i * 7 repeats every 256 bytes, and i / 4096 shifts the pattern from one 4096-byte block to the
  // next: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 as a char. Neighbouring blocks
  // thus differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  mkdir(xfs.path("r").c_str(), 0755);
  write_file(xfs.path("r/k"), data);
  write_file(xfs.path("r/d"), data);
  // XFS delays allocation, so until the data is written out the files may have no extents on disk
  // to compare.
  sync();
  auto k = record_identity(xfs.path("r/k")), d = record_identity(xfs.path("r/d"));
  ASSERT_TRUE(k && d);
  StepProbe probe;
  EXPECT_EQ(probe.impossible(Action::kReflink, xfs.path("r/k"), *k, xfs.path("r/d"), *d), "");
  EXPECT_FALSE(probe.already_shared(xfs.path("r/k"), *k, xfs.path("r/d"), *d));
  // act fills in both identities as they stand after the action. The later probe and the second
  // run use them, because those recorded before need not match any more.
  Identity k_after, d_after;
  Outcome o = act(xfs.path("r/k"), *k, xfs.path("r/d"), *d, Action::kReflink, {xfs.path("r")},
                  ActOptions{}, &k_after, &d_after);
  ASSERT_TRUE(o.done) << o.reason;
  // The whole file counts as freed: 3 << 20, or 3145728 bytes.
  EXPECT_EQ(o.freed, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(probe.already_shared(xfs.path("r/k"), k_after, xfs.path("r/d"), d_after));
  // A second run frees nothing and says why.
  Outcome again = act(xfs.path("r/k"), k_after, xfs.path("r/d"), d_after, Action::kReflink,
                      {xfs.path("r")}, ActOptions{});
  EXPECT_FALSE(again.done);
  EXPECT_EQ(again.reason, "already shares its extents with the kept copy");
  EXPECT_EQ(again.freed, 0);
  EXPECT_EQ(read(xfs.path("r/d")), data);
}

}  // namespace
