// The lockstep pass, the way every group is confirmed by default. Each row
// is checked two ways: a file's full hash must equal the one-shot full hash
// of the same file (and XXH64 of its bytes), and two files must share a
// byte class exactly when their bytes, compared here, are equal over the
// recorded size.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dup_internal.h"
#include "test_util.h"

namespace {

using zandle::dup_pass_file;
using zandle::dup_status;
using zandle_test::TempTree;

// The pass reads in chunks of 64 KiB for up to 8 files, of 32 KiB above
// (128 KiB, the thread's buffer, before it held two chunks).
constexpr size_t kWideChunk = 128 * 1024;
constexpr size_t kMidChunk = 64 * 1024;
constexpr size_t kNarrowChunk = 32 * 1024;
// Files of 4 MiB or more are read ahead by helper threads.
constexpr size_t kAheadSize = 4 << 20;
constexpr size_t kPartialBytes = 64 * 1024;

// Where the letters after 'a' differ from 'a'.
enum class Flip { kFirst, kMiddle, kLast, kChunk };

struct PassCase {
  const char* layout;  // one letter per file: equal letters, equal bytes
  Flip flip;
  // One mark per file (none: all '='): '=' as long as recorded, '-' one
  // byte shorter, '+' one byte longer, 'x' no such file.
  const char* lengths;
};

const PassCase kPassCases[] = {
    {"a", Flip::kLast, nullptr},
    {"aa", Flip::kLast, nullptr},
    {"ab", Flip::kFirst, nullptr},
    {"ab", Flip::kLast, nullptr},
    {"aa", Flip::kLast, "=-"},  // shorter than recorded: equal to nothing
    {"aa", Flip::kLast, "=+"},  // longer: equal over the recorded size, own hash
    {"aa", Flip::kLast, "++"},  // both grew by the same byte
    {"aa", Flip::kLast, "x="},
    {"aaaaaaaa", Flip::kLast, nullptr},
    {"aaaabbbb", Flip::kLast, nullptr},
    {"abababab", Flip::kChunk, nullptr},
    {"abcdefgh", Flip::kFirst, nullptr},  // all distinct: the pass stops early
    {"abcdefgh", Flip::kLast, nullptr},
    {"aaaaaaaa", Flip::kMiddle, "=-=+=-x+"},
    {"aaaaaaaaa", Flip::kLast, nullptr},
    {"aaaaaaaab", Flip::kLast, nullptr},
    {"baaaaaaaa", Flip::kChunk, nullptr},  // the first file read is the odd one
    {"aabbccdda", Flip::kMiddle, nullptr},
    {"abcdefghi", Flip::kLast, nullptr},
    {"abcabcabc", Flip::kChunk, "=+-==x=+="},
};

// Sizes 0 and 1 and either side of both chunk widths.
const size_t kPassSizes[] = {0,           1,          kNarrowChunk - 1, kNarrowChunk,
                             kNarrowChunk + 1, kMidChunk - 1, kMidChunk, kMidChunk + 1,
                             kWideChunk - 1, kWideChunk, kWideChunk + 1};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t flip_offset(Flip f, size_t size) {
  switch (f) {
    case Flip::kFirst: return 0;
    case Flip::kMiddle: return size / 2;
    case Flip::kLast: return size - 1;
    case Flip::kChunk: return size > kNarrowChunk ? kNarrowChunk : size - 1;
  }
  return 0;
}

// The files of one row, written to t; returns their paths and contents
// ("" and present=false for a file that is not there).
struct RowFile {
  std::string path;
  std::string bytes;
  bool present = true;
};

std::vector<RowFile> write_row(const TempTree& t, const PassCase& c, size_t size) {
  std::string base(size, '\0');
  unsigned v = 12345;
  for (auto& ch : base) ch = static_cast<char>((v = v * 1103515245u + 12345u) >> 16);
  std::vector<RowFile> out;
  const size_t n = std::strlen(c.layout);
  for (size_t i = 0; i < n; ++i) {
    RowFile f;
    f.path = t.path("f" + std::to_string(i));
    f.bytes = base;
    const int letter = c.layout[i] - 'a';
    if (letter > 0 && size > 0) {
      const size_t off = flip_offset(c.flip, size);
      f.bytes[off] = static_cast<char>(f.bytes[off] ^ letter);
    }
    const char mark = c.lengths ? c.lengths[i] : '=';
    if (mark == '-' && size > 0) f.bytes.pop_back();
    if (mark == '+') f.bytes += 'z';
    if (mark == 'x') {
      f.present = false;
      f.bytes.clear();
      std::remove(f.path.c_str());
    } else {
      t.file("f" + std::to_string(i), f.bytes);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Equal bytes over the recorded size, as the grouping means it.
bool bytes_equal(const RowFile& a, const RowFile& b, size_t size) {
  return a.present && b.present && a.bytes.size() >= size && b.bytes.size() >= size &&
         a.bytes.compare(0, size, b.bytes, 0, size) == 0;
}

TEST(ComparePass, Table) {
  for (const auto& c : kPassCases) {
    for (size_t size : kPassSizes) {
      SCOPED_TRACE(std::string(c.layout) + " lengths " + (c.lengths ? c.lengths : "=") +
                   " flip " + std::to_string(static_cast<int>(c.flip)) + " size " +
                   std::to_string(size));
      TempTree t;
      const std::vector<RowFile> files = write_row(t, c, size);
      const size_t n = files.size();
      std::vector<dup_pass_file> pf(n);
      for (size_t i = 0; i < n; ++i) {
        // markers, to catch a field left unset
        pf[i] = {files[i].path.c_str(), static_cast<int64_t>(size), 0x5eed, 7, 99};
      }
      bool distinct = false;
      ASSERT_EQ(zandle::dup_hash_compare_pass(pf.data(), n, &distinct, nullptr), dup_status::ok);

      bool any_equal = false;
      for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
          if (i == j) continue;
          const bool equal = bytes_equal(files[i], files[j], size);
          any_equal = any_equal || equal;
          if (distinct) continue;
          const bool same_class = pf[i].byte_class >= 0 && pf[i].byte_class == pf[j].byte_class;
          EXPECT_EQ(same_class, equal) << "files " << i << " and " << j;
        }
      }
      // An early stop is only right when no two files are equal; nothing
      // else is computed then.
      if (distinct) {
        EXPECT_FALSE(any_equal);
        for (size_t i = 0; i < n; ++i) {
          EXPECT_EQ(pf[i].full_ok, 0) << "file " << i;
          EXPECT_EQ(pf[i].byte_class, -1) << "file " << i;
        }
        continue;
      }
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        uint64_t one_shot = 0;
        const dup_status r = zandle::dup_hash_full(files[i].path.c_str(), &one_shot);
        EXPECT_EQ(r, files[i].present ? dup_status::ok : dup_status::failed);
        EXPECT_EQ(pf[i].full_ok, files[i].present ? 1 : 0);
        if (!files[i].present) {
          EXPECT_EQ(pf[i].byte_class, -1);
          continue;
        }
        EXPECT_EQ(pf[i].full_hash, one_shot);
        EXPECT_EQ(pf[i].full_hash, XXH64(files[i].bytes.data(), files[i].bytes.size(), 0));
      }
    }
  }
}

// The pass over large files, read ahead by three helper threads, gives
// what it gives alone, and what the bytes say.
TEST(ComparePass, ReadAheadGivesTheSameAnswer) {
  const PassCase kRows[] = {
      {"aa", Flip::kLast, nullptr},
      {"ab", Flip::kFirst, nullptr},   // stops after the first round
      {"ab", Flip::kMiddle, nullptr},
      {"ab", Flip::kLast, nullptr},    // read to the end
      {"aa", Flip::kLast, "=-"},
      {"aa", Flip::kLast, "=+"},
      {"aa", Flip::kLast, "x="},
      {"aab", Flip::kMiddle, nullptr},
      {"abab", Flip::kChunk, "===+"},
      {"aaaaaaaa", Flip::kMiddle, "=-=+=-x+"},
      {"abcdefgh", Flip::kLast, nullptr},
  };
  for (const auto& c : kRows) {
    for (size_t size : {kAheadSize + 100001, kAheadSize}) {
      // a whole number of chunks, for the narrow rows only: it takes time
      if (size == kAheadSize && std::strlen(c.layout) > 3) continue;
      SCOPED_TRACE(std::string(c.layout) + " lengths " + (c.lengths ? c.lengths : "=") +
                   " flip " + std::to_string(static_cast<int>(c.flip)) + " size " +
                   std::to_string(size));
      ASSERT_TRUE(zandle::dup_pass_reads_ahead(static_cast<int64_t>(size), std::strlen(c.layout)));
      TempTree t;
      const std::vector<RowFile> files = write_row(t, c, size);
      const size_t n = files.size();
      std::vector<dup_pass_file> alone(n), ahead(n);
      for (size_t i = 0; i < n; ++i) {
        alone[i] = {files[i].path.c_str(), static_cast<int64_t>(size), 0x5eed, 7, 99};
        ahead[i] = alone[i];
      }
      bool distinct_alone = false, distinct_ahead = false;
      ASSERT_EQ(zandle::dup_hash_compare_pass(alone.data(), n, &distinct_alone, nullptr),
                dup_status::ok);
      zandle::dup_read_ahead board(1);
      std::vector<std::thread> helpers;
      for (int h = 0; h < 3; ++h) helpers.emplace_back([&board] { board.help(); });
      const dup_status r = zandle::dup_hash_compare_pass(ahead.data(), n, &distinct_ahead,
                                                         nullptr, nullptr, &board);
      for (auto& h : helpers) h.join();  // they return once the pass has ended
      ASSERT_EQ(r, dup_status::ok);
      EXPECT_EQ(distinct_ahead, distinct_alone);
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        EXPECT_EQ(ahead[i].full_ok, alone[i].full_ok);
        EXPECT_EQ(ahead[i].full_hash, alone[i].full_hash);
        EXPECT_EQ(ahead[i].byte_class, alone[i].byte_class);
        EXPECT_EQ(ahead[i].read_failed, alone[i].read_failed);
        if (distinct_ahead || !files[i].present) continue;
        EXPECT_EQ(ahead[i].full_hash, XXH64(files[i].bytes.data(), files[i].bytes.size(), 0));
        for (size_t j = 0; j < n; ++j) {
          if (j == i) continue;
          const bool same = ahead[i].byte_class >= 0 && ahead[i].byte_class == ahead[j].byte_class;
          EXPECT_EQ(same, bytes_equal(files[i], files[j], size)) << "and file " << j;
        }
      }
    }
  }
}

