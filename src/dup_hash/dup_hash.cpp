// Content identity: XXH64 (seed 0) of a file's first 64 KiB and of its whole
// content, and the byte-by-byte comparison that confirms a group.
//
// Files are read with plain read(2) into buffers on the calling thread's
// stack, sized to stay in cache; no stdio on these paths.
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dup_internal.h"

namespace zandle {
namespace {

constexpr size_t kPartialBytes = 65536;
constexpr size_t kChunk = 128 * 1024;

class Fd {
 public:
  explicit Fd(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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

struct StateFree {
  void operator()(XXH64_state_t* s) const noexcept { XXH64_freeState(s); }
};

bool cancel_set(const std::atomic<int32_t>* cancel) {
  return cancel && cancel->load(std::memory_order_acquire) != 0;
}

}  // namespace

int dup_hash_partial(const char* path, int64_t size, uint64_t* out) {
  if (!path || !out || size < 0) return -1;
  Fd fd(path);
  if (!fd) return -1;
  const size_t n = static_cast<uint64_t>(size) < kPartialBytes ? static_cast<size_t>(size)
                                                                : kPartialBytes;
  unsigned char buf[kPartialBytes];
  if (read_full(fd.get(), buf, n) != static_cast<ssize_t>(n)) return -1;
  *out = XXH64(buf, n, 0);
  return 0;
}

int dup_hash_full(const char* path, uint64_t* out, const std::atomic<int32_t>* cancel) {
  if (!path || !out) return -1;
  Fd fd(path);
  if (!fd) return -1;
  std::unique_ptr<XXH64_state_t, StateFree> state(XXH64_createState());
  if (!state) return -1;
  XXH64_reset(state.get(), 0);
  unsigned char buf[kChunk];
  while (true) {
    if (cancel_set(cancel)) return kCancelled;
    ssize_t r = read_full(fd.get(), buf, sizeof buf);
    if (r < 0) return -1;
    if (r == 0) break;
    XXH64_update(state.get(), buf, static_cast<size_t>(r));
    if (static_cast<size_t>(r) < sizeof buf) break;
  }
  *out = XXH64_digest(state.get());
  return 0;
}

int dup_files_equal(const char* path_a, const char* path_b, int64_t size,
                    const std::atomic<int32_t>* cancel) {
  if (!path_a || !path_b) return 0;
  if (std::strcmp(path_a, path_b) == 0) return 1;
  Fd a(path_a);
  if (!a) return 0;
  Fd b(path_b);
  if (!b) return 0;
  unsigned char buf_a[kChunk];
  unsigned char buf_b[kChunk];
  int64_t remaining = size;
  while (remaining > 0) {
    if (cancel_set(cancel)) return kCancelled;
    size_t chunk = remaining < static_cast<int64_t>(kChunk) ? static_cast<size_t>(remaining)
                                                             : kChunk;
    ssize_t ra = read_full(a.get(), buf_a, chunk);
    ssize_t rb = read_full(b.get(), buf_b, chunk);
    if (ra != static_cast<ssize_t>(chunk) || rb != ra) return 0;
    if (std::memcmp(buf_a, buf_b, chunk) != 0) return 0;
    remaining -= static_cast<int64_t>(chunk);
  }
  return 1;
}

}  // namespace zandle
