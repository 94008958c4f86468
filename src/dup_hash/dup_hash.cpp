// Content identity: XXH64 (seed 0) of a file's first 64 KiB and of its whole
// content, and the byte-by-byte comparison that confirms a group.
//
// Files are read with plain read(2) into one buffer per thread, sized to
// stay in cache; no stdio on these paths. xxHash is compiled in inline, so
// a hash state lives on the stack and every update is a direct call.
#include <fcntl.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "dup_internal.h"

namespace zandle {
namespace {

constexpr size_t kPartialBytes = 65536;
constexpr size_t kChunk = kReadBuffer;

class Fd {
 public:
  explicit Fd(const char* path, int dirfd = AT_FDCWD)
      : fd_(openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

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
      : own_(given ? nullptr : new unsigned char[kReadBuffer]), buf_(given ? given : own_.get()) {}
  unsigned char* get() const { return buf_; }

 private:
  std::unique_ptr<unsigned char[]> own_;
  unsigned char* buf_;
};

bool cancel_set(const std::atomic<int32_t>* cancel) {
  return cancel && cancel->load(std::memory_order_acquire) != 0;
}

}  // namespace

int dup_hash_partial(const char* path, int64_t size, uint64_t* out, unsigned char* given) {
  return dup_hash_partial_at(AT_FDCWD, path, size, out, given);
}

int dup_hash_partial_at(int dirfd, const char* path, int64_t size, uint64_t* out,
                        unsigned char* given) {
  if (!path || !out || size < 0) return -1;
  Fd fd(path, dirfd);
  if (!fd) return -1;
  const size_t n = static_cast<uint64_t>(size) < kPartialBytes ? static_cast<size_t>(size)
                                                                : kPartialBytes;
  ReadBuffer rb(given);
  unsigned char* buf = rb.get();
  if (read_full(fd.get(), buf, n) != static_cast<ssize_t>(n)) return -1;
  *out = XXH64(buf, n, 0);
  return 0;
}

int dup_hash_full(const char* path, uint64_t* out, const std::atomic<int32_t>* cancel,
                  unsigned char* given) {
  if (!path || !out) return -1;
  Fd fd(path);
  if (!fd) return -1;
  XXH64_state_t state;
  XXH64_reset(&state, 0);
  ReadBuffer rb(given);
  unsigned char* buf = rb.get();
  while (true) {
    if (cancel_set(cancel)) return kCancelled;
    ssize_t r = read_full(fd.get(), buf, kChunk);
    if (r < 0) return -1;
    if (r == 0) break;
    XXH64_update(&state, buf, static_cast<size_t>(r));
    if (static_cast<size_t>(r) < kChunk) break;
  }
  *out = XXH64_digest(&state);
  return 0;
}

int dup_files_equal(const char* path_a, const char* path_b, int64_t size,
                    const std::atomic<int32_t>* cancel, unsigned char* given) {
  if (!path_a || !path_b) return 0;
  if (std::strcmp(path_a, path_b) == 0) return 1;
  Fd a(path_a);
  if (!a) return 0;
  Fd b(path_b);
  if (!b) return 0;
  constexpr size_t kHalf = kChunk / 2;
  ReadBuffer buffer(given);
  unsigned char* buf_a = buffer.get();
  unsigned char* buf_b = buf_a + kHalf;
  int64_t remaining = size;
  while (remaining > 0) {
    if (cancel_set(cancel)) return kCancelled;
    size_t chunk = remaining < static_cast<int64_t>(kHalf) ? static_cast<size_t>(remaining)
                                                            : kHalf;
    ssize_t ra = read_full(a.get(), buf_a, chunk);
    ssize_t rb = read_full(b.get(), buf_b, chunk);
    if (ra != static_cast<ssize_t>(chunk) || rb != ra) return 0;
    if (std::memcmp(buf_a, buf_b, chunk) != 0) return 0;
    remaining -= static_cast<int64_t>(chunk);
  }
  return 1;
}

}  // namespace zandle

namespace zandle {
namespace {

// One file of a lockstep pass.
struct PassState {
  Fd fd;
  XXH64_state_t hash;
  int32_t cls = -1;    // current byte class, -1 once out of every class
  bool failed = false; // read error: no full hash
  bool eof = false;    // reached the end of the file
  explicit PassState(const char* path) : fd(path) {}
};

}  // namespace

int dup_hash_compare_pass(dup_pass_file* files, size_t n, bool* all_distinct,
                          const std::atomic<int32_t>* cancel, unsigned char* given) {
  *all_distinct = false;
  if (n == 0) return 0;
  const int64_t size = files[0].size;
  // Narrower chunks for wide passes keep the buffers of many classes small.
  size_t chunk = n <= 8 ? kChunk : 32 * 1024;
  // buffers no larger than the files, plus one byte to see the end
  if (size >= 0 && static_cast<uint64_t>(size) < chunk) chunk = static_cast<size_t>(size) + 1;

  std::vector<PassState> st;
  st.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    st.emplace_back(files[i].path);
    files[i].full_ok = 0;
    files[i].byte_class = -1;
    if (!st[i].fd) {
      if (errno == EMFILE || errno == ENFILE) return kPassNoFds;
      st[i].failed = true;
      continue;
    }
    XXH64_reset(&st[i].hash, 0);
    st[i].cls = 0;
  }

