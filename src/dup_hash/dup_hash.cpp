// Content identity: XXH64 (seed 0) of a file's first 64 KiB and of its whole
// content, and the byte-by-byte comparison that confirms a group.
//
// Files are read with plain read(2) into one buffer per thread, sized to
// stay in cache; no stdio on these paths. xxHash is compiled in inline, so
// a hash state lives on the stack and every update is a direct call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "dup_internal.h"

#ifdef __has_feature
#define ZANDLE_HAS_FEATURE(x) __has_feature(x)
#else
#define ZANDLE_HAS_FEATURE(x) 0
#endif

namespace zandle {
namespace {

constexpr size_t kChunk = kReadBuffer;

// Opens a collected file for reading, as dup_expect says.
dup_fd open_collected(int dirfd, const char* path, dup_expect want) {
  dup_fd fd(openat(dirfd, path,
                   O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (want.follow ? 0 : O_NOFOLLOW)));
  if (!fd) return fd;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (want.size >= 0 && st.st_size != want.size)) {
    fd.reset();
    errno = EINVAL;  // not a shortage of descriptors
  }
  return fd;
}

// Reads until n bytes are in or the file ends. Returns the count, or -1 on
// a read error.
ssize_t read_full(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The caller's read buffer, or one of our own for this call.
class ReadBuffer {
 public:
  explicit ReadBuffer(unsigned char* given)
      : own_(given ? dup_io_buffer() : dup_io_buffer(kReadBuffer)), buf_(given ? given : own_.data()) {}
  unsigned char* get() const { return buf_; }

 private:
  dup_io_buffer own_;
  unsigned char* buf_;
};

bool cancel_set(const std::atomic<int32_t>* cancel) {
  return cancel && cancel->load(std::memory_order_acquire) != 0;
}

}  // namespace

void dup_own_descriptor_table() noexcept {
#if defined(__SANITIZE_THREAD__) || ZANDLE_HAS_FEATURE(thread_sanitizer)
  // ThreadSanitizer keeps one table of descriptor numbers for the process;
  // the same number open in two tables at once would look like a race.
  return;
#else
  // 0-2 stay: the C library and a sanitizer's report write to 2.
  (void)close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
#endif
}

dup_status dup_hash_partial(const char* path, int64_t size, uint64_t* out,
                            unsigned char* given, dup_expect want) {
  return dup_hash_partial_at(AT_FDCWD, path, size, out, given, want);
}

dup_status dup_hash_partial_at(int dirfd, const char* path, int64_t size, uint64_t* out,
                               unsigned char* given, dup_expect want) {
  if (!path || !out || size < 0) return dup_status::failed;
  dup_fd fd = open_collected(dirfd, path, want);
  if (!fd) return dup_status::failed;
  const size_t n = static_cast<uint64_t>(size) < kPartialBytes ? static_cast<size_t>(size)
                                                                : kPartialBytes;
  ReadBuffer rb(given);
  unsigned char* buf = rb.get();
  if (read_full(fd.get(), buf, n) != static_cast<ssize_t>(n)) return dup_status::failed;
  *out = XXH64(buf, n, 0);
  return dup_status::ok;
}

dup_status dup_hash_full(const char* path, uint64_t* out, const std::atomic<int32_t>* cancel,
                         unsigned char* given, dup_expect want) {
  if (!path || !out) return dup_status::failed;
  dup_fd fd = open_collected(AT_FDCWD, path, want);
  if (!fd) return dup_status::failed;
  XXH64_state_t state;
  XXH64_reset(&state, 0);
  ReadBuffer rb(given);
  unsigned char* buf = rb.get();
  while (true) {
    if (cancel_set(cancel)) return dup_status::cancelled;
    ssize_t r = read_full(fd.get(), buf, kChunk);
    if (r < 0) return dup_status::failed;
    if (r == 0) break;
    XXH64_update(&state, buf, static_cast<size_t>(r));
    if (static_cast<size_t>(r) < kChunk) break;
  }
  *out = XXH64_digest(&state);
  return dup_status::ok;
}

dup_status dup_files_equal(const char* path_a, const char* path_b, int64_t size,
                           const std::atomic<int32_t>* cancel, unsigned char* given,
                           dup_expect want_a, dup_expect want_b, int* unreadable) {
  int ignored;
  int& failed = unreadable ? *unreadable : ignored;
  failed = 0;
  if (!path_a || !path_b) return dup_status::differ;
  if (std::strcmp(path_a, path_b) == 0) return dup_status::ok;
  dup_fd a = open_collected(AT_FDCWD, path_a, want_a);
  if (!a) {
    failed = kUnreadableA;
    return dup_status::differ;
  }
  dup_fd b = open_collected(AT_FDCWD, path_b, want_b);
  if (!b) {
    failed = kUnreadableB;
    return dup_status::differ;
  }
  constexpr size_t kHalf = kChunk / 2;
  ReadBuffer buffer(given);
  unsigned char* buf_a = buffer.get();
  unsigned char* buf_b = buf_a + kHalf;
  int64_t remaining = size;
  while (remaining > 0) {
    if (cancel_set(cancel)) return dup_status::cancelled;
    size_t chunk = remaining < static_cast<int64_t>(kHalf) ? static_cast<size_t>(remaining)
                                                            : kHalf;
    ssize_t ra = read_full(a.get(), buf_a, chunk);
    ssize_t rb = read_full(b.get(), buf_b, chunk);
    if (ra < 0 || rb < 0) {
      failed = (ra < 0 ? kUnreadableA : 0) | (rb < 0 ? kUnreadableB : 0);
      return dup_status::differ;
    }
    if (ra != static_cast<ssize_t>(chunk) || rb != ra) return dup_status::differ;
    if (std::memcmp(buf_a, buf_b, chunk) != 0) return dup_status::differ;
    remaining -= static_cast<int64_t>(chunk);
  }
  return dup_status::ok;
}

}  // namespace zandle

