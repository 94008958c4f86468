// Content identity: XXH64 (seed 0) of a file's first 64 KiB and of its whole
// content, and the byte-by-byte comparison that confirms a group.
//
// Files are read with plain read(2) into one buffer per thread, sized to
// stay in cache; no stdio on these paths. xxHash is compiled in inline, so
// a hash state lives on the stack and every update is a direct call.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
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

// Opens a collected file for reading, as dup_expect says; *seen (when
// given) gets what the open file is.
dup_fd open_collected(int dirfd, const char* path, dup_expect want, struct stat* seen = nullptr) {
  dup_fd fd(openat(dirfd, path,
                   O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (want.follow ? 0 : O_NOFOLLOW)));
  if (!fd) return fd;
  struct stat own;
  struct stat& st = seen ? *seen : own;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (want.size >= 0 && st.st_size != want.size)) {
    fd.reset();
    errno = EINVAL;  // not a shortage of descriptors
  }
  return fd;
}

void note_facts(const struct stat& st, dup_file_facts* facts) {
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

// Opens a collected file as open_collected does and notes its facts.
dup_fd open_noted(int dirfd, const char* path, dup_expect want, dup_file_facts* facts,
                  struct stat* seen = nullptr) {
  struct stat own;
  struct stat& st = seen ? *seen : own;
  dup_fd fd = open_collected(dirfd, path, want, &st);
  if (fd) note_facts(st, facts);
  return fd;
}

// Reads until n bytes are in or the file ends: from the descriptor's own
// offset, or with offset >= 0 from there, leaving the descriptor's offset
// alone. Returns the count, or -1 on a read error.
ssize_t read_full(int fd, unsigned char* buf, size_t n, int64_t offset = -1) {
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
                            unsigned char* given, dup_expect want, dup_file_facts* facts) {
  return dup_hash_partial_at(AT_FDCWD, path, size, out, given, want, facts);
}

dup_status dup_hash_partial_at(int dirfd, const char* path, int64_t size, uint64_t* out,
                               unsigned char* given, dup_expect want, dup_file_facts* facts) {
  if (!path || !out || size < 0) return dup_status::failed;
  dup_fd fd = open_noted(dirfd, path, want, facts);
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
                         unsigned char* given, dup_expect want, dup_file_facts* facts) {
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

// Chunk of a pass over up to 8 files: the thread's buffer holds two, the
// spare one and the first class's.
constexpr size_t kPassChunk = kReadBuffer / 2;
// Narrower chunks for wide passes keep the buffers of many classes small.
constexpr size_t kWidePassChunk = 32 * 1024;
constexpr size_t kNarrowPass = 8;
// Passes that read ahead: files of at least this size, up to kNarrowPass of
// them, with up to kRingSlots chunks read or being read at once.
constexpr int64_t kAheadMinSize = 4 << 20;
constexpr size_t kRingSlots = 8;
// Threads that read ahead for one pass at a time.
constexpr size_t kHelpersPerPass = 3;


// Memory mapped for one pass's chunks and unmapped after it, so that no
// thread's heap keeps it.
class MappedChunks {
 public:
  explicit MappedChunks(size_t bytes) : len_(bytes + kSkew) {
    void* p = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mem_ = static_cast<unsigned char*>(p);
  }
  MappedChunks(const MappedChunks&) = delete;
  MappedChunks& operator=(const MappedChunks&) = delete;
  ~MappedChunks() { munmap(mem_, len_); }
  // past a page boundary by a cache line, as dup_io_buffer says why
  unsigned char* data() const { return mem_ + kSkew; }

 private:
  static constexpr size_t kSkew = 64;
  unsigned char* mem_;
  size_t len_;
};

// A read that a helper leaves to the pass.
constexpr ssize_t kLeftToPass = -2;

}  // namespace

// The chunks of one pass that reads ahead. Job k reads chunk k / n of file
// k % n into slot k % slots. Jobs are taken in order, by the pass itself or
// by its helpers, and only below `limit`, which the pass moves on as it
// uses up its rounds; a job's slot says when it has been read. The pass
// touches no lock for a chunk a helper read in time, and a helper none but
// the board's.
struct dup_pass_ring {
  const dup_pass_file* files = nullptr;
  const struct stat* opened = nullptr;  // what the pass's own descriptors are
  size_t n = 0;
  int64_t size = 0;
  size_t chunk = 0;
  size_t rounds = 0;  // rounds of n slots
  uint64_t jobs = 0;  // in the whole pass
  unsigned char* mem = nullptr;

  std::atomic<uint64_t> next{0};   // the first job not taken
  std::atomic<uint64_t> limit{0};  // jobs below it may be taken
  // Helpers reading for it, at most kHelpersPerPass. Raised under the
  // board's lock while the ring is open on the board, so that once the pass
  // has taken it off the board and seen none, none comes.
  std::atomic<size_t> helpers{0};
  std::unique_ptr<std::atomic<uint64_t>[]> done;  // per slot: job + 1 once read
  // per slot: what the read gave. Atomic, as a file's late read may land
  // after the pass has dropped the file and moved on past the slot.
  std::unique_ptr<std::atomic<ssize_t>[]> got;
  std::unique_ptr<std::atomic<bool>[]> dropped;   // per file: no longer read
  // where the pass sleeps when it has to wait
  std::mutex mu;
  std::condition_variable ready;
  std::atomic<bool> waiting{false};
  std::atomic<bool> closed{false};  // the pass has ended: helpers leave

  size_t slot(uint64_t job) const { return static_cast<size_t>(job % (rounds * n)); }
  unsigned char* buffer(uint64_t job) const { return mem + slot(job) * chunk; }
  int64_t offset(uint64_t job) const { return static_cast<int64_t>(job / n * chunk); }
  // In the last round one byte more is asked for, as in the pass.
  size_t ask(uint64_t job) const {
    const int64_t left = size - offset(job);
    return left < static_cast<int64_t>(chunk) ? static_cast<size_t>(left) + 1 : chunk;
  }
  // Takes the next job when one may be taken.
  bool take(uint64_t* job) {
    uint64_t k = next.load();
    while (k < limit.load()) {
      if (next.compare_exchange_weak(k, k + 1)) {
        *job = k;
        return true;
      }
    }
    return false;
  }
  void finish(uint64_t job, ssize_t result) {
    got[slot(job)].store(result);
    done[slot(job)].store(job + 1);
    if (waiting.load()) {
      std::lock_guard<std::mutex> lock(mu);
      ready.notify_one();
    }
  }
};

bool dup_pass_reads_ahead(int64_t size, size_t n) {
  return size >= kAheadMinSize && n >= 2 && n <= kNarrowPass;
}

void dup_read_ahead::skip() noexcept {
  std::lock_guard<std::mutex> lock(mu);
  if (--to_come == 0) work.notify_all();
}

namespace {

// Reads the chunks of one pass, as they may be taken, until it ends or has
// no chunk left to give out. Between two chunks it yields the processor
// rather than sleep: the pass moves its limit on every round, far too
// often to wake a thread each time.
void help_one(dup_pass_ring& r) noexcept {
  // this thread's own descriptors for the pass's files
  dup_fd fds[kNarrowPass];
  bool tried[kNarrowPass] = {};
  while (!r.closed.load()) {
    uint64_t job = 0;
    if (!r.take(&job)) {
      if (r.next.load() >= r.jobs) return;
      sched_yield();
      continue;
    }
    const size_t i = static_cast<size_t>(job % r.n);
    ssize_t got = 0;
    if (!r.dropped[i].load()) {
      if (!tried[i]) {
        tried[i] = true;
        struct stat st;
        fds[i] = open_collected(AT_FDCWD, r.files[i].path, r.files[i].want, &st);
        // another file by that name now: the pass reads its own
        if (fds[i] && (st.st_dev != r.opened[i].st_dev || st.st_ino != r.opened[i].st_ino)) {
          fds[i].reset();
        }
      }
      got = fds[i] ? read_full(fds[i].get(), r.buffer(job), r.ask(job), r.offset(job)) : -1;
      if (got < 0) got = kLeftToPass;
    }
    r.finish(job, got);
  }
}

}  // namespace

void dup_read_ahead::help() noexcept {
  std::unique_lock<std::mutex> lock(mu);
  while (true) {
    dup_pass_ring* r = nullptr;
    for (dup_pass_ring* o : open) {
      if (o->helpers.load() < kHelpersPerPass && o->next.load() < o->jobs) {
        r = o;
        break;
      }
    }
    if (!r) {
      if (to_come == 0) return;
      ++idle;
      work.wait(lock);
      --idle;
      continue;
    }
    r->helpers.fetch_add(1);
    lock.unlock();
    help_one(*r);
    // the last touch of the ring: the pass may end it once this is seen
    {
      std::lock_guard<std::mutex> ring_lock(r->mu);
      r->helpers.fetch_sub(1);
      if (r->waiting.load()) r->ready.notify_one();
    }
    lock.lock();
  }
}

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
  int64_t pos = 0;  // bytes read so far
  XXH64_state_t hash;
};

