// The scan worker: walk, then narrow the collected files to groups of
// identical content - same size, same hash of the first 64 KiB, same hash of
// the whole content, equal bytes - then write the results document.
//
// Size runs are handled in batches of consecutive runs. Within a batch each
// stage is a parallel loop over independent files (or pairs of files) on the
// scan's threads, and every decision that orders the output - the sorts, the
// subruns, the greedy confirmation - is taken by the worker alone, in run
// order. So the document does not depend on the number of threads.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dup_internal.h"
#include "exchange_sort.h"

namespace zandle {
namespace {

constexpr int64_t kPartialBytes = 65536;
// A batch closes once it holds this many files or bytes: enough work to keep
// every thread busy, few enough batches that the barriers cost nothing.
constexpr size_t kBatchFiles = 4096;
constexpr int64_t kBatchBytes = int64_t{256} << 20;
// Widest subrun read in one lockstep pass (one open file each).
constexpr size_t kPassWidth = 32;

std::atomic<bool> g_staged{false};

// Runs a loop body over [0, n) on the worker and its helper threads.
class Pool {
 public:
  // Each taker of work - the worker and every helper - has its own read
  // buffer, made here so that no thread allocates one while it hashes.
  explicit Pool(int threads) {
    buffers_.reserve(static_cast<size_t>(threads));
    buffers_.emplace_back(kReadBuffer);
    for (int i = 1; i < threads; ++i) {
      try {
        buffers_.emplace_back(kReadBuffer);
        helpers_.emplace_back([this, i] { helper(buffers_[static_cast<size_t>(i)].data()); });
      } catch (...) {
        break;  // go on with the threads we have
      }
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
  }

  // The worker's own buffer, for work it does outside run().
  unsigned char* own_buffer() const { return buffers_[0].data(); }

  // body(i) for every i in [0, n); returns when all are done. An exception
  // in any call (memory ran out) is rethrown here as std::bad_alloc once
  // the others have finished.
  void run(size_t n, const std::function<void(size_t, unsigned char*)>& body) {
    if (n == 0) return;
    if (helpers_.empty() || n == 1) {
      for (size_t i = 0; i < n; ++i) body(i, buffers_[0].data());
      return;
    }
    failed_.store(false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      body_ = &body;
      n_ = n;
      next_.store(0);
      active_ = helpers_.size();
      ++generation_;
    }
    wake_.notify_all();
    work(buffers_[0].data());
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return active_ == 0; });
    body_ = nullptr;
    if (failed_.load()) throw std::bad_alloc();
  }

 private:
  void work(unsigned char* buf) {
    while (true) {
      size_t i = next_.fetch_add(1);
      if (i >= n_) return;
      if (failed_.load(std::memory_order_relaxed)) continue;
      try {
        (*body_)(i, buf);
      } catch (...) {
        failed_.store(true);
      }
    }
  }

  void helper(unsigned char* buf) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      lock.unlock();
      work(buf);
      lock.lock();
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> helpers_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<dup_io_buffer> buffers_;
  const std::function<void(size_t, unsigned char*)>* body_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  size_t active_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::atomic<bool> failed_{false};
};

enum class Outcome { kOk, kCancelled, kNoMemory };

// Adds the time from construction to destruction to a counter.
class StageTimer {
 public:
  explicit StageTimer(int64_t& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;
  ~StageTimer() {
    total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
  }

 private:
  int64_t& total_;
  std::chrono::steady_clock::time_point start_;
};

struct Range {
  size_t begin, end;
  size_t size() const { return end - begin; }
};

struct SizeRun {
  Range r;
  int32_t progress;  // the value stored before the run is hashed
};

int32_t run_progress(size_t i, size_t n) {
  double v = 40.0 + static_cast<double>(static_cast<int64_t>(static_cast<double>(i) * 55.0 /
                                                               static_cast<double>(n)));
  if (v < 40) v = 40;
  if (v > 95) v = 95;
  return static_cast<int32_t>(v);
}

bool partial_less(const dup_file_entry& x, const dup_file_entry& y) {
  if (x.partial_hash != y.partial_hash) return x.partial_hash < y.partial_hash;
  return std::strcmp(x.path, y.path) < 0;
}

bool full_less(const dup_file_entry& x, const dup_file_entry& y) {
  return x.full_hash < y.full_hash;
}

// Consecutive entries of r whose flag is set and whose key equals that of the
// first, in order; only sets of two or more are kept.
template <typename Ok, typename Key>
void split_equal(const dup_grow_array<dup_file_entry, 256>& files, Range r, Ok ok, Key key,
                 std::vector<Range>& out) {
  size_t cursor = r.begin;
  while (cursor < r.end) {
    size_t l = cursor;
    while (l < r.end && !ok(files[l])) ++l;
    if (l == r.end) break;
    size_t g = l + 1;
    while (g < r.end && ok(files[g]) && key(files[g]) == key(files[l])) ++g;
    if (g - l >= 2) out.push_back({l, g});
    cursor = g;
  }
}

class Grouper {
 public:
  Grouper(dup_scan_slot& slot, Pool& pool) : slot_(slot), files_(slot.files), pool_(pool) {}

