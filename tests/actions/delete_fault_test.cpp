// Faults of the file system, injected by this program's own unlinkat,
// renameat2 and pread, which stand in for the C library's (in libzandle.so
// and in the actions library linked here) while armed:
//   - zandle_delete_file where a file can be neither removed nor put back:
//     the message says where it is;
//   - a kept copy that cannot be read (a failing disk): the reason names it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "actions.h"
#include "test_util.h"
#include "zandle.h"

namespace {
std::atomic<bool> g_fail{false};
std::atomic<int> g_renames{0};
std::atomic<bool> g_fail_reads_of_k{false};

bool is_file_k(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n >= 2 && target[n - 2] == '/' && target[n - 1] == 'k';
}
TEST(ReadFault, AKeptCopyThatCannotBeReadIsNamed) {
  zandle_test::TempTree t;
  t.file("r/k", "kept bytes");
  t.file("r/d", "kept bytes");
  auto k = zandle_actions::record_identity(t.path("r/k"));
  auto d = zandle_actions::record_identity(t.path("r/d"));
  ASSERT_TRUE(k && d);
  g_fail_reads_of_k = true;
  zandle_actions::Outcome o = zandle_actions::act(t.path("r/k"), *k, t.path("r/d"), *d,
                                                  zandle_actions::Action::kRemove, {t.path("r")},
                                                  zandle_actions::ActOptions{});
  g_fail_reads_of_k = false;
  EXPECT_FALSE(o.done);
  EXPECT_EQ(o.reason, "cannot read the kept copy " + t.path("r/k") + ": Input/output error");
  EXPECT_TRUE(t.exists("r/d"));
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pread"));
  if (g_fail_reads_of_k.load() && is_file_k(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count, offset);
}

// The first rename (into the holding directory) goes through; the removal
// there and every rename after it fail as on a file system turned
// read-only at that moment.
extern "C" int unlinkat(int dirfd, const char* path, int flags) {
  using Fn = int (*)(int, const char*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "unlinkat"));
  if (g_fail.load() && flags == 0) {
    errno = EROFS;
    return -1;
  }
  return real(dirfd, path, flags);
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat2"));
  if (g_fail.load() && g_renames.fetch_add(1) > 0) {
    errno = EROFS;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

namespace {

TEST(DeleteFault, AFileNeitherRemovedNorPutBackIsNamed) {
  zandle_test::TempTree t;
  t.file("r/victim", "held bytes");
  auto scan = zandle_test::run_scan(zandle_test::json_array({t.path("r")}));
  ASSERT_EQ(scan.progress, 100) << scan.error;
  g_fail = true;
  const int r = zandle_delete_file(t.path("r/victim").c_str());
  g_fail = false;
  EXPECT_EQ(r, -1);
  const std::string msg = zandle_last_error();
  const std::string prefix = "unlink failed; it is held at " + t.path("r/.zandle-delete-");
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  ASSERT_EQ(msg.substr(msg.size() - 7), "/victim") << msg;
  // It is where the message says, whole.
  const std::string held = msg.substr(std::string("unlink failed; it is held at ").size());
  char buf[32] = {};
  const int fd = open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << held;
  EXPECT_EQ(read(fd, buf, sizeof buf), 10);
  close(fd);
  EXPECT_STREQ(buf, "held bytes");
  EXPECT_FALSE(t.exists("r/victim"));
}

}  // namespace
