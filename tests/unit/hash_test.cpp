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
using zandle::dup_status;
using zandle_test::TempTree;

constexpr dup_status kOk = dup_status::ok, kFailed = dup_status::failed;
constexpr dup_status kEqual = dup_status::ok, kDiffer = dup_status::differ;

constexpr uint64_t kUntouched = 0x5eed5eed5eed5eedull;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t xxh64(const std::string& bytes, size_t n) {
  return XXH64(bytes.data(), std::min(n, bytes.size()), 0);
}

// The partial hash covers a file of 4 KiB or less whole, the first 4 KiB of
// one of 64 KiB or less, the first 64 KiB of a larger one.
TEST(HashPartialFull, SizesAroundTheFirst4And64KiB) {
  struct Case { size_t size; size_t covered; };
  const Case kCases[] = {{0, 0},          {1, 1},         {100, 100},     {4095, 4095},
                         {4096, 4096},    {4097, 4096},   {65535, 4096},  {65536, 4096},
                         {65537, 65536},  {131072, 65536}, {200000, 65536}};
  TempTree t;
  for (const Case& c : kCases) {
    const size_t size = c.size;
    SCOPED_TRACE("size " + std::to_string(size));
    std::string rel = "f" + std::to_string(size);
    t.file_random(rel, size, static_cast<unsigned>(size) + 1);
    std::string bytes = read_file(t.path(rel));
    ASSERT_EQ(bytes.size(), size);

    uint64_t partial = kUntouched, full = kUntouched;
    ASSERT_EQ(dup_hash_partial(t.path(rel).c_str(), static_cast<int64_t>(size), &partial), kOk);
    ASSERT_EQ(dup_hash_full(t.path(rel).c_str(), &full), kOk);
    EXPECT_EQ(zandle::dup_partial_length(static_cast<int64_t>(size)), c.covered);
    EXPECT_EQ(partial, xxh64(bytes, c.covered));
    EXPECT_EQ(full, xxh64(bytes, bytes.size()));
    EXPECT_EQ(zandle::dup_partial_is_whole(static_cast<int64_t>(size)), c.covered == size);
    if (c.covered == size) {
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
  ASSERT_EQ(dup_hash_partial(t.path("base").c_str(), 200000, &base_partial), kOk);
  ASSERT_EQ(dup_hash_full(t.path("base").c_str(), &base_full), kOk);
  for (const auto& c : kCases) {
    SCOPED_TRACE("flip at " + std::to_string(c.flip));
    t.file_random("other", c.size, 9, {c.flip});
    uint64_t partial = 0, full = 0;
    ASSERT_EQ(dup_hash_partial(t.path("other").c_str(), 200000, &partial), kOk);
    ASSERT_EQ(dup_hash_full(t.path("other").c_str(), &full), kOk);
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
  struct Case { const char* name; size_t on_disk; int64_t size; dup_status want; };
  const Case kCases[] = {
      {"exact", 100, 100, kOk},
      {"file longer than size", 200, 100, kOk},  // only the first size bytes count
      {"truncated below size", 100, 200, kFailed},
      {"truncated to one byte short of 4 KiB", 4095, 4096, kFailed},
      {"truncated to one byte short of 64 KiB", 65535, 65537, kFailed},
      // the cut lies beyond the first 4 KiB of a file of 64 KiB or less
      {"truncated beyond 4 KiB", 65535, 65536, kOk},
      {"truncated to nothing", 0, 1, kFailed},
      // the cut lies beyond the first 64 KiB, so the partial hash cannot see it
      {"truncated beyond 64 KiB", 70000, 200000, kOk},
      {"negative size", 100, -1, kFailed},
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
    if (c.want == kOk) {
      EXPECT_EQ(out, xxh64(bytes, zandle::dup_partial_length(c.size)));
    } else {
      EXPECT_EQ(out, kUntouched);
    }
  }
}

// A partial read asked to keep a small file's bytes keeps them exactly when
// it read the whole file: one of 4 KiB or less that ends at its recorded
// size. Its hash is
// the same as without keeping, in every case.
TEST(HashPartialFull, KeepsTheBytesOfAFileReadWhole) {
  struct Case { const char* name; size_t on_disk; int64_t size; dup_status want; bool kept; };
  const Case kCases[] = {
      {"one byte", 1, 1, kOk, true},
      {"4 KiB less one", 4095, 4095, kOk, true},
      {"4 KiB", 4096, 4096, kOk, true},
      {"grew since the walk", 101, 100, kOk, false},   // hashed over its first 100 bytes
      {"grew at 4 KiB", 4097, 4096, kOk, false},
      {"shorter", 99, 100, kFailed, false},
      {"above 4 KiB", 4097, 4097, kOk, false},         // never read whole here
      {"64 KiB", 65536, 65536, kOk, false},
      {"empty", 0, 0, kOk, true},
  };
  TempTree t;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    t.file_random("f", c.on_disk, 5);
    const std::string bytes = read_file(t.path("f"));
    std::string room(static_cast<size_t>(std::max<int64_t>(c.size, 1)), '\x7f');
    zandle::dup_keep keep{reinterpret_cast<unsigned char*>(&room[0])};
    uint64_t out = kUntouched, plain = kUntouched;
    ASSERT_EQ(dup_hash_partial(t.path("f").c_str(), c.size, &out, nullptr, {}, nullptr, &keep),
              c.want);
    EXPECT_EQ(keep.kept, c.kept);
    if (c.want != kOk) continue;
    ASSERT_EQ(dup_hash_partial(t.path("f").c_str(), c.size, &plain), kOk);
    EXPECT_EQ(out, plain);
    if (c.kept) {
      EXPECT_EQ(room.substr(0, static_cast<size_t>(c.size)), bytes);
      EXPECT_EQ(out, xxh64(bytes, bytes.size()));
    }
  }
}

TEST(HashPartialFull, NullAndMissingFail) {
  TempTree t;
  t.file("f", "abc");
  std::string missing = t.path("missing");
  uint64_t out = kUntouched;
  EXPECT_EQ(dup_hash_partial(nullptr, 3, &out), kFailed);
  EXPECT_EQ(dup_hash_partial(t.path("f").c_str(), 3, nullptr), kFailed);
  EXPECT_EQ(dup_hash_partial(missing.c_str(), 0, &out), kFailed);
  EXPECT_EQ(dup_hash_full(nullptr, &out), kFailed);
  EXPECT_EQ(dup_hash_full(t.path("f").c_str(), nullptr), kFailed);
  EXPECT_EQ(dup_hash_full(missing.c_str(), &out), kFailed);
  EXPECT_EQ(out, kUntouched);
}

TEST(HashFull, HashesTheCurrentContentWhateverTheRecordedSize) {
  TempTree t;
  t.file("f", "first");
  uint64_t before = 0, after = 0;
  ASSERT_EQ(dup_hash_full(t.path("f").c_str(), &before), kOk);
  t.file("f", "first and then some more");
  ASSERT_EQ(dup_hash_full(t.path("f").c_str(), &after), kOk);
  EXPECT_EQ(before, XXH64("first", 5, 0));
  EXPECT_EQ(after, XXH64("first and then some more", 24, 0));
}

TEST(FilesEqual, Table) {
  std::string big(200000, 'x');
  std::string big_last = big;
  big_last.back() = 'y';
  struct Case { const char* name; std::string a, b; int64_t size; dup_status want; };
  const Case kCases[] = {
      {"equal", "hello", "hello", 5, kEqual},
      {"b longer, equal in its first size bytes", "hello", "hello world", 5, kEqual},
      {"differ in the last byte", "hellp", "hello", 5, kDiffer},
      {"differ in the first byte", "jello", "hello", 5, kDiffer},
      {"differ beyond size", "hello!", "hello?", 5, kEqual},  // bytes past size are not compared
      {"equal at six bytes", "hello!", "hello!", 6, kEqual},
      // right after the row above, so that bytes left in the read buffers
      // would agree if the short reads went unnoticed
      {"both shorter than size", "hello", "hello", 6, kDiffer},
      {"one shorter than size", "hello", "hell", 5, kDiffer},
      {"size 0", "a", "b", 0, kEqual},  // nothing to compare
      {"negative size", "a", "b", -1, kEqual},
      {"empty files", "", "", 0, kEqual},
      {"several chunks, equal", big, big, 200000, kEqual},
      {"several chunks, last byte differs", big, big_last, 200000, kDiffer},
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
  EXPECT_EQ(dup_files_equal(missing.c_str(), missing.c_str(), 10), kEqual);
  EXPECT_EQ(dup_files_equal(missing.c_str(), other.c_str(), 10), kDiffer);
  EXPECT_EQ(dup_files_equal(missing.c_str(), other.c_str(), 0), kDiffer);  // both are still opened
  t.file("f", "x");
  EXPECT_EQ(dup_files_equal(t.path("f").c_str(), missing.c_str(), 0), kDiffer);
  EXPECT_EQ(dup_files_equal(nullptr, missing.c_str(), 0), kDiffer);
  EXPECT_EQ(dup_files_equal(missing.c_str(), nullptr, 0), kDiffer);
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
  check(dup_hash_partial(u->open.c_str(), 100, &out) == kOk, "partial hash of a readable file");
  out = kUntouched;
  check(dup_hash_partial(p, 100, &out) == kFailed, "partial hash of an unreadable file");
  check(dup_hash_full(p, &out) == kFailed, "full hash of an unreadable file");
  check(out == kUntouched, "out written");
  check(dup_files_equal(p, u->open.c_str(), 100) == kDiffer, "compare unreadable, readable");
  check(dup_files_equal(u->open.c_str(), p, 100) == kDiffer, "compare readable, unreadable");
  check(dup_files_equal(p, p, 100) == kEqual, "compare of equal path strings");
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
  ASSERT_EQ(dup_hash_full(a.c_str(), &out, &cancel), kOk);
  ASSERT_EQ(dup_files_equal(a.c_str(), b.c_str(), 200000, &cancel), kEqual);

  cancel.store(1);
  out = kUntouched;
  EXPECT_EQ(dup_hash_full(a.c_str(), &out, &cancel), dup_status::cancelled);
  EXPECT_EQ(dup_files_equal(a.c_str(), b.c_str(), 200000, &cancel), dup_status::cancelled);
  // the partial hash is one read and takes no flag
  EXPECT_EQ(dup_hash_partial(a.c_str(), 200000, &out), kOk);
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
    EXPECT_EQ(dup_hash_partial(p.c_str(), 10, &partial, nullptr, c.want), c.ok ? kOk : kFailed);
    EXPECT_EQ(dup_hash_full(p.c_str(), &full, nullptr, nullptr, c.want), c.ok ? kOk : kFailed);
    int unreadable = -1;
    EXPECT_EQ(dup_files_equal(p.c_str(), twin.c_str(), 10, nullptr, nullptr, c.want, {10, false},
                              &unreadable),
              c.ok ? kEqual : kDiffer);
    EXPECT_EQ(unreadable, c.ok ? 0 : zandle::kUnreadableA);
    EXPECT_EQ(dup_files_equal(twin.c_str(), p.c_str(), 10, nullptr, nullptr, {10, false}, c.want,
                              &unreadable),
              c.ok ? kEqual : kDiffer);
    EXPECT_EQ(unreadable, c.ok ? 0 : zandle::kUnreadableB);
    if (c.want.size == 10) {
      zandle::dup_pass_file files[] = {{twin.c_str(), 10, 0, 0, -1, {10, false}},
                                       {p.c_str(), 10, 0, 0, -1, c.want}};
      bool distinct = false;
      ASSERT_EQ(zandle::dup_hash_compare_pass(files, 2, &distinct, nullptr), kOk);
      EXPECT_EQ(files[1].full_ok, c.ok && !distinct ? 1 : 0);
      EXPECT_EQ(distinct, !c.ok);
    }
  }
}

}  // namespace
