// zandle_delete_file where the file system lets a file be neither removed
// nor put back: the message says where it is. The failures are injected by
// this program's own unlinkat and renameat2, which stand in for the C
// library's in libzandle.so while `g_fail` is set.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "test_util.h"
#include "zandle.h"

namespace {
std::atomic<bool> g_fail{false};
std::atomic<int> g_renames{0};
}  // namespace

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
