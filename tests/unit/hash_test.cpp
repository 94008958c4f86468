// Content identity: the partial hash (first 64 KiB), the full hash and the
// byte comparison, on small real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "dup_internal.h"
#include "test_util.h"

namespace {

using zandle::dup_files_equal;
using zandle::dup_hash_full;
using zandle::dup_hash_partial;
using zandle_test::TempTree;

constexpr uint64_t kUntouched = 0x5eed5eed5eed5eedull;
constexpr size_t kPartial = 65536;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t xxh64(const std::string& bytes, size_t n) {
  return XXH64(bytes.data(), std::min(n, bytes.size()), 0);
}

TEST(HashPartialFull, SizesAroundTheFirst64KiB) {
  const size_t kSizes[] = {0, 1, 100, 65535, 65536, 65537, 131072, 200000};
  TempTree t;
  for (size_t size : kSizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string rel = "f" + std::to_string(size);
    t.file_random(rel, size, static_cast<unsigned>(size) + 1);
    std::string bytes = read_file(t.path(rel));
    ASSERT_EQ(bytes.size(), size);

    uint64_t partial = kUntouched, full = kUntouched;
    ASSERT_EQ(dup_hash_partial(t.path(rel).c_str(), static_cast<int64_t>(size), &partial), 0);
    ASSERT_EQ(dup_hash_full(t.path(rel).c_str(), &full), 0);
    EXPECT_EQ(partial, xxh64(bytes, kPartial));
    EXPECT_EQ(full, xxh64(bytes, bytes.size()));
    if (size <= kPartial) {
      EXPECT_EQ(partial, full);
    } else {
      EXPECT_NE(partial, full);
    }
  }
}

TEST(HashPartialFull, PartialSeesOnlyTheFirst64KiB) {
  // Files that share their first 64 KiB and differ after it; the last row
  // differs in the last byte of a file of several 64 KiB chunks.
  struct Case { size_t size; size_t flip; bool partial_equal; };
  const Case kCases[] = {
      {200000, 65535, false},  // last byte the partial hash covers
      {200000, 65536, true},   // first byte it does not
      {200000, 150000, true},
      {200000, 199999, true},
  };
  TempTree t;
  t.file_random("base", 200000, 9);
  uint64_t base_partial = 0, base_full = 0;
  ASSERT_EQ(dup_hash_partial(t.path("base").c_str(), 200000, &base_partial), 0);
  ASSERT_EQ(dup_hash_full(t.path("base").c_str(), &base_full), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE("flip at " + std::to_string(c.flip));
    t.file_random("other", c.size, 9, {c.flip});
    uint64_t partial = 0, full = 0;
    ASSERT_EQ(dup_hash_partial(t.path("other").c_str(), 200000, &partial), 0);
    ASSERT_EQ(dup_hash_full(t.path("other").c_str(), &full), 0);
    EXPECT_EQ(partial == base_partial, c.partial_equal);
    EXPECT_NE(full, base_full);
  }
}

// A directory handle for the relative form of the partial hash.
struct DirFd {
  int fd;
  explicit DirFd(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY)) {}
  ~DirFd() {
    if (fd >= 0) close(fd);
  }
};

TEST(HashPartial, SizeArgumentAgainstTheFileOnDisk) {
  struct Case { const char* name; size_t on_disk; int64_t size; int want; };
  const Case kCases[] = {
      {"exact", 100, 100, 0},
      {"file longer than size", 200, 100, 0},  // only the first size bytes count
      {"truncated below size", 100, 200, -1},
      {"truncated to one byte short of 64 KiB", 65535, 65536, -1},
      {"truncated to nothing", 0, 1, -1},
      // the cut lies beyond the first 64 KiB, so the partial hash cannot see it
      {"truncated beyond 64 KiB", 70000, 200000, 0},
      {"negative size", 100, -1, -1},
  };
  TempTree t;
  DirFd dir(t.root());
  ASSERT_GE(dir.fd, 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    t.file_random("f", c.on_disk, 3);
    std::string bytes = read_file(t.path("f"));
    uint64_t out = kUntouched, out_at = kUntouched;
    ASSERT_EQ(dup_hash_partial(t.path("f").c_str(), c.size, &out), c.want);
    ASSERT_EQ(zandle::dup_hash_partial_at(dir.fd, "f", c.size, &out_at), c.want);
    EXPECT_EQ(out_at, out);
    if (c.want == 0) {
      EXPECT_EQ(out, xxh64(bytes, std::min<size_t>(static_cast<size_t>(c.size), kPartial)));
    } else {
      EXPECT_EQ(out, kUntouched);
    }
  }
}

