// Files that change between the walk and their reading: the worker must
// never wait on what took a file's place, and with "report_unreadable" a
// file that could not be read is listed rather than lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "abi_support.h"
#include "zandle.h"

namespace {

using host::Skip;
using zandle_test::TempTree;

constexpr const char* kTen = "0123456789";

// While scans of r/ run, its files are one by one replaced by fifos and
// back. A fifo opened for reading the ordinary way waits for a writer that
// never comes; every scan must still end, and close at once.
TEST(ReadFaults, FileTurnedFifoNeverBlocks) {
  TempTree t;
  constexpr int kFiles = 24;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(t.path("r/f" + std::to_string(i)));
    t.file("r/f" + std::to_string(i), kTen);
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      for (const auto& p : paths) {
        unlink(p.c_str());
        mkfifo(p.c_str(), 0644);
        std::this_thread::yield();
        unlink(p.c_str());
        std::ofstream(p, std::ios::binary) << kTen;
      }
    }
  });
  const char* kOptions[] = {"{\"threads\":1}", "{\"threads\":4}",
                            "{\"threads\":4,\"report_unreadable\":true}"};
  for (int round = 0; round < 30 && !::testing::Test::HasFailure(); ++round) {
    const char* options = kOptions[round % 3];
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + " " + options);
    int id = zandle_scan_start(host::dirs({t.path("r")}).c_str(), options);
    ASSERT_GT(id, 0) << zandle_last_error();
    if (round % 5 == 4) {
      EXPECT_EQ(zandle_scan_close(id), 0);  // at once, whatever it was doing
      continue;
    }
    EXPECT_EQ(host::wait_end(id), 100);
    char* text = zandle_scan_results(id);
    host::Results r = host::parse(text ? text : "");
    zandle_free_string(text);
    EXPECT_TRUE(r.ok);
    for (const auto& g : r.groups) EXPECT_EQ(g.size, 10);
    if (::testing::Test::HasFailure()) {
      // let a reader stuck in open go, so that the close below returns
      for (const auto& p : paths) {
        int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
    }
    EXPECT_EQ(zandle_scan_close(id), 0);
  }
  stop.store(true);
  swapper.join();
}

}  // namespace
