// The lockstep pass: the files of one same-size set read together, a
// chunk of each per round, every file's whole content hashed and the files
// sorted into classes of byte-identical files as the bytes come in. The
// steps, in the order dup_hash_compare_pass takes them: open, then read a
// round and classify its chunks until the files end or no two of them are
// alike any more, then finish.
#include <fcntl.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "dup_internal.h"
#include "read_ahead.h"
#include "read_io.h"

namespace zandle {
namespace {

using read_io::cancel_set;
using read_io::kNarrowPass;
using read_io::MappedChunks;
using read_io::open_noted;
using read_io::read_full;
using read_io::ReadBuffer;
using read_io::Ring;

// Chunk of a pass over up to kNarrowPass files: the thread's buffer holds
// two, the spare one and the first class's.
constexpr size_t kPassChunk = kReadBuffer / 2;
// Narrower chunks for wide passes keep the buffers of many classes small.
constexpr size_t kWidePassChunk = 32 * 1024;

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

// Ends a counted pass on the board when it leaves before its ring opens.
struct Unopened {
  dup_read_ahead* board;
  ~Unopened() {
    if (board) board->skip();
  }
};

// The state of one pass, and its steps.
class Pass {
 public:
  Pass(dup_pass_file* files, size_t n, const std::atomic<int32_t>* cancel, unsigned char* given,
       dup_read_meter* meter, dup_pass_digest* digest)
      : files_(files), n_(n), size_(files[0].size), cancel_(cancel), meter_(meter),
        digest_(digest), st_(n), fds_(n, -1), cls_(1), rb_(given), spare_(rb_.get()) {
    chunk_ = n <= kNarrowPass ? kPassChunk : kWidePassChunk;
    // buffers no larger than the files, plus one byte to see the end
    if (size_ >= 0 && static_cast<uint64_t>(size_) < chunk_) chunk_ = static_cast<size_t>(size_) + 1;
    // the first class's chunks share the thread's buffer with the spare one
    first_ref_ = chunk_ <= kReadBuffer / 2 ? spare_ + kReadBuffer / 2 : nullptr;
    XXH64_reset(&cls_[0].hash, 0);
  }

  // Every file, all in the first class but those that cannot be opened;
  // then the ring on the board, when the pass is given one (*unopened: the
  // turn on it not yet ended). ok, or no_fds.
  dup_status open(Unopened* unopened);
  // One round: each file's next chunk, sorted into the classes.
  dup_status read_round();
  bool done() const { return offset_ >= size_; }
  // Whether some class still has two members.
  bool any_pair() const;
  // The rest of the files that go on past their size, then each file's
  // full hash and class into files.
  dup_status finish();
  // Which files could not be read, into files.
  void tell_failures() {
    for (size_t i = 0; i < n_; ++i) files_[i].read_failed = st_[i].failed ? 1 : 0;
  }

 private:
  // This round's chunk of file i, of what the read gave (-1: an error).
  ssize_t read_chunk(size_t i, const unsigned char** data);
  void classify(size_t i, const unsigned char* data, size_t len);
  // The file stops sharing its class's hash: it takes the class's state as
  // it was before this round, plus the bytes it read in this round.
  void go_alone(PassState& f, const XXH64_state_t& before, const unsigned char* data,
                size_t len) {
    f.own = true;
    f.hash = before;
    XXH64_update(&f.hash, data, len);
  }
  // File i is read no further in rounds.
  void leave(size_t i) {
    if (ring_) ring_->drop(i);
  }
  // A class of its own for a chunk unlike its class's first.
  int32_t split(int32_t from, const unsigned char* data);