// A board whose passes all end without reading ahead lets its helpers go.
TEST(ComparePass, HelpersLeaveWhenNoPassReadsAhead) {
  zandle::dup_read_ahead board(2);
  std::thread helper([&board] { board.help(); });
  board.skip();
  board.skip();
  helper.join();
}

// A pass that throws what the library knows nothing of - at the first pass,
// at a later one, while passes over large files read ahead on the other
// threads and the helpers wait for them - ends the scan with "internal
// error", and its close returns.
TEST(ComparePass, AnythingThrownEndsTheScan) {
  TempTree t;
  unsigned seed = 1;
  // three sets that read ahead (the board counts the two largest), sets
  // read by the worker alone, and a set too wide for one pass
  for (size_t size : {kAheadSize + 3, kAheadSize + 2, kAheadSize + 1}) {
    for (const char* m : {"a", "b", "c"}) {
      t.file_random("big" + std::to_string(size) + m, size, seed);
    }
    ++seed;
  }
  // sets of files too large for their partial reads to keep: each a pass
  for (int i = 0; i < 40; ++i) {
    t.file_random("small" + std::to_string(i % 20) + (i < 20 ? "a" : "b"),
                  kPartialBytes + 1 + static_cast<size_t>(i % 20), 100 + i % 20);
  }
  for (int i = 0; i < 40; ++i) t.file("wide" + std::to_string(i), "same bytes");
  struct Row {
    int first;  // the pass that throws first, from 1
    int threads;
  };
  const Row kRows[] = {{1, 1}, {1, 2}, {1, 4}, {2, 4}, {3, 15}, {5, 3}, {20, 2}};
  for (const Row& row : kRows) {
    SCOPED_TRACE("first " + std::to_string(row.first) + " threads " +
                 std::to_string(row.threads));
    zandle::dup_set_pass_fault(row.first);
    const std::string options = "{\"threads\":" + std::to_string(row.threads) + "}";
    const auto out = zandle_test::run_scan(zandle_test::json_array({t.root()}), options.c_str());
    zandle::dup_set_pass_fault(0);
    EXPECT_EQ(out.progress, -1);
    EXPECT_EQ(out.error, "internal error");
  }
  // and without the fault the same tree scans as ever
  const auto out = zandle_test::run_scan(zandle_test::json_array({t.root()}), "{\"threads\":4}");
  EXPECT_EQ(out.progress, 100) << out.error;
}

