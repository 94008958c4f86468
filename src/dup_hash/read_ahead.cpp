// Reading ahead for the passes over large files: the board's helpers, and
// the pass's side of a ring (read_ahead.h).
#include "read_ahead.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>

namespace zandle {
namespace {

// Passes that read ahead: files of at least this size, up to kNarrowPass of
// them, with up to kRingSlots chunks read or being read at once.
constexpr int64_t kAheadMinSize = 4 << 20;
constexpr size_t kRingSlots = 8;
// Threads that read ahead for one pass at a time.
constexpr size_t kHelpersPerPass = 3;
// A read that a helper leaves to the pass.
constexpr ssize_t kLeftToPass = -2;

using read_io::kNarrowPass;
using read_io::open_collected;
using read_io::read_full;

}  // namespace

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

namespace read_io {

Ring::Ring(dup_read_ahead& board, const dup_pass_file* files, const struct stat* opened,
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

std::unique_ptr<Ring> Ring::open(dup_read_ahead& board, const dup_pass_file* files,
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

Ring::~Ring() {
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

ssize_t Ring::take(size_t round, size_t i, const unsigned char** data) {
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

ssize_t Ring::read_own(uint64_t job) {
  return read_full(fds_[job % r_.n], r_.buffer(job), r_.ask(job), r_.offset(job));
}

void Ring::allow(size_t consumed) {
  const size_t ahead = std::min(r_.rounds, consumed + 1);
  r_.limit.store(std::min<uint64_t>(r_.jobs, (consumed + ahead) * r_.n));
}

}  // namespace read_io
}  // namespace zandle