TEST(HashPartialFull, NullAndMissingFail) {
  TempTree t;
  t.file("f", "abc");
  std::string missing = t.path("missing");
  uint64_t out = kUntouched;
  EXPECT_EQ(dup_hash_partial(nullptr, 3, &out), -1);
  EXPECT_EQ(dup_hash_partial(t.path("f").c_str(), 3, nullptr), -1);
  EXPECT_EQ(dup_hash_partial(missing.c_str(), 0, &out), -1);
  EXPECT_EQ(dup_hash_full(nullptr, &out), -1);
  EXPECT_EQ(dup_hash_full(t.path("f").c_str(), nullptr), -1);
  EXPECT_EQ(dup_hash_full(missing.c_str(), &out), -1);
  EXPECT_EQ(out, kUntouched);
}

TEST(HashFull, HashesTheCurrentContentWhateverTheRecordedSize) {
  TempTree t;
  t.file("f", "first");
  uint64_t before = 0, after = 0;
  ASSERT_EQ(dup_hash_full(t.path("f").c_str(), &before), 0);
  t.file("f", "first and then some more");
  ASSERT_EQ(dup_hash_full(t.path("f").c_str(), &after), 0);
  EXPECT_EQ(before, XXH64("first", 5, 0));
  EXPECT_EQ(after, XXH64("first and then some more", 24, 0));
}

TEST(FilesEqual, Table) {
  std::string big(200000, 'x');
  std::string big_last = big;
  big_last.back() = 'y';
  struct Case { const char* name; std::string a, b; int64_t size; int want; };
  const Case kCases[] = {
      {"equal", "hello", "hello", 5, 1},
      {"b longer, equal in its first size bytes", "hello", "hello world", 5, 1},
      {"differ in the last byte", "hellp", "hello", 5, 0},
      {"differ in the first byte", "jello", "hello", 5, 0},
      {"differ beyond size", "hello!", "hello?", 5, 1},  // bytes past size are not compared
      {"equal at six bytes", "hello!", "hello!", 6, 1},
      // right after the row above, so that bytes left in the read buffers
      // would agree if the short reads went unnoticed
      {"both shorter than size", "hello", "hello", 6, 0},
      {"one shorter than size", "hello", "hell", 5, 0},
      {"size 0", "a", "b", 0, 1},  // nothing to compare
      {"negative size", "a", "b", -1, 1},
      {"empty files", "", "", 0, 1},
      {"several chunks, equal", big, big, 200000, 1},
      {"several chunks, last byte differs", big, big_last, 200000, 0},
  };
  TempTree t;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    t.file("a", c.a);
    t.file("b", c.b);
    EXPECT_EQ(dup_files_equal(t.path("a").c_str(), t.path("b").c_str(), c.size), c.want);
    EXPECT_EQ(dup_files_equal(t.path("b").c_str(), t.path("a").c_str(), c.size), c.want);
  }
}

TEST(FilesEqual, EqualPathStringsNeedNoFile) {
  TempTree t;
  std::string missing = t.path("missing");
  std::string other = t.path("other-missing");
  EXPECT_EQ(dup_files_equal(missing.c_str(), missing.c_str(), 10), 1);
  EXPECT_EQ(dup_files_equal(missing.c_str(), other.c_str(), 10), 0);
  EXPECT_EQ(dup_files_equal(missing.c_str(), other.c_str(), 0), 0);  // both are still opened
  t.file("f", "x");
  EXPECT_EQ(dup_files_equal(t.path("f").c_str(), missing.c_str(), 0), 0);
  EXPECT_EQ(dup_files_equal(nullptr, missing.c_str(), 0), 0);
  EXPECT_EQ(dup_files_equal(missing.c_str(), nullptr, 0), 0);
}

struct Unreadable {
  std::string locked;  // mode 000
  std::string open;    // same bytes, readable
};

bool unreadable_checks(void* arg) {
  const auto* u = static_cast<const Unreadable*>(arg);
  const char* p = u->locked.c_str();
  uint64_t out = kUntouched;
  bool ok = true;
  auto check = [&ok](bool cond, const char* what) {
    if (!cond) {
      std::fprintf(stderr, "unprivileged: %s\n", what);
      ok = false;
    }
  };
  // the readable twin proves the child reaches the tree at all
  check(dup_hash_partial(u->open.c_str(), 100, &out) == 0, "partial hash of a readable file");
  out = kUntouched;
  check(dup_hash_partial(p, 100, &out) == -1, "partial hash of an unreadable file");
  check(dup_hash_full(p, &out) == -1, "full hash of an unreadable file");
  check(out == kUntouched, "out written");
  check(dup_files_equal(p, u->open.c_str(), 100) == 0, "compare unreadable, readable");
  check(dup_files_equal(u->open.c_str(), p, 100) == 0, "compare readable, unreadable");
  check(dup_files_equal(p, p, 100) == 1, "compare of equal path strings");
  return ok;
}