// A set of files whose bytes have been equal so far. Its hash state covers
// the rounds before the current one and stands for every member: identical
// bytes need hashing once.
struct PassClass {
  XXH64_state_t hash;
  const unsigned char* ref = nullptr;  // this round's chunk of the first member read
  // where ref points, when the class keeps its own copy: mapped, so that
  // it goes back to the system with the pass and no thread's heap keeps it
  std::unique_ptr<MappedChunks> copy;
  bool has_ref = false;
  std::vector<int32_t> splits;  // classes split off it this round, in order
};

// The pass's side of its ring: opened on the board, and ended there on
// every way out of the pass, once no helper reads into it any more.
class Ring {
 public:
  Ring(dup_read_ahead& board, const dup_pass_file* files, const struct stat* opened,
       const int* fds, size_t n, int64_t size, size_t chunk)
      : board_(board), mem_(kRingSlots / n * n * chunk), fds_(fds) {
    r_.files = files;
    r_.opened = opened;
    r_.n = n;
    r_.size = size;
    r_.chunk = chunk;
    r_.rounds = kRingSlots / n;
    r_.jobs = (static_cast<uint64_t>(size) + chunk - 1) / chunk * n;
    r_.mem = mem_.data();
    const size_t slots = r_.rounds * n;
    r_.done.reset(new std::atomic<uint64_t>[slots]);
    r_.got.reset(new std::atomic<ssize_t>[slots]);
    r_.dropped.reset(new std::atomic<bool>[n]);
    for (size_t k = 0; k < slots; ++k) r_.done[k].store(0);
    for (size_t i = 0; i < n; ++i) r_.dropped[i].store(fds[i] < 0);
    allow(0);
    std::lock_guard<std::mutex> lock(board_.mu);
    board_.open.push_back(&r_);  // reserved by the board's maker: cannot throw
    if (board_.idle.load()) board_.work.notify_all();
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // A ring for the pass, or none when kPassesReadAhead are open already.
  static std::unique_ptr<Ring> open(dup_read_ahead& board, const dup_pass_file* files,
                                    const struct stat* opened, const int* fds, size_t n,
                                    int64_t size, size_t chunk) {
    {
      std::lock_guard<std::mutex> lock(board.mu);
      if (board.rings >= kPassesReadAhead) return nullptr;
      ++board.rings;
    }
    try {
      return std::unique_ptr<Ring>(new Ring(board, files, opened, fds, n, size, chunk));
    } catch (...) {
      std::lock_guard<std::mutex> lock(board.mu);
      --board.rings;
      throw;
    }
  }

  ~Ring() {
    r_.limit.store(0);
    r_.closed.store(true);
    std::unique_lock<std::mutex> lock(board_.mu);
    board_.open.erase(std::find(board_.open.begin(), board_.open.end(), &r_));
    --board_.rings;
    const bool last = --board_.to_come == 0;
    lock.unlock();
    if (last) board_.work.notify_all();
    std::unique_lock<std::mutex> ring_lock(r_.mu);
    r_.waiting.store(true);
    r_.ready.wait(ring_lock, [&] { return r_.helpers.load() == 0; });
  }

  // Chunk `round` of file i, read by a helper or here, with what the read
  // gave (-1: a read error).
  ssize_t take(size_t round, size_t i, const unsigned char** data) {
    const uint64_t job = round * r_.n + i;
    auto& done = r_.done[r_.slot(job)];
    // the jobs up to this one that no helper has taken are read here
    uint64_t k;
    while (done.load() != job + 1 && r_.next.load() <= job && r_.take(&k)) {
      r_.finish(k, r_.dropped[k % r_.n].load() ? 0 : read_own(k));
    }
    if (done.load() != job + 1) {
      // a helper is reading it
      for (int spin = 0; spin < 200 && done.load() != job + 1; ++spin) sched_yield();
      if (done.load() != job + 1) {
        std::unique_lock<std::mutex> lock(r_.mu);
        r_.waiting.store(true);
        r_.ready.wait(lock, [&] { return done.load() == job + 1; });
        r_.waiting.store(false);
      }
    }
    ssize_t got = r_.got[r_.slot(job)].load();
    if (got == kLeftToPass) got = read_own(job);
    *data = r_.buffer(job);
    return got;
  }

  // The pass is done with `round` and every round before it; `round` + 1
  // rounds in, it lets the helpers read up to as many rounds ahead (but
  // never more than the slots hold), so that a pass that stops early has
  // had little read for nothing.
  void used(size_t round) { allow(round + 1); }

  // File i is read no more.
  void drop(size_t i) { r_.dropped[i].store(true); }

 private:
  ssize_t read_own(uint64_t job) {
    return read_full(fds_[job % r_.n], r_.buffer(job), r_.ask(job), r_.offset(job));
  }
  // `consumed` rounds are used up
  void allow(size_t consumed) {
    const size_t ahead = std::min(r_.rounds, consumed + 1);
    r_.limit.store(std::min<uint64_t>(r_.jobs, (consumed + ahead) * r_.n));
  }
  dup_read_ahead& board_;
  MappedChunks mem_;
  dup_pass_ring r_;
  const int* fds_;
};

// Ends a counted pass on the board when it leaves before its ring opens.
struct Unopened {
  dup_read_ahead* board;
  ~Unopened() {
    if (board) board->skip();
  }
};

}  // namespace

