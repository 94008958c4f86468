// Files that change between the walk and their reading: the worker must
// never wait on what took a file's place, and with "report_unreadable" a
// file that could not be read is listed rather than lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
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
    int64_t accounted = 0;
    for (const auto& g : r.groups) {
      EXPECT_EQ(g.size, 10);
      accounted += static_cast<int64_t>(g.files.size());
    }
    if (std::strstr(options, "report_unreadable")) {
      // Every collected file is in a group or listed, but for at most one
      // readable file left without a twin.
      for (const auto& k : r.skipped) accounted += k.reason == "read_failed";
      EXPECT_LE(r.scanned_files - accounted, 1);
    }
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

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files that cannot be read drop out of their groups; with
// "report_unreadable" they are listed too, after the walk's entries and in
// byte order. A file of a size no other file has is never read, and so
// never listed.
TEST(ReadFaults, ReportUnreadable) {
  TempTree t;
  t.file("u/a", kTen);
  t.file("u/b", kTen);
  t.file("u/c", kTen);
  t.file_random("u/big1", 100000, 1);
  t.file_random("u/big2", 100000, 1);
  t.file_random("u/big3", 100000, 1);
  t.file("u/alone", "1234567");
  t.file("u/empty", "");
  t.symlink("../u/c", "l/x");
  t.symlink("../u/a", "l/y");  // readable through the link it was found by
  t.chmod("u/c", 0);
  t.chmod("u/big3", 0);
  t.chmod("u/alone", 0);
  const std::string big = contents(t.path("u/big1"));
  auto u = [&](const char* name) { return t.path(std::string("u/") + name); };
  const std::vector<host::Want> groups = {{kTen, {u("a"), u("b")}}, {big, {u("big1"), u("big2")}}};
  const std::vector<Skip> walk = {{u("empty"), "below_min_size"}};
  const std::string quiet = host::doc(groups, 7, walk);
  const std::string reported =
      host::doc(groups, 7,
                {{u("empty"), "below_min_size"},
                 {u("big3"), "read_failed"},
                 {u("c"), "read_failed"}});
  struct Row {
    std::vector<std::string> roots;
    const char* options;
    std::string want;
  };
  const Row kRows[] = {
      {{t.path("u")}, nullptr, quiet},
      {{t.path("u")}, "{\"report_unreadable\":false}", quiet},
      {{t.path("u")}, "{\"report_unreadable\":true}", reported},
      {{t.path("u")}, "{\"report_unreadable\":true,\"threads\":4}", reported},
      {{t.path("l")},
       "{\"report_unreadable\":true,\"follow_symlinks\":true}",
       host::doc({}, 2, {{t.path("l/x"), "read_failed"}})},
      {{u("c"), u("a"), u("alone")},
       "{\"report_unreadable\":true}",
       host::doc({}, 3, {{u("c"), "read_failed"}})},
  };
  host::as_nobody([&] {
    for (const Row& row : kRows) {
      SCOPED_TRACE(host::dirs(row.roots) + " " + (row.options ? row.options : "NULL"));
      EXPECT_EQ(host::scan_doc(row.roots, row.options), row.want);
    }
  });
}

