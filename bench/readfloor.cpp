// zandle_readfloor: reads a list of files with plain read(2) and says how long
// it took - the floor under any tool that must read the same bytes.
//
// usage: zandle_readfloor [--buf BYTES] [--skew BYTES] [--limit BYTES] [--threads N]
//                         [--runs N] [--shared-fds] < LIST
//
// LIST holds paths separated by NUL bytes. Each file is opened, read into a
// reused buffer of --buf bytes (default 128 KiB) that starts --skew bytes
// past a page boundary (default 64) until its end or until
// --limit bytes (0, the default: whole file), and closed. With --threads N,
// N threads take files from the list in order. Prints one JSON object per
// run: files, bytes read, failures, and the wall seconds from the first open
// to the last close (reading the list is not timed).
//
// Each reading thread has a descriptor table of its own (as the tool's
// threads do), so that opens and closes on one thread do not wait for the
// table's lock on another; --shared-fds measures with one table for all.
//
// The skew matters: where read(2) copies into a buffer that starts 1 to 31
// bytes past a page boundary, the copy out of the page cache runs several
// times slower on some processors (seen on AMD EPYC), and that is where
// malloc puts a block of 128 KiB or more (a page of its own, plus a 16-byte
// header).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Totals {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> failed{0};
};

constexpr size_t kPage = 4096;

struct FreeBuf {
  void operator()(unsigned char* p) const noexcept { std::free(p); }
};

void read_files(const std::vector<std::string>& paths, std::atomic<size_t>& next, size_t buf_size,
                size_t skew, int64_t limit, bool own_table, Totals& t) {
  // 0-2 stay; the list was read before the threads began
  if (own_table) (void)close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
  std::unique_ptr<unsigned char, FreeBuf> mem(static_cast<unsigned char*>(
      std::aligned_alloc(kPage, (buf_size + skew + kPage - 1) / kPage * kPage)));
  if (!mem) {
    std::perror("zandle_readfloor");
    std::exit(1);
  }
  unsigned char* const buf = mem.get() + skew;
  int64_t bytes = 0;
  int64_t failed = 0;
  for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < paths.size();) {
    int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      ++failed;
      continue;
    }
    int64_t got = 0;
    while (limit == 0 || got < limit) {
      size_t want = buf_size;
      if (limit != 0 && limit - got < static_cast<int64_t>(want))
        want = static_cast<size_t>(limit - got);
      ssize_t r = read(fd, buf, want);
      if (r < 0) {
        ++failed;
        break;
      }
      if (r == 0) break;
      got += r;
    }
    close(fd);
    bytes += got;
  }
  t.bytes += bytes;
  t.failed += failed;
}

bool parse_count(const char* s, int64_t* out) {
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (!*s || *end || v < 0) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t buf_size = 128 * 1024, skew = 64, limit = 0, threads = 1, runs = 1;
  bool own_table = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--shared-fds")) {
      own_table = false;
      continue;
    }
    int64_t* dst = nullptr;
    if (!std::strcmp(argv[i], "--buf")) dst = &buf_size;
    else if (!std::strcmp(argv[i], "--skew")) dst = &skew;
    else if (!std::strcmp(argv[i], "--limit")) dst = &limit;
    else if (!std::strcmp(argv[i], "--threads")) dst = &threads;
    else if (!std::strcmp(argv[i], "--runs")) dst = &runs;
    if (!dst || i + 1 == argc || !parse_count(argv[i + 1], dst)) {
      std::fprintf(stderr,
                   "usage: zandle_readfloor [--buf BYTES] [--skew BYTES] [--limit BYTES] "
                   "[--threads N] [--runs N] [--shared-fds] < NUL-separated paths\n");
      return 2;
    }
    ++i;
  }
  buf_size = std::max<int64_t>(buf_size, 1);
  skew %= static_cast<int64_t>(kPage);
  threads = std::clamp<int64_t>(threads, 1, 256);

  std::string list((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::vector<std::string> paths;
  for (size_t pos = 0; pos < list.size();) {
    size_t end = list.find('\0', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) paths.emplace_back(list, pos, end - pos);
    pos = end + 1;
  }

  for (int64_t run = 0; run < runs; ++run) {
    Totals t;
    std::atomic<size_t> next{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int64_t k = 1; k < threads; ++k)
      pool.emplace_back(read_files, std::cref(paths), std::ref(next),
                        static_cast<size_t>(buf_size), static_cast<size_t>(skew), limit,
                        own_table, std::ref(t));
    // alone, this thread has no other table to contend with
    read_files(paths, next, static_cast<size_t>(buf_size), static_cast<size_t>(skew), limit,
               own_table && threads > 1, t);
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"files\":%zu,\"bytes\":%" PRId64 ",\"failed\":%" PRId64
                ",\"seconds\":%.6f,\"threads\":%" PRId64 ",\"buf\":%" PRId64
                ",\"skew\":%" PRId64 ",\"own_fds\":%s}\n",
                paths.size(), t.bytes.load(), t.failed.load(), secs, threads, buf_size, skew,
                own_table ? "true" : "false");
  }
  return 0;
}