TEST(HashPartialFull, UnreadableFileFailsAndComparesUnequal) {
  TempTree t;
  t.file_random("locked", 100, 5);
  t.file_random("open", 100, 5);
  t.chmod("locked", 0);
  Unreadable u{t.path("locked"), t.path("open")};
  EXPECT_EQ(zandle_test::run_unprivileged(unreadable_checks, &u), 0);
}

TEST(HashFullAndCompare, SetCancelFlagGivesCancelled) {
  TempTree t;
  t.file_random("a", 200000, 1);
  t.file_random("b", 200000, 1);
  const std::string a = t.path("a"), b = t.path("b");
  std::atomic<int32_t> cancel{0};
  uint64_t out = kUntouched;
  ASSERT_EQ(dup_hash_full(a.c_str(), &out, &cancel), 0);
  ASSERT_EQ(dup_files_equal(a.c_str(), b.c_str(), 200000, &cancel), 1);

  cancel.store(1);
  out = kUntouched;
  EXPECT_EQ(dup_hash_full(a.c_str(), &out, &cancel), zandle::kCancelled);
  EXPECT_EQ(dup_files_equal(a.c_str(), b.c_str(), 200000, &cancel), zandle::kCancelled);
  // the partial hash is one read and takes no flag
  EXPECT_EQ(dup_hash_partial(a.c_str(), 200000, &out), 0);
}

// A collected file is read only while it is still what the walk found: a
// regular file, of its size, not a link unless reached through one. A fifo
// in its place must fail at once rather than wait for a writer.
TEST(HashPartialFull, WhatAFileMustStillBeWhenOpened) {
  TempTree t;
  t.file("twin", "0123456789");
  t.file("file", "0123456789");
  t.symlink("file", "link");
  t.symlink("/dev/null", "null");
  t.fifo("fifo");
  t.dir("dir");
  struct Case {
    const char* name;
    zandle::dup_expect want;
    bool ok;
  };
  const Case kCases[] = {
      {"file", {}, true},
      {"file", {10, false}, true},
      {"file", {10, true}, true},
      {"file", {9, false}, false},  // no longer of its collected size
      {"file", {11, false}, false},
      {"link", {10, true}, true},
      {"link", {10, false}, false},  // a link where the walk found a file
      {"link", {}, false},
      {"fifo", {10, false}, false},
      {"fifo", {}, false},
      {"null", {0, true}, false},  // a device is no regular file
      {"dir", {}, false},
      {"missing", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.want.size) +
                 (c.want.follow ? " followed" : ""));
    const std::string p = t.path(c.name), twin = t.path("twin");
    uint64_t partial = kUntouched, full = kUntouched;
    EXPECT_EQ(dup_hash_partial(p.c_str(), 10, &partial, nullptr, c.want), c.ok ? 0 : -1);
    EXPECT_EQ(dup_hash_full(p.c_str(), &full, nullptr, nullptr, c.want), c.ok ? 0 : -1);
    int unreadable = -1;
    EXPECT_EQ(dup_files_equal(p.c_str(), twin.c_str(), 10, nullptr, nullptr, c.want, {10, false},
                              &unreadable),
              c.ok ? 1 : 0);
    EXPECT_EQ(unreadable, c.ok ? 0 : zandle::kUnreadableA);
    EXPECT_EQ(dup_files_equal(twin.c_str(), p.c_str(), 10, nullptr, nullptr, {10, false}, c.want,
                              &unreadable),
              c.ok ? 1 : 0);
    EXPECT_EQ(unreadable, c.ok ? 0 : zandle::kUnreadableB);
    if (c.want.size == 10) {
      zandle::dup_pass_file files[] = {{twin.c_str(), 10, 0, 0, -1, {10, false}},
                                       {p.c_str(), 10, 0, 0, -1, c.want}};
      bool distinct = false;
      ASSERT_EQ(zandle::dup_hash_compare_pass(files, 2, &distinct, nullptr), 0);
      EXPECT_EQ(files[1].full_ok, c.ok && !distinct ? 1 : 0);
      EXPECT_EQ(distinct, !c.ok);
    }
  }
}

}  // namespace