// A set of large files is read first, then the scan goes on with the
// other sets; as soon as the first set is done, one of its members is
// edited. Its facts in the document must be what it was when the library
// read it, so that a host acting on the document later sees that it is no
// longer the file that was compared (its content is not its group's now).
// The sets read afterwards are smaller in bytes but of larger files, so
// that the progress, which stands at the first size run not yet read,
// moves on exactly when the first set has been read. All sparse: reading
// them takes a while, storing them nothing.
TEST(ReadFaults, FactsShowTheFileAsItWasRead) {
  TempTree t;
  constexpr int64_t kSet = 4 << 20;
  constexpr int kTailPairs = 24;
  t.dir("c/a");
  t.dir("c/tail");
  const std::string keep = t.path("c/a/k"), edited = t.path("c/a/v");
  for (const std::string& p : {keep, edited, t.path("c/a/w")}) host::sparse_file(p, kSet);
  for (int i = 0; i < kTailPairs; ++i) {
    for (const char* m : {"x", "y"}) {
      host::sparse_file(t.path("c/tail/" + std::to_string(i) + m),
                        kSet + (1 << 20) + int64_t{i} * 65536);
    }
  }
  // an old time, so that the edit shows in the times however coarse the clock
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, edited.c_str(), old_times, 0), 0);
  struct stat as_read;
  ASSERT_EQ(stat(edited.c_str(), &as_read), 0);
  const int files = 3 + 2 * kTailPairs;
  // the progress of the first size run: 40 + 55 * (its end) / files
  const int first_run = 40 + 55 * 3 / files;

  host::Scan scan({t.path("c")}, "{\"file_facts\":true,\"threads\":1}");
  ASSERT_GT(scan.id(), 0) << zandle_last_error();
  ASSERT_LT(host::wait_progress(scan.id(), [&](int p) { return p > first_run; }), 96)
      << "the first set was not read before the others";
  const int fd = open(edited.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "edited by hand", 14, kSet / 2), 14);
  close(fd);
  ASSERT_LT(zandle_scan_progress(scan.id()), 96) << "the scan ended before the edit";
  struct stat now;
  ASSERT_EQ(stat(edited.c_str(), &now), 0);
  ASSERT_NE(now.st_mtim.tv_sec, as_read.st_mtim.tv_sec);

  ASSERT_EQ(host::wait_end(scan.id()), 100) << zandle_last_error();
  char* text = zandle_scan_results(scan.id());
  ASSERT_NE(text, nullptr);
  const std::string document = text;
  zandle_free_string(text);
  // The set's group, with the edited member's facts as they were when read
  // and its file's facts as they are now nowhere in the document.
  const std::string group = "{\"hash\":\"" + zandle_test::xxh64_hex(std::string(kSet, '\0')) +
                            "\",\"size\":" + std::to_string(kSet) + ",\"files\":[";
  EXPECT_NE(document.find(group + host::jstr(keep) + "," + host::jstr(edited) + "," +
                          host::jstr(t.path("c/a/w")) + "]"),
            std::string::npos)
      << document;
  const std::string read_facts = host::facts_of_stat(as_read);
  EXPECT_NE(document.find("\"facts\":[" + host::facts_of(keep) + "," + read_facts + ","),
            std::string::npos)
      << document;
  EXPECT_EQ(document.find(host::facts_of(edited)), std::string::npos) << document;
}

// Small files whose size another file shares are opened once: their partial
// read reads them whole and keeps the bytes that then confirm their group.
// Larger ones are opened for their partial read and again to be read whole,
// a file no other shares its size with not at all. Counted by inotify.
TEST(Reads, SmallFilesAreOpenedOnce) {
  TempTree t;
  t.dir("d");
  std::map<std::string, int> want;  // name: opens
  for (int i = 0; i < 30; ++i) {
    const std::string bytes(10 + i, static_cast<char>('a' + i % 26));
    for (const char* m : {"x", "y"}) {
      t.file("d/pair" + std::to_string(i) + m, bytes);
      want["pair" + std::to_string(i) + m] = 1;
    }
    t.file("d/odd" + std::to_string(i), std::string(10 + i, '?'));  // same size, other bytes
    want["odd" + std::to_string(i)] = 1;
  }
  for (int i = 0; i < 20; ++i) {
    t.file("d/byte" + std::to_string(i), std::string(1, static_cast<char>('0' + i % 5)));
    want["byte" + std::to_string(i)] = 1;
  }
  for (const char* n : {"big1", "big2"}) {
    t.file_random(std::string("d/") + n, 100000, 7);
    want[n] = 2;
  }
  t.file("d/alone", std::string(5000, 'z'));
  want["alone"] = 0;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, t.path("d").c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    const std::string options = std::string("{\"threads\":") + threads + "}";
    const host::Results r = host::scan({t.path("d")}, options.c_str());
    EXPECT_EQ(r.groups.size(), 30u + 5u + 1u);
    std::map<std::string, int> opens;
    for (const auto& w : want) opens[w.first] = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if ((ev->mask & IN_OPEN) && !(ev->mask & IN_ISDIR) && ev->len) ++opens[ev->name];
        p += sizeof(inotify_event) + ev->len;
      }
    }
    close(in);
    EXPECT_EQ(opens, want);
  }
}

}  // namespace