dup_status dup_hash_compare_pass(dup_pass_file* files, size_t n, bool* all_distinct,
                                 const std::atomic<int32_t>* cancel, unsigned char* given,
                                 dup_read_ahead* ahead) {
  *all_distinct = false;
  if (n == 0) return dup_status::ok;
  const int64_t size = files[0].size;
  if (ahead && !dup_pass_reads_ahead(size, n)) ahead = nullptr;
  Unopened unopened{ahead};
  size_t chunk = n <= kNarrowPass ? kPassChunk : kWidePassChunk;
  // buffers no larger than the files, plus one byte to see the end
  if (size >= 0 && static_cast<uint64_t>(size) < chunk) chunk = static_cast<size_t>(size) + 1;

  std::vector<PassState> st(n);
  std::vector<struct stat> opened(ahead ? n : 0);
  std::vector<int> fds(n, -1);
  auto tell_failures = [&] {
    for (size_t i = 0; i < n; ++i) files[i].read_failed = st[i].failed ? 1 : 0;
  };
  for (size_t i = 0; i < n; ++i) {
    st[i].fd = open_noted(AT_FDCWD, files[i].path, files[i].want, files[i].facts,
                          ahead ? &opened[i] : nullptr);
    files[i].full_ok = 0;
    files[i].byte_class = -1;
    files[i].read_failed = 0;
    if (!st[i].fd) {
      if (errno == EMFILE || errno == ENFILE) return dup_status::no_fds;
      st[i].failed = true;
      continue;
    }
    fds[i] = st[i].fd.get();
    st[i].cls = 0;
  }

  std::vector<PassClass> cls(1);
  XXH64_reset(&cls[0].hash, 0);
  ReadBuffer rb(given);
  unsigned char* const spare = rb.get();
  // the first class's chunks share the thread's buffer with the spare one
  unsigned char* const first_ref = chunk <= kReadBuffer / 2 ? spare + kReadBuffer / 2 : nullptr;
  std::unique_ptr<Ring> ring;
  if (ahead) {
    ring = Ring::open(*ahead, files, opened.data(), fds.data(), n, size, chunk);
    if (!ring) ahead->skip();
    unopened.board = nullptr;
  }

  // The file stops sharing its class's hash: it takes the class's state as
  // it was before this round, plus the bytes it read in this round.
  auto go_alone = [&](PassState& f, const XXH64_state_t& before, const unsigned char* data,
                      size_t len) {
    f.own = true;
    f.hash = before;
    XXH64_update(&f.hash, data, len);
  };
  auto leave = [&](size_t i) {
    if (ring) ring->drop(i);
  };

  size_t round = 0;
  for (int64_t offset = 0; offset < size; ++round) {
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
      const unsigned char* data;
      ssize_t got;
      if (ring) {
        got = ring->take(round, i, &data);
      } else {
        unsigned char* dst = spare;
        if (c >= 0 && !cls[c].has_ref) {
          if (c == 0 && first_ref) {
            dst = first_ref;
          } else {
            if (!cls[c].copy) cls[c].copy.reset(new MappedChunks(chunk));
            dst = cls[c].copy->data();
          }
        }
        got = read_full(f.fd.get(), dst, ask, f.pos);
        data = dst;
      }
      if (got < 0) {
        f.failed = true;
        f.cls = -1;
        leave(i);
        continue;
      }
      const size_t len = static_cast<size_t>(got);
      f.pos += static_cast<int64_t>(len);
      if (c < 0) {  // already alone: only its hash goes on
        XXH64_update(&f.hash, data, len);
        if (len < ask) {
          f.eof = true;
          leave(i);
        }
        continue;
      }
      if (len < want) {
        // shorter than when it was collected: equal to nothing
        go_alone(f, cls[c].hash, data, len);
        f.eof = true;
        f.cls = -1;
        leave(i);
        continue;
      }
      if (len < ask) {
        f.eof = true;
        leave(i);
      }
      // the byte past the collected size: the file grew meanwhile
      const bool grew = len > want;
      if (!cls[c].has_ref) {
        cls[c].has_ref = true;
        cls[c].ref = data;
        if (grew) go_alone(f, cls[c].hash, data, len);
        continue;
      }
      if (std::memcmp(data, cls[c].ref, want) != 0) {
        // It leaves its class: join a class split off it this round with
        // the same bytes, or start one.
        int32_t to = -1;
        for (int32_t sc : cls[c].splits) {
          if (std::memcmp(data, cls[sc].ref, want) == 0) {
            to = sc;
            break;
          }
        }
        if (to < 0) {
          to = static_cast<int32_t>(cls.size());
          cls.emplace_back();
          cls[to].hash = cls[c].hash;
          if (ring) {
            cls[to].ref = data;  // the ring keeps the round's chunks
          } else {
            cls[to].copy.reset(new MappedChunks(chunk));
            std::memcpy(cls[to].copy->data(), data, want);
            cls[to].ref = cls[to].copy->data();
          }
          cls[to].has_ref = true;
          cls[c].splits.push_back(to);
        }
        f.cls = to;
      }
      if (grew) go_alone(f, cls[c].hash, data, len);
    }
    for (auto& c : cls) {
      if (c.has_ref) XXH64_update(&c.hash, c.ref, want);
    }
    offset += static_cast<int64_t>(want);
    if (ring) ring->used(round);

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
  ring.reset();

  // The full hash covers the whole current content, as a file-by-file hash
  // would: a file that goes on past its size hashes the rest alone.
  for (size_t i = 0; i < n; ++i) {
    PassState& f = st[i];
    while (!f.failed && !f.eof) {
      if (cancel_set(cancel)) return dup_status::cancelled;
      ssize_t got = read_full(f.fd.get(), spare, chunk, f.pos);
      if (got < 0) {
        f.failed = true;
        break;
      }
      if (got == 0) {
        f.eof = true;
        break;
      }
      f.pos += got;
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
