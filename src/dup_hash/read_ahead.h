// Reading ahead for the lockstep pass: the ring of chunks of a pass over
// large files, which the threads helping the stage's board (dup_read_ahead)
// fill while the pass's own thread compares and hashes. The pass sees only
// Ring; dup_hash's own header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dup_internal.h"
#include "read_io.h"

namespace zandle {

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

namespace read_io {

// The pass's side of its ring: opened on the board, and ended there on
// every way out of the pass, once no helper reads into it any more.
class Ring {
 public:
  // A ring for the pass over n files of `size` bytes read in chunks of
  // `chunk`, through the pass's own descriptors fds (-1: not read) of the
  // files it opened as `opened` says; none when kPassesReadAhead are open
  // on the board already. Throws std::bad_alloc.
  static std::unique_ptr<Ring> open(dup_read_ahead& board, const dup_pass_file* files,
                                    const struct stat* opened, const int* fds, size_t n,
                                    int64_t size, size_t chunk);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring();

  // Chunk `round` of file i, read by a helper or here, with what the read
  // gave (-1: a read error).
  ssize_t take(size_t round, size_t i, const unsigned char** data);
  // The pass is done with `round` and every round before it; `round` + 1
  // rounds in, it lets the helpers read up to as many rounds ahead (but
  // never more than the slots hold), so that a pass that stops early has
  // had little read for nothing.
  void used(size_t round) { allow(round + 1); }
  // File i is read no more.
  void drop(size_t i) { r_.dropped[i].store(true); }

 private:
  Ring(dup_read_ahead& board, const dup_pass_file* files, const struct stat* opened,
       const int* fds, size_t n, int64_t size, size_t chunk);
  ssize_t read_own(uint64_t job);
  // `consumed` rounds are used up
  void allow(size_t consumed);

  dup_read_ahead& board_;
  MappedChunks mem_;
  dup_pass_ring r_;
  const int* fds_;
};

}  // namespace read_io
}  // namespace zandle