  Outcome run();

 private:
  void publish(int32_t p) {
    int32_t cur = slot_.progress.load(std::memory_order_relaxed);
    while (cur < p && !slot_.progress.compare_exchange_weak(cur, p)) {
    }
  }
  bool cancelled() const { return slot_.cancelled(); }

  Outcome partial_hashes();
  Outcome batch(const std::vector<SizeRun>& runs);
  Outcome confirm(const std::vector<Range>& sets, const std::vector<char>& classified);
  void add_group(const dup_file_entry& first, const std::vector<size_t>& members);

  dup_scan_slot& slot_;
  dup_grow_array<dup_file_entry, 256>& files_;
  Pool& pool_;
};

// Partial hashes of every file that shares its size with another, taken in
// the walk's order: the files of one directory then come together, and each
// is opened relative to a handle on its directory instead of by its whole
// path, which saves the kernel a lookup of every leading component.
Outcome Grouper::partial_hashes() {
  const size_t n = files_.size();
  std::unordered_map<int64_t, uint32_t> count;
  count.reserve(n);
  for (size_t i = 0; i < n; ++i) ++count[files_[i].size];

  // segments of consecutive wanted entries in one directory
  struct Segment {
    size_t begin, end;  // into `wanted`
    size_t dir_len;     // length of the directory part of their paths
  };
  std::vector<uint32_t> wanted;
  std::vector<Segment> segments;
  constexpr size_t kSegmentMax = 64;
  for (size_t i = 0; i < n; ++i) {
    if (count[files_[i].size] < 2) continue;
    const char* p = files_[i].path;
    const char* slash = std::strrchr(p, '/');
    size_t dir_len = slash ? static_cast<size_t>(slash - p) : std::string::npos;
    bool same = false;
    if (!segments.empty() && dir_len != std::string::npos) {
      const Segment& last = segments.back();
      const char* q = files_[wanted[last.begin]].path;
      same = last.dir_len == dir_len && last.end - last.begin < kSegmentMax &&
             std::memcmp(p, q, dir_len) == 0;
    }
    wanted.push_back(static_cast<uint32_t>(i));
    if (same) {
      segments.back().end = wanted.size();
    } else {
      segments.push_back({wanted.size() - 1, wanted.size(), dir_len});
    }
  }
  count.clear();

  std::atomic<bool> stop{false};
  pool_.run(segments.size(), [&](size_t k, unsigned char* buf) {
    const Segment& seg = segments[k];
    int dirfd = -1;
    if (seg.dir_len != std::string::npos && seg.end - seg.begin > 1) {
      std::string dir(files_[wanted[seg.begin]].path, seg.dir_len == 0 ? 1 : seg.dir_len);
      dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    for (size_t j = seg.begin; j < seg.end; ++j) {
      if (stop.load(std::memory_order_relaxed) || cancelled()) {
        stop.store(true, std::memory_order_relaxed);
        break;
      }
      dup_file_entry& e = files_[wanted[j]];
      int r = dirfd >= 0 ? dup_hash_partial_at(dirfd, e.path + seg.dir_len + 1, e.size,
                                               &e.partial_hash, buf)
                         : dup_hash_partial(e.path, e.size, &e.partial_hash, buf);
      e.partial_ok = r == 0 ? 1 : 0;
    }
    if (dirfd >= 0) close(dirfd);
  });
  return stop.load() ? Outcome::kCancelled : Outcome::kOk;
}

Outcome Grouper::run() {
  const size_t n = files_.size();
  Outcome o;
  {
    StageTimer t(slot_.stage_time.partial_ns);
    o = partial_hashes();
  }
  if (o != Outcome::kOk) return o;
  std::sort(files_.begin(), files_.end(),
            [](const dup_file_entry& a, const dup_file_entry& b) { return a.size < b.size; });

  std::vector<SizeRun> pending;
  size_t pending_files = 0;
  int64_t pending_bytes = 0;
  size_t b = 0;
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && files_[i].size == files_[b].size) continue;
    SizeRun run{{b, i}, run_progress(i, n)};
    b = i;
    if (run.r.size() < 2) {
      // Nothing to hash; its value is published with the next batch.
      if (pending.empty()) publish(run.progress);
      continue;
    }
    pending.push_back(run);
    pending_files += run.r.size();
    pending_bytes += files_[run.r.begin].size * static_cast<int64_t>(run.r.size());
    if (pending_files >= kBatchFiles || pending_bytes >= kBatchBytes) {
      o = batch(pending);
      if (o != Outcome::kOk) return o;
      pending.clear();
      pending_files = 0;
      pending_bytes = 0;
    }
  }
  if (!pending.empty()) {
    o = batch(pending);
    if (o != Outcome::kOk) return o;
  }
  publish(95);
  return Outcome::kOk;
}

Outcome Grouper::batch(const std::vector<SizeRun>& runs) {
  for (const auto& run : runs) publish(run.progress);
  std::atomic<bool> stop{false};

  std::vector<Range> subruns;
  for (const auto& run : runs) {
    exchange_sort(&files_[run.r.begin], run.r.size(), partial_less);
    split_equal(
        files_, run.r, [](const dup_file_entry& e) { return e.partial_ok != 0; },
        [](const dup_file_entry& e) { return e.partial_hash; }, subruns);
  }

  // Whole contents. Each subrun is read in one lockstep pass that hashes and
  // compares at once; a subrun too wide for that, or every subrun when the
  // staged way is chosen, is hashed file by file and confirmed pairwise.
  struct Task {
    size_t subrun;  // index into subruns
    size_t entry;   // for a staged task: the entry to hash
    bool pass;
  };
  const bool staged = g_staged.load(std::memory_order_relaxed);
  std::vector<Task> tasks;
  std::vector<char> classified(subruns.size(), 0);
  for (size_t k = 0; k < subruns.size(); ++k) {
    const Range& s = subruns[k];
    if (!staged && s.size() <= kPassWidth) {
      tasks.push_back({k, 0, true});
      classified[k] = 1;
    }
  }
  auto add_staged = [&](size_t k) {
    for (size_t e = subruns[k].begin; e < subruns[k].end; ++e) tasks.push_back({k, e, false});
  };
  for (size_t k = 0; k < subruns.size(); ++k) {
    if (!classified[k]) add_staged(k);
  }
  // A pass that found no descriptors left falls back; its files are hashed
  // by the task itself.
  std::vector<char> fell_back(subruns.size(), 0);
  auto hash_one = [&](dup_file_entry& e, unsigned char* buf) {
    if (e.size <= kPartialBytes) {
      // read whole for its partial hash, which is then its full hash too
      e.full_hash = e.partial_hash;
      e.full_ok = 1;
      return;
    }
    int r = dup_hash_full(e.path, &e.full_hash, &slot_.cancel, buf);
    if (r == kCancelled) stop.store(true, std::memory_order_relaxed);
    e.full_ok = r == 0 ? 1 : 0;
  };
  auto whole_start = std::chrono::steady_clock::now();
  pool_.run(tasks.size(), [&](size_t j, unsigned char* buf) {
    if (stop.load(std::memory_order_relaxed) || cancelled()) {
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    const Task& t = tasks[j];
    if (!t.pass) {
      hash_one(files_[t.entry], buf);
      return;
    }
    const Range& s = subruns[t.subrun];
    std::vector<dup_pass_file> pf(s.size());
    for (size_t k = 0; k < s.size(); ++k) {
      const dup_file_entry& e = files_[s.begin + k];
      pf[k] = {e.path, e.size, 0, 0, -1};
    }
    bool distinct = false;
    int r = dup_hash_compare_pass(pf.data(), pf.size(), &distinct, &slot_.cancel, buf);
    if (r == kCancelled) {
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    if (r == kPassNoFds) {
      fell_back[t.subrun] = 1;
      for (size_t e = s.begin; e < s.end; ++e) hash_one(files_[e], buf);
      return;
    }
    for (size_t k = 0; k < s.size(); ++k) {
      dup_file_entry& e = files_[s.begin + k];
      // files found unlike all others take part in nothing further
      e.full_ok = distinct ? 0 : pf[k].full_ok;
      e.full_hash = pf[k].full_hash;
      e.byte_class = pf[k].byte_class;
    }
  });
  if (stop.load()) return Outcome::kCancelled;

  slot_.stage_time.whole_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - whole_start)
                                   .count();
  std::vector<Range> sets;
  std::vector<char> set_classified;
  for (size_t k = 0; k < subruns.size(); ++k) {
    const Range& s = subruns[k];
    exchange_sort(&files_[s.begin], s.size(), full_less);
    size_t before = sets.size();
    split_equal(
        files_, s, [](const dup_file_entry& e) { return e.full_ok != 0; },
        [](const dup_file_entry& e) { return e.full_hash; }, sets);
    set_classified.resize(sets.size(), classified[k] && !fell_back[k]);
    (void)before;
  }
  StageTimer compare_timer(slot_.stage_time.compare_ns);
  return confirm(sets, set_classified);
}

// Confirms each candidate set byte for byte. The greedy matching takes the
// lowest unmatched member and gathers every later unmatched member equal to
// it. Its first round - everything against the set's first member - is done
// in parallel for all sets; the rare members left over (a hash collision, a
// file that changed) are matched by the worker, in order.
Outcome Grouper::confirm(const std::vector<Range>& sets, const std::vector<char>& classified) {
  std::vector<size_t> first_pair(sets.size() + 1, 0);
  for (size_t k = 0; k < sets.size(); ++k) {
    first_pair[k + 1] = first_pair[k] + (classified[k] ? 0 : sets[k].size() - 1);
  }
  std::vector<unsigned char> equal_to_first(first_pair.back(), 0);
  std::vector<size_t> pair_set(first_pair.back());
  for (size_t k = 0; k < sets.size(); ++k) {
    for (size_t p = first_pair[k]; p < first_pair[k + 1]; ++p) pair_set[p] = k;
  }
  std::atomic<bool> stop{false};
  pool_.run(equal_to_first.size(), [&](size_t p, unsigned char* buf) {
    if (stop.load(std::memory_order_relaxed)) return;
    const Range& s = sets[pair_set[p]];
    const dup_file_entry& u = files_[s.begin];
    const dup_file_entry& v = files_[s.begin + 1 + (p - first_pair[pair_set[p]])];
    int r = dup_files_equal(u.path, v.path, u.size, &slot_.cancel, buf);
    if (r == kCancelled) stop.store(true, std::memory_order_relaxed);
    equal_to_first[p] = r == 1;
  });
  if (stop.load() || cancelled()) return Outcome::kCancelled;

  std::vector<size_t> members;
  std::vector<unsigned char> used;
  for (size_t k = 0; k < sets.size(); ++k) {
    const Range& s = sets[k];
    const size_t n = s.size();
    if (classified[k]) {
      // The pass already knows which members are byte for byte equal: the
      // greedy matching yields each class in order of its first member.
      used.assign(n, 0);
      for (size_t t = 0; t < n; ++t) {
        if (used[t]) continue;
        used[t] = 1;
        members.clear();
        members.push_back(s.begin + t);
        const int32_t cls = files_[s.begin + t].byte_class;
        if (cls < 0) continue;
        for (size_t q = t + 1; q < n; ++q) {
          if (!used[q] && files_[s.begin + q].byte_class == cls) {
            used[q] = 1;
            members.push_back(s.begin + q);
          }
        }
        if (members.size() >= 2) add_group(files_[s.begin + t], members);
      }
      continue;
    }
    used.assign(n, 0);
    members.clear();
    members.push_back(s.begin);
    used[0] = 1;
    for (size_t t = 1; t < n; ++t) {
      if (equal_to_first[first_pair[k] + t - 1]) {
        used[t] = 1;
        members.push_back(s.begin + t);
      }
    }
    if (members.size() >= 2) add_group(files_[s.begin], members);
    for (size_t t = 1; t < n; ++t) {
      if (used[t]) continue;
      used[t] = 1;
      const dup_file_entry& u = files_[s.begin + t];
      members.clear();
      members.push_back(s.begin + t);
      for (size_t q = t + 1; q < n; ++q) {
        if (used[q]) continue;
        int r = dup_files_equal(u.path, files_[s.begin + q].path, u.size, &slot_.cancel,
                                pool_.own_buffer());
        if (r == kCancelled) return Outcome::kCancelled;
        if (r == 1) {
          used[q] = 1;
          members.push_back(s.begin + q);
        }
      }
      if (members.size() >= 2) add_group(u, members);
    }
  }
  return Outcome::kOk;
}

void Grouper::add_group(const dup_file_entry& first, const std::vector<size_t>& members) {
  if (slot_.groups.capacity() == 0) slot_.groups.reserve(16);
  dup_group g;
  g.hash = first.full_hash;
  g.size = first.size;
  g.files.reserve(members.size());
  for (size_t m : members) g.files.push_back(files_[m].path);
  slot_.groups.push_back(std::move(g));
  slot_.wasted_bytes += first.size * static_cast<int64_t>(members.size() - 1);
}

void finish(dup_scan_slot& slot, const char* text) {
  std::snprintf(slot.error, sizeof slot.error, "%s", text);
  slot.progress.store(-1, std::memory_order_release);
}

void run_scan(dup_scan_slot& slot) {
  slot.progress.store(1, std::memory_order_release);
  int r;
  {
    StageTimer t(slot.stage_time.walk_ns);
    r = dup_walk_collect(slot);
  }
  if (slot.cancelled()) return finish(slot, "cancelled");
  if (r < 0) return finish(slot, "walk failed");
  slot.scanned_files = slot.n_files();
  slot.progress.store(40, std::memory_order_release);

  if (slot.files.size() > 1) {
    Outcome o;
    try {
      Pool pool(slot.threads);
      Grouper g(slot, pool);
      o = g.run();
    } catch (const std::bad_alloc&) {
      o = Outcome::kNoMemory;
    }
    if (o == Outcome::kCancelled) return finish(slot, "cancelled");
    if (o == Outcome::kNoMemory) {
      return finish(slot, slot.cancelled() ? "cancelled" : "grouping failed");
    }
  }
  if (slot.cancelled()) return finish(slot, "cancelled");
  // The groups point at the paths; the entries themselves are no longer
  // needed, and the document is built without them.
  slot.files.clear();

  // No cancel point past this one: the scan finishes.
  slot.progress.store(96, std::memory_order_release);
  int built;
  {
    StageTimer t(slot.stage_time.json_ns);
    built = dup_build_results_json(slot);
  }
  if (built != 0) return finish(slot, "results json failed");
  // Hosts only ever see the document: what it was made from can go.
  std::vector<dup_group>().swap(slot.groups);
  std::vector<dup_skip_entry>().swap(slot.skipped);
  slot.file_paths.clear();
  slot.progress.store(100, std::memory_order_release);
}

}  // namespace

void dup_set_staged_grouping(bool staged) { g_staged.store(staged); }

void* dup_scan_worker(void* arg) {
  auto* slot = static_cast<dup_scan_slot*>(arg);
  try {
    run_scan(*slot);
  } catch (...) {
    // an exception must not leave the thread: that would end the host
    finish(*slot, slot->cancelled() ? "cancelled" : "grouping failed");
  }
  return nullptr;
}


}  // namespace zandle