  dup_pass_file* files_;
  const size_t n_;
  const int64_t size_;
  const std::atomic<int32_t>* cancel_;
  dup_read_meter* meter_;
  dup_pass_digest* digest_;  // told each class's bytes, where given
  size_t chunk_;
  std::vector<PassState> st_;
  std::vector<struct stat> opened_;  // when reading ahead: what each file was
  std::vector<int> fds_;
  std::vector<PassClass> cls_;
  ReadBuffer rb_;
  unsigned char* const spare_;
  unsigned char* first_ref_;
  std::unique_ptr<Ring> ring_;
  // the round being read: its number, where it begins, the bytes each file
  // should give and the bytes asked for (one more in the last round: a
  // file that gives exactly `want_` has ended, and needs no further read
  // to show it)
  size_t round_ = 0;
  int64_t offset_ = 0;
  size_t want_ = 0, ask_ = 0;
};

dup_status Pass::open(Unopened* unopened) {
  dup_read_ahead* board = unopened ? unopened->board : nullptr;
  if (board) opened_.resize(n_);
  for (size_t i = 0; i < n_; ++i) {
    st_[i].fd = open_noted(AT_FDCWD, files_[i].path, files_[i].want, files_[i].facts,
                           board ? &opened_[i] : nullptr);
    files_[i].full_ok = 0;
    files_[i].byte_class = -1;
    files_[i].read_failed = 0;
    if (!st_[i].fd) {
      if (errno == EMFILE || errno == ENFILE) return dup_status::no_fds;
      st_[i].failed = true;
      continue;
    }
    fds_[i] = st_[i].fd.get();
    st_[i].cls = 0;
  }
  if (board) {
    ring_ = Ring::open(*board, files_, opened_.data(), fds_.data(), n_, size_, chunk_);
    if (!ring_) board->skip();
    unopened->board = nullptr;  // ended, or the ring ends it
  }
  return dup_status::ok;
}

dup_status Pass::read_round() {
  if (cancel_set(cancel_)) return dup_status::cancelled;
  want_ = size_ - offset_ < static_cast<int64_t>(chunk_) ? static_cast<size_t>(size_ - offset_)
                                                         : chunk_;
  ask_ = want_ < chunk_ ? want_ + 1 : want_;
  for (auto& c : cls_) {
    c.splits.clear();
    c.has_ref = false;
  }
  size_t read = 0;
  for (size_t i = 0; i < n_; ++i) {
    PassState& f = st_[i];
    if (f.failed || f.eof) continue;
    ++read;
    const unsigned char* data;
    const ssize_t got = read_chunk(i, &data);
    if (got < 0) {
      f.failed = true;
      f.cls = -1;
      leave(i);
      continue;
    }
    f.pos += got;
    classify(i, data, static_cast<size_t>(got));
  }
  for (size_t k = 0; k < cls_.size(); ++k) {
    PassClass& c = cls_[k];
    if (!c.has_ref) continue;
    XXH64_update(&c.hash, c.ref, want_);
    if (digest_) digest_->update(static_cast<int32_t>(k), c.ref, want_);
  }
  offset_ += static_cast<int64_t>(want_);
  if (meter_) meter_->add(static_cast<int64_t>(want_ * read));
  if (ring_) ring_->used(round_);
  ++round_;
  return dup_status::ok;
}

ssize_t Pass::read_chunk(size_t i, const unsigned char** data) {
  if (ring_) return ring_->take(round_, i, data);
  // the first member of a class read this round keeps its chunk for the
  // others to be compared with
  const int32_t c = st_[i].cls;
  unsigned char* dst = spare_;
  if (c >= 0 && !cls_[c].has_ref) {
    if (c == 0 && first_ref_) {
      dst = first_ref_;
    } else {
      if (!cls_[c].copy) cls_[c].copy.reset(new MappedChunks(chunk_));
      dst = cls_[c].copy->data();
    }
  }
  *data = dst;
  return read_full(st_[i].fd.get(), dst, ask_, st_[i].pos);
}

void Pass::classify(size_t i, const unsigned char* data, size_t len) {
  PassState& f = st_[i];
  const int32_t c = f.cls;
  if (c < 0) {  // already alone: only its hash goes on
    XXH64_update(&f.hash, data, len);
    if (len < ask_) {
      f.eof = true;
      leave(i);
    }
    return;
  }
  if (len < want_) {
    // shorter than when it was collected: equal to nothing
    go_alone(f, cls_[c].hash, data, len);
    f.eof = true;
    f.cls = -1;
    leave(i);
    return;
  }
  if (len < ask_) {
    f.eof = true;
    leave(i);
  }
  // the byte past the collected size: the file grew meanwhile
  const bool grew = len > want_;
  if (!cls_[c].has_ref) {
    cls_[c].has_ref = true;
    cls_[c].ref = data;
  } else if (std::memcmp(data, cls_[c].ref, want_) != 0) {
    f.cls = split(c, data);
  }
  if (grew) go_alone(f, cls_[c].hash, data, len);
}

int32_t Pass::split(int32_t from, const unsigned char* data) {
  // a class split off it this round with the same bytes, or a new one
  for (int32_t sc : cls_[from].splits) {
    if (std::memcmp(data, cls_[sc].ref, want_) == 0) return sc;
  }
  const int32_t to = static_cast<int32_t>(cls_.size());
  cls_.emplace_back();
  PassClass& t = cls_.back();
  t.hash = cls_[from].hash;
  if (digest_) digest_->split(from, to);
  if (ring_) {
    t.ref = data;  // the ring keeps the round's chunks
  } else {
    t.copy.reset(new MappedChunks(chunk_));
    std::memcpy(t.copy->data(), data, want_);
    t.ref = t.copy->data();
  }
  t.has_ref = true;
  cls_[from].splits.push_back(to);
  return to;
}

bool Pass::any_pair() const {
  std::vector<int32_t> count(cls_.size(), 0);
  for (const auto& f : st_) {
    if (f.cls >= 0 && ++count[static_cast<size_t>(f.cls)] == 2) return true;
  }
  return false;
}

dup_status Pass::finish() {
  ring_.reset();
  // The full hash covers the whole current content, as a file-by-file hash
  // would: a file that goes on past its size hashes the rest alone.
  for (size_t i = 0; i < n_; ++i) {
    PassState& f = st_[i];
    while (!f.failed && !f.eof) {
      if (cancel_set(cancel_)) return dup_status::cancelled;
      const ssize_t got = read_full(f.fd.get(), spare_, chunk_, f.pos);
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
        f.hash = cls_[static_cast<size_t>(f.cls)].hash;
      }
      XXH64_update(&f.hash, spare_, static_cast<size_t>(got));
      if (static_cast<size_t>(got) < chunk_) f.eof = true;
    }
    if (f.failed) continue;
    files_[i].full_hash = XXH64_digest(f.own ? &f.hash : &cls_[static_cast<size_t>(f.cls)].hash);
    files_[i].full_ok = 1;
    files_[i].byte_class = f.cls;
  }
  tell_failures();
  return dup_status::ok;
}

}  // namespace

dup_status dup_hash_compare_pass(dup_pass_file* files, size_t n, bool* all_distinct,
                                 const std::atomic<int32_t>* cancel, unsigned char* given,
                                 dup_read_ahead* ahead, dup_read_meter* meter,
                                 dup_pass_digest* digest) {
  Unopened unopened{ahead};  // whatever happens, the pass ends on its board
  *all_distinct = false;
  if (n == 0) return dup_status::ok;
  const bool reads_ahead = ahead && dup_pass_reads_ahead(files[0].size, n);
  Pass pass(files, n, cancel, given, meter, digest);
  dup_status r = pass.open(reads_ahead ? &unopened : nullptr);
  while (r == dup_status::ok && !pass.done()) {
    r = pass.read_round();
    // Stop once no class has two members: no group can come of the rest
    // (unless each class's digest is wanted).
    if (r == dup_status::ok && !digest && !pass.any_pair()) {
      *all_distinct = true;
      pass.tell_failures();
      return dup_status::ok;
    }
  }
  return r == dup_status::ok ? pass.finish() : r;
}

}  // namespace zandle