// Runs fn in a child process with only the standard streams open and room
// for `spare` more descriptors. Returns the child's exit status.
int run_with_few_descriptors(bool (*fn)(void*), void* arg, rlim_t spare) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<int> open_fds;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') open_fds.push_back(std::atoi(e->d_name));
      }
      closedir(d);
    }
    for (int fd : open_fds) {
      if (fd > 2) close(fd);
    }
    struct rlimit lim = {3 + spare, 3 + spare};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
    _exit(fn(arg) ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr rlim_t kSpare = 5;
constexpr size_t kTwinSize = 100000;  // above 64 KiB: the fallback reads them

struct FewDescriptors {
  std::vector<std::string> paths;  // identical files, more than kSpare
  std::string root;
  std::string document;  // the scan's document with no limit
};

bool few_descriptor_checks(void* p) {
  const auto* a = static_cast<const FewDescriptors*>(p);
  bool ok = true;
  auto check = [&ok](bool cond, const char* what) {
    if (!cond) {
      std::fprintf(stderr, "few descriptors: %s\n", what);
      ok = false;
    }
  };
  struct Row { size_t files; dup_status want; };
  const Row kRows[] = {
      {kSpare, dup_status::ok},  // one descriptor each: room enough
      {kSpare + 1, dup_status::no_fds},
      {a->paths.size(), dup_status::no_fds},
  };
  for (const auto& row : kRows) {
    std::vector<dup_pass_file> pf;
    for (size_t i = 0; i < row.files; ++i) {
      pf.push_back({a->paths[i].c_str(), static_cast<int64_t>(kTwinSize), 0, 0, -1});
    }
    bool distinct = false;
    const dup_status r = zandle::dup_hash_compare_pass(pf.data(), pf.size(), &distinct, nullptr);
    check(r == row.want, row.want == dup_status::ok ? "pass within the limit" : "pass beyond the limit");
    // every descriptor the pass opened is closed again
    const int fd = dup(0);
    check(fd == 3, "descriptors left open");
    if (fd >= 0) close(fd);
  }
  // The scan falls back to hashing and comparing file by file, and gives
  // the same document.
  auto out = zandle_test::run_scan(zandle_test::json_array({a->root}));
  check(out.progress == 100, "scan finished");
  check(out.results == a->document, "same document as with no limit");
  if (out.results != a->document) {
    std::fprintf(stderr, "%s\n%s\n", a->document.c_str(), out.results.c_str());
  }
  return ok;
}

TEST(ComparePass, OutOfDescriptorsFallsBack) {
  TempTree t;
  FewDescriptors a;
  for (int i = 0; i < 9; ++i) {
    const std::string rel = "twin" + std::to_string(i);
    t.file_random(rel, kTwinSize, 4, i == 8 ? std::vector<size_t>{kTwinSize - 1}
                                            : std::vector<size_t>{});
    a.paths.push_back(t.path(rel));
  }
  a.root = t.root();
  auto out = zandle_test::run_scan(zandle_test::json_array({a.root}));
  ASSERT_EQ(out.progress, 100) << out.error;
  ASSERT_NE(out.results.find("\"groups\":[{"), std::string::npos) << out.results;
  a.document = out.results;
  EXPECT_EQ(run_with_few_descriptors(few_descriptor_checks, &a, kSpare), 0);
}

}  // namespace
