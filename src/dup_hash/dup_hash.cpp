// Content identity: XXH64 (seed 0) of a file's first bytes and of its whole
// content, and the byte-by-byte comparison that confirms a group, each of
// one file or pair at a time; the lockstep pass over a set is pass.cpp,
// its reading ahead read_ahead.cpp.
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

#include "dup_internal.h"
#include "read_io.h"

#ifdef __has_feature
#define ZANDLE_HAS_FEATURE(x) __has_feature(x)
#else
#define ZANDLE_HAS_FEATURE(x) 0
#endif

namespace zandle {

void dup_facts_from_stat(const struct stat& st, dup_file_facts* facts) {
  if (!facts) return;
  facts->dev = static_cast<uint64_t>(st.st_dev);
  facts->ino = static_cast<uint64_t>(st.st_ino);
  facts->nlink = static_cast<uint64_t>(st.st_nlink);
  facts->size = static_cast<int64_t>(st.st_size);
  facts->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  facts->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  facts->mode = static_cast<uint32_t>(st.st_mode);
  facts->uid = static_cast<uint32_t>(st.st_uid);
  facts->gid = static_cast<uint32_t>(st.st_gid);
}

namespace read_io {

dup_fd open_collected(int dirfd, const char* path, dup_expect want, struct stat* seen) {
  dup_fd fd(openat(dirfd, path,
                   O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (want.follow ? 0 : O_NOFOLLOW)));
  if (!fd) return fd;
  struct stat own;
  struct stat& st = seen ? *seen : own;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (want.size >= 0 && st.st_size != want.size)) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

dup_fd open_noted(int dirfd, const char* path, dup_expect want, dup_file_facts* facts,
                  struct stat* seen) {
  struct stat own;
  struct stat& st = seen ? *seen : own;
  dup_fd fd = open_collected(dirfd, path, want, &st);
  if (fd) dup_facts_from_stat(st, facts);
  return fd;
}

ssize_t read_full(int fd, unsigned char* buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = offset < 0 ? read(fd, buf + got, n - got)
                           : pread(fd, buf + got, n - got,
                                   static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace read_io

using read_io::cancel_set;
using read_io::kChunk;
using read_io::open_collected;
using read_io::open_noted;
using read_io::read_full;
using read_io::ReadBuffer;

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
                            unsigned char* given, dup_expect want, dup_file_facts* facts,
                            dup_keep* keep) {
  return dup_hash_partial_at(AT_FDCWD, path, size, out, given, want, facts, keep);
}

dup_status dup_hash_partial_at(int dirfd, const char* path, int64_t size, uint64_t* out,
                               unsigned char* given, dup_expect want, dup_file_facts* facts,
                               dup_keep* keep) {
  if (!path || !out || size < 0) return dup_status::failed;
  dup_fd fd = open_noted(dirfd, path, want, facts);
  if (!fd) return dup_status::failed;
  const size_t n = dup_partial_length(size);
  ReadBuffer rb(given);
  unsigned char* buf = rb.get();
  if (keep && dup_partial_is_whole(size)) {
    // One byte more than the file should hold, in one read: a file that
    // gives exactly its size has ended there, and its bytes are all of it.
    ssize_t got;
    do {
      got = read(fd.get(), buf, n + 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return dup_status::failed;
    const size_t have = static_cast<size_t>(got);
    if (have < n) {
      // a short read: the rest as ever, and nothing kept
      if (read_full(fd.get(), buf + have, n - have) != static_cast<ssize_t>(n - have)) {
        return dup_status::failed;
      }
    } else if (have == n) {
      std::memcpy(keep->to, buf, n);
      keep->kept = true;
    }
    // n + 1: it grew since the walk, and is hashed over its first n bytes
  } else if (read_full(fd.get(), buf, n) != static_cast<ssize_t>(n)) {
    return dup_status::failed;
  }
  *out = XXH64(buf, n, 0);
  return dup_status::ok;
}

dup_status dup_hash_full(const char* path, uint64_t* out, const std::atomic<int32_t>* cancel,
                         unsigned char* given, dup_expect want, dup_file_facts* facts,
                         dup_read_meter* meter) {
  if (!path || !out) return dup_status::failed;
  dup_fd fd = open_noted(AT_FDCWD, path, want, facts);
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
    if (meter) meter->add(r);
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
