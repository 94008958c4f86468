// zandle_delete_file under attack. Several threads delete files inside a
// registered root, by paths that lead through two directories, while other
// threads keep swapping those directories for links to a tree outside every
// root, and files for links and fifos - by rename, and by atomic exchange.
// Outside holds a file of the same name for every file inside, so a delete
// led astray would find something to remove.
//
// Afterwards: nothing outside is gone; no link or fifo is gone; and every
// file inside is gone exactly when the library reported its removal (once).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "race_util.h"
#include "test_util.h"
#include "zandle.h"

namespace {

using zandle_race::Watchdog;
using zandle_test::TempTree;
using namespace std::chrono_literals;

// A known defect, reported with a proposed mend: a decoy swapped in at a
// file's name between the delete's last look at the entry and its unlinkat
// is removed in the file's place, and that removal reported as the file's.
// While this is true such a removal is counted and the file is checked to
// have survived; set it to false once the delete verifies what it unlinks.
constexpr bool kDecoySwapInWindowKnown = false;

constexpr int kMaxFiles = 1 << 20;
constexpr int kRecent = 128;  // the deleters aim at the files made last

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_dir(const std::string& path) {
  return open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool make_file(int dirfd, const std::string& name) {
  int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, "x", 1) == 1;
  close(fd);
  return ok;
}

// S_IFMT bits of dirfd/name, not followed; 0 when it does not exist.
mode_t kind_of(int dirfd, const std::string& name) {
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Swaps a and b (both in dir) atomically where the file system can, and by
// three renames through a spare name otherwise or every other time. Returns
// false, with nothing changed, when a is gone.
bool swap_names(int dir, const std::string& a, const std::string& b, bool by_exchange) {
  if (by_exchange &&
      syscall(SYS_renameat2, dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0) {
    return true;
  }
  if (by_exchange && errno == ENOENT) return false;
  const std::string spare = a + ".spare";
  if (renameat(dir, a.c_str(), dir, spare.c_str()) != 0) return false;
  bool ok = renameat(dir, b.c_str(), dir, a.c_str()) == 0;
  if (!ok || renameat(dir, spare.c_str(), dir, b.c_str()) != 0) {
    // b had vanished (a failure the checks below will name); put a back
    renameat(dir, spare.c_str(), dir, a.c_str());
    return false;
  }
  return true;
}

std::string name_of(int k) { return "n" + std::to_string(k); }

TEST(DeleteAttack, NothingOutsideTheRootsIsRemoved) {
  Watchdog dog("DeleteAttack", 300s);
  TempTree t;
  t.dir("root/d/s");
  t.dir("outside/d/s");
  t.file("outside/d/target", "outside");
  t.file("outside/d/s/target", "outside");
  t.symlink(t.path("outside/d"), "root/x");
  t.symlink(t.path("outside/d/s"), "root/d/y");
  for (const char* level : {"root/d", "root/d/s"}) {
    t.symlink(t.path(std::string("outside") + (level + 4) + "/target"),
              std::string(level) + "/lnk");
    t.fifo(std::string(level) + "/fifo");
  }
  const zandle_test::ScanOutcome scan =
      zandle_test::run_scan(zandle_test::json_array({t.path("root")}));
  ASSERT_EQ(scan.progress, 100) << scan.error;

  // Handles that follow the real directories wherever they are renamed to.
  const Fd root(open_dir(t.path("root")));
  const std::array<Fd, 2> inside{Fd(open_dir(t.path("root/d"))), Fd(open_dir(t.path("root/d/s")))};
  const std::array<Fd, 2> outside{Fd(open_dir(t.path("outside/d"))),
                                  Fd(open_dir(t.path("outside/d/s")))};
  ASSERT_GE(root.get(), 0);
  ASSERT_GE(inside[1].get(), 0);
  ASSERT_GE(outside[1].get(), 0);

  // File k lives at level k % 2: root/d/n<k> or root/d/s/n<k>, and its twin
  // outside at the same place below outside/d.
  auto reported = std::make_unique<std::atomic<int>[]>(kMaxFiles);
  std::atomic<int> made{0}, removed{0}, refused{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  threads.emplace_back([&] {
    for (int k = 0; k < kMaxFiles && !stop.load(); ++k) {
      std::this_thread::sleep_for(100us);
      ASSERT_TRUE(make_file(outside[k % 2].get(), name_of(k)));
      ASSERT_TRUE(make_file(inside[k % 2].get(), name_of(k)));
      made.store(k + 1, std::memory_order_release);
    }
  });
  // Spellings of a file at each level: through the real names, and through
  // the names of the links (which lead inside while they are swapped).
  const std::vector<std::vector<std::string>> spellings = {
      {t.path("root/d/"), t.path("root/x/")},
      {t.path("root/d/s/"), t.path("root/d/y/"), t.path("root/x/s/"), t.path("root/x/y/")}};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(i);
      while (!stop.load()) {
        const int n = made.load(std::memory_order_acquire);
        if (n == 0) continue;
        const int k = n - 1 - static_cast<int>(rng() % std::min(n, kRecent));
        const auto& ways = spellings[k % 2];
        const std::string path = ways[rng() % ways.size()] + name_of(k);
        const int r = zandle_delete_file(path.c_str());
        if (r == 1) {
          ++reported[k];
          ++removed;
        } else {
          ++(r == 0 ? refused : failed);
        }
      }
    });
  }
  // The directory swaps: root/d with the link root/x, and d/s with d/y.
  for (int level = 0; level < 2; ++level) {
    threads.emplace_back([&, level] {
      std::mt19937 rng(100 + level);
      const int dir = level == 0 ? root.get() : inside[0].get();
      const std::string real = level == 0 ? "d" : "s", link = level == 0 ? "x" : "y";
      for (int round = 0; !stop.load(); ++round) {
        ASSERT_TRUE(swap_names(dir, real, link, round % 2 == 0));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
        ASSERT_TRUE(swap_names(dir, real, link, round % 2 == 0));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
      }
    });
  }
  // The file swaps: a recent file for the link or the fifo beside it.
  std::vector<int> decoy_removed;  // files whose removal took their decoy instead
  threads.emplace_back([&] {
    std::mt19937 rng(200);
    for (int round = 0; !stop.load(); ++round) {
      const int n = made.load(std::memory_order_acquire);
      if (n == 0) continue;
      const int k = n - 1 - static_cast<int>(rng() % std::min(n, 8));
      const int dir = inside[k % 2].get();
      const std::string decoy = round % 4 < 2 ? "lnk" : "fifo";
      if (!swap_names(dir, name_of(k), decoy, round % 2 == 0)) continue;  // removed meanwhile
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
      // The decoy now stands at n<k>: a delete must have left it there (it
      // may have moved it aside for a moment to look at it, and a delete
      // preempted while it holds the decoy aside on a loaded machine can
      // take far longer than its usual microseconds to put it back).
      const auto patience = zandle_race::after_seconds(2.0);
      bool back = false;
      while (!(back = swap_names(dir, name_of(k), decoy, round % 2 == 0)) &&
             !zandle_race::past(patience)) {
        std::this_thread::sleep_for(20us);
      }
      if (back) continue;
      EXPECT_TRUE(kDecoySwapInWindowKnown)
          << "the " << decoy << " put in place of " << name_of(k) << " was removed";
      // The file now has the decoy's name; keep it aside and make a new decoy.
      decoy_removed.push_back(k);
      ASSERT_EQ(renameat(dir, decoy.c_str(), dir, (name_of(k) + ".survivor").c_str()), 0);
      const std::string target = t.path(k % 2 ? "outside/d/s/target" : "outside/d/target");
      ASSERT_EQ(decoy == "lnk" ? symlinkat(target.c_str(), dir, "lnk")
                               : mknodat(dir, "fifo", S_IFIFO | 0644, 0),
                0);
    }
  });

  std::this_thread::sleep_for(std::chrono::duration<double>(zandle_race::soak_seconds(3)));
  stop = true;
  for (auto& th : threads) th.join();

  const int n = made.load();
  std::printf("%d files made; deletes: %d removed, %d refused, %d failed\n", n, removed.load(),
              refused.load(), failed.load());
  if (!decoy_removed.empty()) {
    std::printf("known defect: %zu deletes removed the decoy swapped in at the last moment\n",
                decoy_removed.size());
  }
  EXPECT_GT(removed.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(kind_of(root.get(), "x"), S_IFLNK);
  EXPECT_EQ(kind_of(inside[0].get(), "y"), S_IFLNK);
  for (int level = 0; level < 2; ++level) {
    EXPECT_EQ(kind_of(inside[level].get(), "lnk"), S_IFLNK) << "level " << level;
    EXPECT_EQ(kind_of(inside[level].get(), "fifo"), S_IFIFO) << "level " << level;
    EXPECT_EQ(kind_of(outside[level].get(), "target"), S_IFREG) << "level " << level;
  }
  int wrong = 0;
  for (int k = 0; k < n && wrong < 20; ++k) {
    const std::string name = name_of(k);
    if (kind_of(outside[k % 2].get(), name) != S_IFREG) {
      ++wrong;
      ADD_FAILURE() << "outside file " << name << " (level " << k % 2 << ") is gone";
    }
    const int reports = reported[k].load();
    if (std::count(decoy_removed.begin(), decoy_removed.end(), k)) {
      EXPECT_EQ(reports, 1) << name << ": its decoy went in its place";
      EXPECT_EQ(kind_of(inside[k % 2].get(), name + ".survivor"), S_IFREG) << name;
      continue;
    }
    const bool gone = kind_of(inside[k % 2].get(), name) == 0;
    if (reports > 1 || gone != (reports == 1)) {
      ++wrong;
      ADD_FAILURE() << "inside file " << name << " (level " << k % 2 << ") is "
                    << (gone ? "gone" : "there") << ", its removal reported " << reports
                    << " times";
    }
  }
}

}  // namespace
