// The verified actions while other threads keep swapping files in and out
// of the names they work on. Every file made carries its own bytes, so that
// afterwards one can tell what was lost: nothing may be, whatever the
// timing - each file the swappers brought in is still somewhere in the
// tree, and each pair's content still has a copy.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions.h"
#include "test_util.h"

namespace {

using namespace zandle_actions;
using zandle_test::TempTree;

constexpr int kPairs = 48;

std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file below dir, by content, with how often it occurs.
void contents(const std::string& dir, std::map<std::string, int>& seen) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = dir + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      contents(p, seen);
    } else if (S_ISREG(st.st_mode)) {
      ++seen[content_of(p)];
    }
  }
  closedir(d);
}

TEST(ActRace, NothingIsLostWhileFilesAreSwapped) {
  for (int rep = 0; rep < 24; ++rep) {
    const Action action = std::vector<Action>{Action::kRemove, Action::kHardLink,
                                              Action::kSymlink}[rep % 3];
    SCOPED_TRACE(std::string(action_name(action)) + " #" + std::to_string(rep));
    TempTree t;
    Results r;
    for (int i = 0; i < kPairs; ++i) {
      const std::string data = "pair " + std::to_string(i) + " ";
      t.file("r/k/" + std::to_string(i), data);
      t.file("r/d/" + std::to_string(i), data);
      r.groups.push_back({"", static_cast<int64_t>(data.size()),
                          {t.path("r/k/" + std::to_string(i)), t.path("r/d/" + std::to_string(i))},
                          {}});
    }
    t.dir("r/u");
    Session s(r, {t.path("r")});
    std::atomic<bool> stop{false};
    std::atomic<int> brought{0};
    // Swappers: a new file of its own bytes, exchanged with a kept copy or
    // a duplicate (the old entry then stands at the new file's name).
    std::vector<std::thread> swappers;
    for (int w = 0; w < 2; ++w) {
      swappers.emplace_back([&, w] {
        std::mt19937 rng(w);
        const int dir = open(t.path("r").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        while (!stop.load()) {
          const int id = brought.fetch_add(1);
          const std::string u = "u/" + std::to_string(id);
          t.file("r/" + u, "brought in " + std::to_string(id));
          const int i = static_cast<int>(rng() % kPairs);
          const std::string victim = (rng() % 2 ? "d/" : "k/") + std::to_string(i);
          syscall(SYS_renameat2, dir, u.c_str(), dir, victim.c_str(), RENAME_EXCHANGE);
          // now and then: most steps then meet a file as it was checked,
          // some a file swapped in at any point of the step
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
        close(dir);
      });
    }
    int done = 0, left = 0;
    for (int i = 0; i < kPairs; ++i) {
      Outcome o = s.apply(static_cast<size_t>(i), 0, 1, action, ActOptions{});
      (o.done ? done : left) += 1;
    }
    stop = true;
    for (auto& th : swappers) th.join();
    if (rep < 3) std::printf("%s: %d done, %d left alone, %d files brought in\n", action_name(action), done,
                left, brought.load());

    std::map<std::string, int> seen;
    contents(t.path("r"), seen);
    for (int id = 0; id < brought.load(); ++id) {
      EXPECT_EQ(seen["brought in " + std::to_string(id)], 1) << "file " << id;
    }
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_GE(seen["pair " + std::to_string(i) + " "], 1) << "pair " << i;
    }
    // No temporary and no holding directory stays.
    for (const char* sub : {"r/d", "r/k", "r/u"}) {
      DIR* d = opendir(t.path(sub).c_str());
      ASSERT_TRUE(d);
      while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        EXPECT_EQ(name.find(".zandle-new-"), std::string::npos) << name;
        EXPECT_EQ(name.find(".zandle-delete-"), std::string::npos) << name;
      }
      closedir(d);
    }
  }
}

}  // namespace
