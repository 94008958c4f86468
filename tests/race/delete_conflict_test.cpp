// The guarded delete in several processes at once while other threads keep
// taking the names it works on: new files appear at a name the moment it is
// free, and files swap names. Every file made carries its own number.
//
// Afterwards every file made was either reported removed (once) or is
// still there - at a name the test gave, or beside one as
// NAME.zandle-conflict-N - and no holding directory of a delete is left.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "race_util.h"
#include "test_util.h"
#include "zandle.h"

namespace {

using zandle_test::TempTree;
using namespace std::chrono_literals;

constexpr int kNames = 24;
constexpr int kProcesses = 4;

struct Shared {
  std::atomic<int> removed;
  std::atomic<int> conflicts;  // refusals whose message names a conflict name
  std::atomic<int> stop;
};

std::string name_of(int k) { return "n" + std::to_string(k); }

// The deleting process: registers the root with a scan, then deletes names
// at random until told to stop.
[[noreturn]] void deleter(const std::string& root, Shared* shared, unsigned seed) {
  zandle_test::ScanOutcome scan = zandle_test::run_scan(zandle_test::json_array({root}));
  if (scan.progress != 100) _exit(3);
  std::mt19937 rng(seed);
  while (!shared->stop.load()) {
    const std::string path = root + "/" + name_of(static_cast<int>(rng() % kNames));
    const int r = zandle_delete_file(path.c_str());
    if (r == 1) {
      shared->removed.fetch_add(1);
    } else if (std::string(zandle_last_error()).find("; kept as ") != std::string::npos) {
      shared->conflicts.fetch_add(1);
    }
  }
  _exit(0);
}

TEST(DeleteConflict, NoFileIsHiddenUnderSeveralProcesses) {
  TempTree t;
  t.dir("root");
  const std::string root = t.path("root");
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (shared) Shared{};
  const int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);

  std::atomic<int> made{0};
  const auto make = [&](int k) {
    int fd = openat(dir, name_of(k).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string id = std::to_string(made.fetch_add(1));
    EXPECT_EQ(write(fd, id.data(), id.size()), static_cast<ssize_t>(id.size()));
    close(fd);
  };
  for (int k = 0; k < kNames; ++k) make(k);

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) deleter(root, shared, 1000 + p);
    children.push_back(pid);
  }
  // Started only now: the deleters start threads of their own, which a
  // thread sanitizer refuses in a child forked from a threaded process.
  zandle_race::Watchdog dog("DeleteConflict", 300s);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // A free name is taken at once.
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(i);
      while (!stop.load()) make(static_cast<int>(rng() % kNames));
    });
  }
  // Two files swap names, so that a delete finds another file than it checked.
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    while (!stop.load()) {
      const std::string a = name_of(static_cast<int>(rng() % kNames));
      const std::string b = name_of(static_cast<int>(rng() % kNames));
      syscall(SYS_renameat2, dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(10us);
    }
  });

  std::this_thread::sleep_for(std::chrono::duration<double>(zandle_race::soak_seconds(2)));
  shared->stop.store(1);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "deleter status " << status;
  }
  stop = true;
  for (auto& th : threads) th.join();

  // What is there now.
  const std::regex allowed(R"(n\d+(\.zandle-conflict-\d+)?)");
  std::set<std::string> ids;
  int present = 0, beside = 0;
  DIR* d = opendir(root.c_str());
  ASSERT_TRUE(d);
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EXPECT_TRUE(std::regex_match(name, allowed)) << "left behind: " << name;
    struct stat st;
    ASSERT_EQ(fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    if (!S_ISREG(st.st_mode)) continue;  // a holding directory: reported above
    char buf[32] = {};
    int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GT(read(fd, buf, sizeof buf - 1), 0);
    close(fd);
    EXPECT_TRUE(ids.insert(buf).second) << "file " << buf << " is there twice";
    ++present;
    beside += name.find(".zandle-conflict-") != std::string::npos;
  }
  closedir(d);
  close(dir);
  std::printf("%d files made, %d removed, %d still there (%d beside their name, %d conflicts "
              "reported)\n",
              made.load(), shared->removed.load(), present, beside, shared->conflicts.load());
  EXPECT_GT(shared->removed.load(), 0);
  // Each file is either reported removed or still there: none vanished.
  EXPECT_EQ(present + shared->removed.load(), made.load());
  munmap(shared, sizeof(Shared));
}

}  // namespace