  // bufs[c] holds this round's chunk of class c's first readable member.
  std::vector<std::vector<unsigned char>> bufs(1);
  std::vector<size_t> ref_len(1, 0);
  ReadBuffer rb(given);
  unsigned char* const spare = rb.get();
  // Classes split off a class during the current round, in creation order.
  std::vector<std::vector<int32_t>> splits(1);
  std::vector<char> has_ref(1, 0);
  int32_t n_classes = 1;

  auto new_class = [&]() {
    bufs.emplace_back();
    ref_len.push_back(0);
    splits.emplace_back();
    has_ref.push_back(0);
    return n_classes++;
  };

  for (int64_t offset = 0; offset < size;) {
    if (cancel_set(cancel)) return kCancelled;
    const size_t want =
        size - offset < static_cast<int64_t>(chunk) ? static_cast<size_t>(size - offset) : chunk;
    // In the last round one byte more is asked for: a file that gives
    // exactly `want` has ended, and needs no further read to show it.
    const size_t ask = want < chunk ? want + 1 : want;
    for (auto& s : splits) s.clear();
    std::fill(has_ref.begin(), has_ref.end(), 0);

    for (size_t i = 0; i < n; ++i) {
      PassState& f = st[i];
      if (f.failed || f.eof) continue;
      const int32_t c = f.cls;
      unsigned char* dst;
      if (c >= 0 && !has_ref[c]) {
        if (bufs[c].size() < chunk) bufs[c].resize(chunk);
        dst = bufs[c].data();
      } else {
        dst = spare;
      }
      ssize_t got = read_full(f.fd.get(), dst, ask);
      if (got < 0) {
        f.failed = true;
        f.cls = -1;
        continue;
      }
      XXH64_update(&f.hash, dst, static_cast<size_t>(got));
      if (static_cast<size_t>(got) < want) {
        // shorter than when it was collected: equal to nothing
        f.eof = true;
        f.cls = -1;
        continue;
      }
      if (static_cast<size_t>(got) < ask) f.eof = true;
      if (c < 0) continue;
      if (dst != spare) {
        has_ref[c] = 1;
        ref_len[c] = want;
        continue;
      }
      if (std::memcmp(spare, bufs[c].data(), want) == 0) continue;
      // It leaves its class: join a class split off it this round with the
      // same bytes, or start one.
      int32_t to = -1;
      for (int32_t s : splits[c]) {
        if (std::memcmp(spare, bufs[s].data(), want) == 0) {
          to = s;
          break;
        }
      }
      if (to < 0) {
        to = new_class();
        splits[c].push_back(to);
        bufs[to].assign(spare, spare + want);
        bufs[to].resize(chunk);
        has_ref[to] = 1;
        ref_len[to] = want;
      }
      f.cls = to;
    }
    offset += static_cast<int64_t>(want);

    // Stop once no class has two members: no group can come of the rest.
    std::vector<int32_t> count(static_cast<size_t>(n_classes), 0);
    bool pair = false;
    for (const auto& f : st) {
      if (f.cls >= 0 && ++count[static_cast<size_t>(f.cls)] == 2) pair = true;
    }
    if (!pair) {
      *all_distinct = true;
      return 0;
    }
  }

  // The full hash covers the whole current content, as a file-by-file hash
  // would; on a tree that does not change this is one read that returns 0.
  for (size_t i = 0; i < n; ++i) {
    PassState& f = st[i];
    if (f.failed) continue;
    while (!f.eof) {
      if (cancel_set(cancel)) return kCancelled;
      ssize_t got = read_full(f.fd.get(), spare, chunk);
      if (got < 0) {
        f.failed = true;
        break;
      }
      XXH64_update(&f.hash, spare, static_cast<size_t>(got));
      if (static_cast<size_t>(got) < chunk) f.eof = true;
    }
    if (f.failed) continue;
    files[i].full_hash = XXH64_digest(&f.hash);
    files[i].full_ok = 1;
    files[i].byte_class = f.cls;
  }
  return 0;
}

}  // namespace zandle