namespace zandle {
namespace {

// One file of a lockstep pass.
struct PassState {
  dup_fd fd;
  int32_t cls = -1;     // current byte class, -1 once out of every class
  bool failed = false;  // read error: no full hash
  bool eof = false;     // reached the end of the file
  // Set when the file's content is no longer its class's: it ended early
  // or goes on past the size it was collected with. It then hashes alone.
  bool own = false;
  XXH64_state_t hash;
  explicit PassState(const dup_pass_file& f) : fd(open_collected(AT_FDCWD, f.path, f.want)) {}
};

// A set of files whose bytes have been equal so far. Its hash state covers
// the rounds before the current one and stands for every member: identical
// bytes need hashing once.
struct PassClass {
  XXH64_state_t hash;
  dup_io_buffer ref;       // this round's chunk of the first member read
  bool has_ref = false;
  std::vector<int32_t> splits;  // classes split off it this round, in order
};

}  // namespace

dup_status dup_hash_compare_pass(dup_pass_file* files, size_t n, bool* all_distinct,
                                 const std::atomic<int32_t>* cancel, unsigned char* given) {
  *all_distinct = false;
  if (n == 0) return dup_status::ok;
  const int64_t size = files[0].size;
  // Narrower chunks for wide passes keep the buffers of many classes small.
  size_t chunk = n <= 8 ? kChunk : 32 * 1024;
  // buffers no larger than the files, plus one byte to see the end
  if (size >= 0 && static_cast<uint64_t>(size) < chunk) chunk = static_cast<size_t>(size) + 1;

  std::vector<PassState> st;
  st.reserve(n);
  auto tell_failures = [&] {
    for (size_t i = 0; i < n; ++i) files[i].read_failed = st[i].failed ? 1 : 0;
  };
  for (size_t i = 0; i < n; ++i) {
    st.emplace_back(files[i]);
    files[i].full_ok = 0;
    files[i].byte_class = -1;
    files[i].read_failed = 0;
    if (!st[i].fd) {
      if (errno == EMFILE || errno == ENFILE) return dup_status::no_fds;
      st[i].failed = true;
      continue;
    }
    st[i].cls = 0;
  }

  std::vector<PassClass> cls(1);
  XXH64_reset(&cls[0].hash, 0);
  ReadBuffer rb(given);
  unsigned char* const spare = rb.get();

  // The file stops sharing its class's hash: it takes the class's state as
  // it was before this round, plus the bytes it read in this round.
  auto go_alone = [&](PassState& f, const XXH64_state_t& before, const unsigned char* data,
                      size_t len) {
    f.own = true;
    f.hash = before;
    XXH64_update(&f.hash, data, len);
  };

  for (int64_t offset = 0; offset < size;) {
    if (cancel_set(cancel)) return dup_status::cancelled;
    const size_t want =
        size - offset < static_cast<int64_t>(chunk) ? static_cast<size_t>(size - offset) : chunk;
    // In the last round one byte more is asked for: a file that gives
    // exactly `want` has ended, and needs no further read to show it.
    const size_t ask = want < chunk ? want + 1 : want;
    for (auto& c : cls) {
      c.splits.clear();
      c.has_ref = false;
    }

    for (size_t i = 0; i < n; ++i) {
      PassState& f = st[i];
      if (f.failed || f.eof) continue;
      const int32_t c = f.cls;
      unsigned char* dst;
      if (c >= 0 && !cls[c].has_ref) {
        if (cls[c].ref.size() < chunk) cls[c].ref.reset(chunk);
        dst = cls[c].ref.data();
      } else {
        dst = spare;
      }
      ssize_t got = read_full(f.fd.get(), dst, ask);
      if (got < 0) {
        f.failed = true;
        f.cls = -1;
        continue;
      }
      const size_t len = static_cast<size_t>(got);
      if (c < 0) {  // already alone: only its hash goes on
        XXH64_update(&f.hash, dst, len);
        if (len < ask) f.eof = true;
        continue;
      }
      if (len < want) {
        // shorter than when it was collected: equal to nothing
        go_alone(f, cls[c].hash, dst, len);
        f.eof = true;
        f.cls = -1;
        continue;
      }
      if (len < ask) f.eof = true;
      // the byte past the collected size: the file grew meanwhile
      const bool grew = len > want;
      if (dst != spare) {
        cls[c].has_ref = true;
        if (grew) go_alone(f, cls[c].hash, dst, len);
        continue;
      }
      if (std::memcmp(spare, cls[c].ref.data(), want) != 0) {
        // It leaves its class: join a class split off it this round with
        // the same bytes, or start one.
        int32_t to = -1;
        for (int32_t sc : cls[c].splits) {
          if (std::memcmp(spare, cls[sc].ref.data(), want) == 0) {
            to = sc;
            break;
          }
        }
        if (to < 0) {
          to = static_cast<int32_t>(cls.size());
          cls.emplace_back();
          cls[to].hash = cls[c].hash;
          cls[to].ref.reset(chunk);
          std::memcpy(cls[to].ref.data(), spare, want);
          cls[to].has_ref = true;
          cls[c].splits.push_back(to);
        }
        f.cls = to;
      }
      if (grew) go_alone(f, cls[c].hash, spare, len);
    }
    for (auto& c : cls) {
      if (c.has_ref) XXH64_update(&c.hash, c.ref.data(), want);
    }
    offset += static_cast<int64_t>(want);

    // Stop once no class has two members: no group can come of the rest.
    std::vector<int32_t> count(cls.size(), 0);
    bool pair = false;
    for (const auto& f : st) {
      if (f.cls >= 0 && ++count[static_cast<size_t>(f.cls)] == 2) pair = true;
    }
    if (!pair) {
      *all_distinct = true;
      tell_failures();
      return dup_status::ok;
    }
  }

  // The full hash covers the whole current content, as a file-by-file hash
  // would: a file that goes on past its size hashes the rest alone.
  for (size_t i = 0; i < n; ++i) {
    PassState& f = st[i];
    while (!f.failed && !f.eof) {
      if (cancel_set(cancel)) return dup_status::cancelled;
      ssize_t got = read_full(f.fd.get(), spare, chunk);
      if (got < 0) {
        f.failed = true;
        break;
      }
      if (got == 0) {
        f.eof = true;
        break;
      }
      if (!f.own) {
        f.own = true;
        f.hash = cls[static_cast<size_t>(f.cls)].hash;
      }
      XXH64_update(&f.hash, spare, static_cast<size_t>(got));
      if (static_cast<size_t>(got) < chunk) f.eof = true;
    }
    if (f.failed) continue;
    files[i].full_hash = XXH64_digest(f.own ? &f.hash : &cls[static_cast<size_t>(f.cls)].hash);
    files[i].full_ok = 1;
    files[i].byte_class = f.cls;
  }
  tell_failures();
  return dup_status::ok;
}

}  // namespace zandle
