// The scan worker: walk, then narrow the collected files to groups of
// identical content, then write the results document. The stages, in the
// order they run (see kStages and Grouper::narrow):
//
//   walk                   dup_posix: the roots' files, and what was passed over
//   partial hashes         every file sharing its size: XXH64 of its first 64 KiB
//   split by partial hash  each size run into sets with equal partial hashes
//   read contents          each set read in one lockstep pass (dup_hash) that
//                          hashes the whole contents and sorts them into byte
//                          classes, the threads left idle reading ahead for
//                          the passes over large files; a set too wide for
//                          that, one whose pass ran out of descriptors, or
//                          every set when a test asks for it, is hashed file
//                          by file instead
//   split by full hash     each set into sets with equal whole-content hashes
//   confirm                each set into groups of equal bytes
//   results                the document (results_json.cpp)
//
// Each stage is one parallel loop over independent work - files, sets,
// pairs of files - for all size runs at once, on the scan's threads; no
// thread waits for another between two sets. Every decision that orders the
// output - the splits, the greedy confirmation - is taken in run order by
// the worker alone, and each sort works within one run or set, so the
// document does not depend on the number of threads.
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "dup_cache.h"
#include "dup_internal.h"
#include "exchange_sort.h"
#include "thread_pool.h"
#include "zandle.h"

namespace zandle {
namespace {

// Widest set read in one lockstep pass (one open file each).
constexpr size_t kPassWidth = 32;

std::atomic<bool> g_staged{false};
std::atomic<int> g_pass_fault{0};
// What a pass throws for the tests: no std::exception, nothing the library
// knows.
struct PassFault {};

// A counted pass's turn on its board: ended there when the task leaves
// without handing it to the pass, whatever made it leave.
class BoardTurn {
 public:
  explicit BoardTurn(dup_read_ahead* board) : board_(board) {}
  BoardTurn(const BoardTurn&) = delete;
  BoardTurn& operator=(const BoardTurn&) = delete;
  ~BoardTurn() {
    if (board_) board_->skip();
  }
  // The pass, given the board, ends on it itself.
  dup_read_ahead* hand_over() {
    dup_read_ahead* b = board_;
    board_ = nullptr;
    return b;
  }

 private:
  dup_read_ahead* board_;
};

// The stages of a scan, in the order they run.
enum Stage : size_t {
  kWalk,
  kPartialHashes,
  kSplitByPartialHash,
  kReadContents,
  kSplitByFullHash,
  kConfirm,
  kResults,
};

// What each stage means to the rest of the system: the progress stored
// when it begins, the stage time it adds to (none: counted in no stage's
// time), and the error text of a scan that fails in it. The grouping stages
// share one span of progress, from their floor to just below the results'
// floor, which moves with the size runs handled.
// A timed stage is also the stage a host's status names while it runs.
struct StageInfo {
  int32_t progress;
  int64_t dup_stage_times::*timer;
  dup_scan_status::Stage shown;
  const char* failure;
};
using Shown = dup_scan_status;
constexpr StageInfo kStages[] = {
    {ZANDLE_PROGRESS_WALK, &dup_stage_times::walk_ns, Shown::kWalk, "walk failed"},
    {ZANDLE_PROGRESS_GROUPING, &dup_stage_times::partial_ns, Shown::kPartial, "grouping failed"},
    {ZANDLE_PROGRESS_GROUPING, nullptr, Shown::kPartial, "grouping failed"},
    {ZANDLE_PROGRESS_GROUPING, &dup_stage_times::whole_ns, Shown::kContents, "grouping failed"},
    {ZANDLE_PROGRESS_GROUPING, nullptr, Shown::kContents, "grouping failed"},
    {ZANDLE_PROGRESS_GROUPING, &dup_stage_times::compare_ns, Shown::kConfirm, "grouping failed"},
    {ZANDLE_PROGRESS_RESULTS, &dup_stage_times::json_ns, Shown::kResults, "results json failed"},
};
static_assert(sizeof kStages / sizeof kStages[0] == kResults + 1, "one row per stage");
constexpr int32_t kGroupingFloor = kStages[kPartialHashes].progress;
constexpr int32_t kGroupingCeiling = kStages[kResults].progress - 1;
constexpr int32_t kFinished = ZANDLE_PROGRESS_DONE;
constexpr const char* kCancelledText = "cancelled";
constexpr const char* kInternalErrorText = "internal error";

// Adds the time from construction to destruction to the stage's counter,
// and for a request with "status" shows the stage as running meanwhile.
class StageTimer {
 public:
  StageTimer(dup_scan_slot& slot, Stage stage)
      : total_(kStages[stage].timer ? &(slot.stage_time.*kStages[stage].timer) : nullptr),
        live_(total_ && slot.status ? &slot.live : nullptr),
        shown_(kStages[stage].shown) {
    if (!total_) return;
    start_ = dup_now_ns();
    if (live_) live_->enter(shown_, start_);
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;
  ~StageTimer() {
    if (!total_) return;
    const int64_t end = dup_now_ns();
    *total_ += end - start_;
    if (live_) live_->leave(shown_, end);
  }

 private:
  int64_t* total_;
  dup_scan_status* live_;
  dup_scan_status::Stage shown_;
  int64_t start_ = 0;
};

// Candidates: consecutive entries of the scan's file list that may hold the
// same bytes. classes_known is set once the lockstep pass has read the set:
// its members' byte_class then tells which of them are equal.
struct Set {
  size_t begin, end;
  bool classes_known = false;
  size_t size() const { return end - begin; }
};

// A byte class of one set as the stages after the reads see it: told apart
// from the classes of every other set, since the sets of one size run meet
// again when its files are put in the order of their full hashes.
int32_t class_label(const Set& s, int32_t cls) {
  return cls < 0 ? cls : static_cast<int32_t>(s.begin) + cls;
}

struct SizeRun {
  Set set;
  int32_t progress;  // the value stored before the run is hashed
};

int32_t run_progress(size_t i, size_t n) {
  constexpr double lo = kGroupingFloor, hi = kGroupingCeiling;
  double v = lo + static_cast<double>(static_cast<int64_t>(static_cast<double>(i) * (hi - lo) /
                                                             static_cast<double>(n)));
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return static_cast<int32_t>(v);
}

dup_expect expect(const dup_file_entry& e) { return {e.size, e.via_link != 0}; }

// Whole paths built for one task: of a file to open, or of two to compare.
struct PathBuffers {
  std::string a, b;
};

bool full_less(const dup_file_entry& x, const dup_file_entry& y) {
  return x.full_hash < y.full_hash;
}

// Consecutive entries of s whose flag is set and whose key equals that of
// the first, in order; only sets of two or more are kept.
template <typename Ok, typename Key>
void split_equal(const dup_grow_array<dup_file_entry, 256>& files, const Set& s, Ok ok, Key key,
                 std::vector<Set>& out) {
  size_t cursor = s.begin;
  while (cursor < s.end) {
    size_t l = cursor;
    while (l < s.end && !ok(files[l])) ++l;
    if (l == s.end) break;
    size_t g = l + 1;
    while (g < s.end && ok(files[g]) && key(files[g]) == key(files[l])) ++g;
    if (g - l >= 2) out.push_back({l, g, s.classes_known});
    cursor = g;
  }
}

// One task of the read-contents stage.
struct ReadTask {
  enum Kind : uint8_t {
    kPass,  // the set read in one lockstep pass
    kKept,  // the set compared in the bytes its partial reads kept
    kOne,   // one of its files hashed on its own
    kHelp,  // reading ahead for the passes over large files
  };
  size_t set;    // index into the sets
  size_t entry;  // for kOne: the file
  Kind kind;
  int64_t bytes;  // what it may read
  bool ahead;     // a pass that the idle threads read ahead for
};

// The progress of the read-contents stage: the value of the first size run
// that still has a task to finish, as if the runs were read one after
// another, whatever order the tasks run in.
class RunProgress {
 public:
  RunProgress(const std::vector<SizeRun>& runs, std::function<void(int32_t)> publish)
      : runs_(runs), left_(runs.size()), publish_(std::move(publish)) {}
  // While planning: the run has n more tasks.
  void expect(size_t run, size_t n) {
    left_[run].fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
  }
  // Before the tasks run.
  void start() { advance(); }
  // Counts a task of its run as finished when it leaves, however it leaves.
  class Finished {
   public:
    Finished(RunProgress& p, size_t run) : p_(p), run_(run) {}
    Finished(const Finished&) = delete;
    Finished& operator=(const Finished&) = delete;
    ~Finished() {
      if (p_.left_[run_].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      std::lock_guard<std::mutex> lock(p_.mu_);
      p_.advance();
    }

   private:
    RunProgress& p_;
    size_t run_;
  };

 private:
  void advance() {
    while (first_open_ < runs_.size() && left_[first_open_].load(std::memory_order_acquire) == 0) {
      ++first_open_;
    }
    if (first_open_ < runs_.size()) publish_(runs_[first_open_].progress);
  }
  const std::vector<SizeRun>& runs_;
  std::vector<std::atomic<uint32_t>> left_;  // per run: tasks not finished
  std::function<void(int32_t)> publish_;
  std::mutex mu_;
  size_t first_open_ = 0;  // the runs before it have every task finished
};

// The facts of the size runs' files, when the request asks for them, or
// only who each file is (device and inode), for totals that count a file
// once however many names it has: one per run member, the runs' members
// one after another (a file that shares its size with no other is never
// read). Each stage that reads a file whole notes what it saw at the
// file's position; the sorts carry it along.
class FactsTable {
 public:
  enum class Keep { kFacts, kIdentities };
  struct Identity {
    uint64_t dev, ino;
    bool operator<(const Identity& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const Identity& o) const { return dev == o.dev && ino == o.ino; }
  };

  // Throws std::bad_alloc.
  void reset(const std::vector<SizeRun>& runs, Keep keep) {
    size_t n = 0;
    for (const SizeRun& r : runs) {
      begin_.push_back(r.set.begin);
      slot_.push_back(n);
      n += r.set.size();
    }
    if (keep == Keep::kFacts) facts_.resize(n);
    if (keep == Keep::kIdentities) ids_.resize(n);
  }
  bool on() const { return !facts_.empty() || !ids_.empty(); }

  // Where a reading stage has the facts of the file at pos noted: in the
  // table itself, or in *scratch, to be handed back with keep(); null when
  // nothing is kept.
  dup_file_facts* target(size_t pos, dup_file_facts* scratch) {
    if (!facts_.empty()) return &facts_[index(pos)];
    if (ids_.empty()) return nullptr;
    *scratch = dup_file_facts();
    return scratch;
  }
  void keep(size_t pos, const dup_file_facts& scratch) {
    if (ids_.empty() || scratch.mode == 0) return;  // no facts were noted
    ids_[index(pos)] = {scratch.dev, scratch.ino};
  }
  // Has fill(facts) note the facts of the file at pos, wherever they are
  // kept; nothing when none are.
  template <typename Fill>
  void note(size_t pos, Fill fill) {
    dup_file_facts scratch;
    if (dup_file_facts* f = target(pos, &scratch)) {
      fill(f);
      keep(pos, scratch);
    }
  }
  const dup_file_facts& facts(size_t pos) const { return facts_[index(pos)]; }
  Identity identity(size_t pos) const {
    if (!ids_.empty()) return ids_[index(pos)];
    const dup_file_facts& f = facts_[index(pos)];
    return {f.dev, f.ino};
  }
  // The n entries from begin were put in `order` (their old places).
  void permute(size_t begin, const uint32_t* order, size_t n) {
    if (!facts_.empty()) permute(facts_.data() + index(begin), order, n);
    if (!ids_.empty()) permute(ids_.data() + index(begin), order, n);
  }

 private:
  size_t index(size_t pos) const {
    const size_t k = static_cast<size_t>(std::upper_bound(begin_.begin(), begin_.end(), pos) -
                                         begin_.begin()) - 1;
    return slot_[k] + (pos - begin_[k]);
  }
  template <typename T>
  static void permute(T* a, const uint32_t* order, size_t n) {
    std::vector<T> old(a, a + n);
    for (size_t i = 0; i < n; ++i) a[i] = old[order[i]];
  }

  std::vector<size_t> begin_, slot_;  // per run: its first position, its first entry
  std::vector<dup_file_facts> facts_;
  std::vector<Identity> ids_;
};

// Where the partial reads keep the bytes of small files that they read
// whole, so that such files are compared without being opened again. The
// smallest run files are kept first, whole runs at a time, up to kKeptBytes
// in all: the budget then covers the most files, and which files it covers
// is known before any is read. The budget grows with the files of the size
// runs, kKeptPerFile bytes each, so that keeping adds little to what each
// file costs the scan anyway, from kKeptFloor (nothing, for a small tree)
// up to kKeptBytes. A kept file's place in the block is its entry's
// byte_class until the contents stage; -1 there: not kept.
constexpr int64_t kKeptFloor = 1 << 20;
constexpr int64_t kKeptBytes = 32 << 20;
constexpr int64_t kKeptPerFile = 16;
std::atomic<int64_t> g_kept_budget{-1};  // for the tests; -1: kKeptBytes

class KeptBytes {
 public:
  KeptBytes() = default;
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  ~KeptBytes() { release(); }

  // Places in the block for the runs' smallest files, as the budget allows;
  // with no block to be had, none.
  void plan(dup_grow_array<dup_file_entry, 256>& files, const std::vector<SizeRun>& runs) {
    int64_t in_runs = 0;
    for (const SizeRun& r : runs) in_runs += static_cast<int64_t>(r.set.size());
    const int64_t set_budget = g_kept_budget.load(std::memory_order_relaxed);
    const int64_t budget =
        set_budget < 0 ? std::clamp(kKeptPerFile * in_runs, kKeptFloor, kKeptBytes) : set_budget;
    int64_t total = 0;
    size_t planned = 0;  // runs given places
    for (const SizeRun& r : runs) {
      const int64_t size = files[r.set.begin].size;
      const int64_t bytes = size * static_cast<int64_t>(r.set.size());
      if (!dup_partial_is_whole(size) || total + bytes > budget) break;
      total += bytes;
      ++planned;
    }
    if (total == 0) return;
    void* p = mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;  // the files are read again instead
    mem_ = static_cast<unsigned char*>(p);
    len_ = static_cast<size_t>(total);
    int64_t at = 0;
    for (size_t k = 0; k < planned; ++k) {
      const Set& run = runs[k].set;
      const int64_t size = files[run.begin].size;
      for (size_t i = run.begin; i < run.end; ++i, at += size) {
        files[i].byte_class = static_cast<int32_t>(at);
      }
    }
  }
  // Where the bytes of the file at this place (a byte_class) are kept, or
  // null.
  unsigned char* at(int32_t place) const { return mem_ && place >= 0 ? mem_ + place : nullptr; }
  void release() {
    if (mem_) munmap(mem_, len_);
    mem_ = nullptr;
  }

 private:
  unsigned char* mem_ = nullptr;
  size_t len_ = 0;
};

class Grouper {
 public:
  // cache: the request's cache, or null
  Grouper(dup_scan_slot& slot, ThreadPool& pool, dup_cache_scan* cache)
      : slot_(slot), files_(slot.files), pool_(pool), cache_(cache) {}

  dup_status run();

 private:
  void publish(int32_t p) {
    int32_t cur = slot_.progress.load(std::memory_order_relaxed);
    while (cur < p && !slot_.progress.compare_exchange_weak(cur, p)) {
    }
  }
  bool cancelled() const { return slot_.cancelled(); }

  dup_status narrow(const std::vector<SizeRun>& runs);
  dup_status partial_hashes(const std::vector<SizeRun>& runs);
  std::vector<Set> split_by_partial_hash(const std::vector<SizeRun>& runs,
                                         std::vector<uint32_t>& run_of);
  bool partial_less(const dup_file_entry& x, const dup_file_entry& y, PathBuffers& b) const {
    if (x.partial_hash != y.partial_hash) return x.partial_hash < y.partial_hash;
    return slot_.file_paths.compare(x.path, y.path, &b.a, &b.b) < 0;
  }
  dup_status read_contents(std::vector<Set>& sets, const std::vector<SizeRun>& runs,
                           const std::vector<uint32_t>& run_of);
  std::vector<ReadTask> plan_reads(std::vector<Set>& sets,
                                   const std::vector<uint32_t>& run_of, RunProgress& progress);
  size_t mark_read_ahead(const std::vector<Set>& sets, std::vector<ReadTask>& tasks);
  dup_status run_reads(std::vector<Set>& sets, const std::vector<uint32_t>& run_of,
                       const std::vector<ReadTask>& tasks, dup_read_ahead& board,
                       RunProgress& progress);
  void read_set(Set& s, unsigned char* buf, BoardTurn& turn, std::atomic<bool>& stop,
                dup_read_meter* meter);
  bool all_kept(const Set& s) const;
  void compare_kept(Set& s);
  std::vector<Set> split_by_full_hash(const std::vector<Set>& sets,
                                      const std::vector<SizeRun>& runs,
                                      const std::vector<uint32_t>& run_of);
  void regroup_run(const SizeRun& run, const Set* first, const Set* last,
                   std::vector<Set>& out);
  // The n entries from begin put in `order` (their old places, from 0),
  // their facts moved along.
  void arrange(size_t begin, const std::vector<uint32_t>& order);
  dup_status confirm(const std::vector<Set>& sets);
  void hash_one(size_t pos, unsigned char* buf, std::atomic<bool>& stop,
                dup_read_meter* meter = nullptr);
  void add_group(const dup_file_entry& first, const std::vector<size_t>& members);
  void count_group(const dup_file_entry& first, const std::vector<size_t>& members);
  // The exchange sort of the n entries from begin, their facts moved along.
  template <typename Less>
  void sort_entries(size_t begin, size_t n, Less less);

  dup_scan_slot& slot_;
  dup_grow_array<dup_file_entry, 256>& files_;
  ThreadPool& pool_;
  FactsTable facts_;
  KeptBytes kept_;
  std::atomic<int> passes_begun_{0};  // for dup_set_pass_fault
  dup_cache_scan* cache_;
};

template <typename Less>
void Grouper::sort_entries(size_t begin, size_t n, Less less) {
  dup_file_entry* a = &files_[begin];
  if (!facts_.on()) return exchange_sort(a, n, less);
  // The same sort over positions (it decides by comparisons alone, so it
  // leaves them in the order it would leave the entries), then both moved.
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  exchange_sort(order.data(), n, [&](uint32_t x, uint32_t y) { return less(a[x], a[y]); });
  arrange(begin, order);
}

void Grouper::arrange(size_t begin, const std::vector<uint32_t>& order) {
  const size_t n = order.size();
  dup_file_entry* a = &files_[begin];
  std::vector<dup_file_entry> entries(a, a + n);
  for (size_t i = 0; i < n; ++i) a[i] = entries[order[i]];
  facts_.permute(begin, order.data(), n);
}

// The files sorted into runs of one size; partial hashes for every file of
// a run of two or more, then every such run narrowed stage by stage.
dup_status Grouper::run() {
  const size_t n = files_.size();
  std::sort(files_.begin(), files_.end(),
            [](const dup_file_entry& a, const dup_file_entry& b) { return a.size < b.size; });

  std::vector<SizeRun> runs;
  size_t b = 0;
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && files_[i].size == files_[b].size) continue;
    SizeRun run{{b, i}, run_progress(i, n)};
    b = i;
    // A run of one file has nothing to hash; the value of the next longer
    // run covers it.
    if (run.set.size() >= 2) runs.push_back(run);
  }
  if (slot_.file_facts && !slot_.summary_only) {
    facts_.reset(runs, FactsTable::Keep::kFacts);
  } else if (slot_.summary_only) {
    facts_.reset(runs, FactsTable::Keep::kIdentities);
  }
  if (!g_staged.load(std::memory_order_relaxed)) kept_.plan(files_, runs);
  dup_status o = partial_hashes(runs);
  if (o != dup_status::ok) return o;
  o = narrow(runs);
  if (o != dup_status::ok) return o;
  publish(kGroupingCeiling);
  return dup_status::ok;
}

// The size runs, from candidates to groups.
dup_status Grouper::narrow(const std::vector<SizeRun>& runs) {
  std::vector<uint32_t> run_of;
  std::vector<Set> sets = split_by_partial_hash(runs, run_of);
  dup_status o = read_contents(sets, runs, run_of);
  if (o != dup_status::ok) return o;
  sets = split_by_full_hash(sets, runs, run_of);
  return confirm(sets);
}

// Partial hashes of every file of the size runs, taken in the walk's order:
// the files of one directory then come together, and each is opened
// relative to a handle on its directory instead of by its whole path, which
// saves the kernel a lookup of every leading component. (The runs come from
// the sort by size, not from a table of every size, which for a million
// files would be the largest thing the scan holds at that moment.)
dup_status Grouper::partial_hashes(const std::vector<SizeRun>& runs) {
  StageTimer timer(slot_, kPartialHashes);
  // the files of the size runs, put back in the walk's order: the order
  // their names were stored in
  size_t n_wanted = 0;
  for (const SizeRun& run : runs) n_wanted += run.set.size();
  std::vector<uint32_t> wanted;
  wanted.reserve(n_wanted);
  for (const SizeRun& run : runs) {
    for (size_t i = run.set.begin; i < run.set.end; ++i) {
      wanted.push_back(static_cast<uint32_t>(i));
    }
  }
  std::sort(wanted.begin(), wanted.end(),
            [&](uint32_t a, uint32_t b) { return files_[a].path.name < files_[b].path.name; });
  auto first_read = [&](uint32_t k) {
    return static_cast<int64_t>(dup_partial_length(files_[k].size));
  };
  if (slot_.status) {
    // what is to be read: not the files the cache vouched for
    int64_t files = 0, bytes = 0;
    for (uint32_t k : wanted) {
      if (cache_ && files_[k].partial_ok) continue;
      ++files;
      bytes += first_read(k);
    }
    slot_.live.totals(files, bytes);
  }

  // segments of consecutive wanted entries in one directory
  struct Segment {
    size_t begin, end;  // into `wanted`
  };
  std::vector<Segment> segments;
  constexpr size_t kSegmentMax = 64;
  for (size_t k = 0; k < wanted.size(); ++k) {
    const dup_dir_ref dir = files_[wanted[k]].path.dir;
    bool same = false;
    if (!segments.empty() && dir != kNoDir) {
      const Segment& last = segments.back();
      same = files_[wanted[last.begin]].path.dir == dir && last.end - last.begin < kSegmentMax;
    }
    if (same) {
      segments.back().end = k + 1;
    } else {
      segments.push_back({k, k + 1});
    }
  }

  std::atomic<bool> stop{false};
  pool_.run(segments.size(), [&](size_t k, unsigned char* buf) {
    const Segment& seg = segments[k];
    const dup_path_store& paths = slot_.file_paths;
    std::string path;
    dup_fd dir;
    const dup_dir_ref dir_ref = files_[wanted[seg.begin]].path.dir;
    size_t to_read = seg.end - seg.begin;
    if (cache_) {
      to_read = 0;
      for (size_t j = seg.begin; j < seg.end; ++j) to_read += files_[wanted[j]].partial_ok ? 0 : 1;
    }
    if (dir_ref != kNoDir && to_read > 1) {
      dir = dup_fd(open(paths.dir_path(dir_ref, &path), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    dup_cache_scan::batch learned(cache_);
    for (size_t j = seg.begin; j < seg.end; ++j) {
      if (stop.load(std::memory_order_relaxed) || cancelled()) {
        stop.store(true, std::memory_order_relaxed);
        break;
      }
      dup_file_entry& e = files_[wanted[j]];
      const int32_t place = e.byte_class;
      dup_keep keep{kept_.at(place)};
      e.byte_class = -1;  // again its place once its bytes are kept there
      if (cache_ && e.partial_ok) {
        // the cache vouched for it; one read whole here has its facts now
        if (dup_partial_is_whole(e.size)) {
          facts_.note(wanted[j], [&](dup_file_facts* f) { cache_->vouched_facts(wanted[j], f); });
        }
        continue;
      }
      const dup_expect want = expect(e);
      // a file of kFirstRead or less is read whole here
      dup_file_facts scratch;
      dup_file_facts* facts = facts_.target(wanted[j], &scratch);
      const dup_status r =
          dir ? dup_hash_partial_at(dir.get(), paths.name(e.path), e.size, &e.partial_hash, buf,
                                    want, facts, keep.to ? &keep : nullptr)
              : dup_hash_partial(paths.path(e.path, &path), e.size, &e.partial_hash, buf, want,
                                 facts, keep.to ? &keep : nullptr);
      facts_.keep(wanted[j], scratch);
      if (r == dup_status::ok && keep.kept) e.byte_class = place;
      e.partial_ok = r == dup_status::ok ? 1 : 0;
      e.read_failed = r == dup_status::ok ? 0 : 1;
      if (e.partial_ok) learned.learned_partial(e, dir.get());
      if (slot_.status) slot_.live.done(1, first_read(wanted[j]));
    }
  });
  return stop.load() ? dup_status::cancelled : dup_status::ok;
}

// run_of[k]: the index in runs of the run that set k comes from.
std::vector<Set> Grouper::split_by_partial_hash(const std::vector<SizeRun>& runs,
                                                std::vector<uint32_t>& run_of) {
  StageTimer timer(slot_, kSplitByPartialHash);
  // each run is sorted within itself: the runs can go in parallel
  pool_.run(runs.size(), [&](size_t k, unsigned char*) {
    PathBuffers b;
    sort_entries(runs[k].set.begin, runs[k].set.size(),
                 [this, &b](const dup_file_entry& x, const dup_file_entry& y) {
                   return partial_less(x, y, b);
                 });
  });
  std::vector<Set> out;
  run_of.clear();
  for (size_t k = 0; k < runs.size(); ++k) {
    split_equal(
        files_, runs[k].set, [](const dup_file_entry& e) { return e.partial_ok != 0; },
        [](const dup_file_entry& e) { return e.partial_hash; }, out);
    run_of.resize(out.size(), static_cast<uint32_t>(k));
  }
  return out;
}

// The whole content of one file hashed on its own.
void Grouper::hash_one(size_t pos, unsigned char* buf, std::atomic<bool>& stop,
                       dup_read_meter* meter) {
  dup_file_entry& e = files_[pos];
  if (dup_partial_is_whole(e.size)) {
    // read whole for its partial hash, which is then its full hash too
    e.full_hash = e.partial_hash;
    e.full_ok = 1;
    return;
  }
  std::string path;
  dup_file_facts scratch;
  const dup_status r = dup_hash_full(slot_.file_paths.path(e.path, &path), &e.full_hash,
                                     &slot_.cancel, buf, expect(e), facts_.target(pos, &scratch),
                                     meter);
  facts_.keep(pos, scratch);
  if (r == dup_status::cancelled) stop.store(true, std::memory_order_relaxed);
  e.full_ok = r == dup_status::ok ? 1 : 0;
  if (r == dup_status::failed) e.read_failed = 1;
}

// Whole contents: full_hash and full_ok of every member, and byte_class
// where a pass read the set. The tasks are planned, then run.
dup_status Grouper::read_contents(std::vector<Set>& sets, const std::vector<SizeRun>& runs,
                                  const std::vector<uint32_t>& run_of) {
  StageTimer timer(slot_, kReadContents);
  RunProgress progress(runs, [this](int32_t p) { publish(p); });
  std::vector<ReadTask> tasks = plan_reads(sets, run_of, progress);
  dup_read_ahead board(mark_read_ahead(sets, tasks));
  const dup_status r = run_reads(sets, run_of, tasks, board, progress);
  kept_.release();
  return r;
}

// The tasks - a pass over one set, or one file hashed on its own - go
// largest first (by the bytes they may read), so that a large set is begun
// at once and the small ones fill the other threads around it, instead of
// one thread reading it alone at the end.
std::vector<ReadTask> Grouper::plan_reads(std::vector<Set>& sets,
                                          const std::vector<uint32_t>& run_of,
                                          RunProgress& progress) {
  const bool staged = g_staged.load(std::memory_order_relaxed);
  std::vector<ReadTask> tasks;
  for (size_t k = 0; k < sets.size(); ++k) {
    Set& s = sets[k];
    if (cache_ && cache_->known(s.begin, s.end)) {
      s.classes_known = true;  // from the cache, without a read
      for (size_t i = s.begin; i < s.end; ++i) {
        files_[i].byte_class = class_label(s, files_[i].byte_class);
      }
      if (facts_.on()) {
        for (size_t i = s.begin; i < s.end; ++i) {
          facts_.note(i, [&](dup_file_facts* f) { cache_->vouched_facts(i, f); });
        }
      }
      continue;
    }
    const int64_t size = files_[s.begin].size;
    if (all_kept(s)) {
      tasks.push_back({k, 0, ReadTask::kKept, size * static_cast<int64_t>(s.size()), false});
      progress.expect(run_of[k], 1);
      continue;
    }
    // read again: the bytes kept of some members are not needed
    for (size_t e = s.begin; e < s.end; ++e) files_[e].byte_class = -1;
    if (!staged && s.size() <= kPassWidth) {
      tasks.push_back({k, 0, ReadTask::kPass, size * static_cast<int64_t>(s.size()), false});
      progress.expect(run_of[k], 1);
      continue;
    }
    for (size_t e = s.begin; e < s.end; ++e) tasks.push_back({k, e, ReadTask::kOne, size, false});
    progress.expect(run_of[k], s.size());
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const ReadTask& a, const ReadTask& b) { return a.bytes > b.bytes; });
  if (slot_.status) {
    int64_t files = 0, bytes = 0;
    for (const Set& s : sets) {
      if (!s.classes_known) files += static_cast<int64_t>(s.size());  // not the cache's
    }
    for (const ReadTask& t : tasks) bytes += t.bytes;
    slot_.live.totals(files, bytes);
  }
  return tasks;
}

// The largest passes that can read ahead do. After the last task come as
// many helper tasks as there are other threads: a thread that takes one
// reads ahead for the large passes still running, as they began first,
// until every one has ended on the board. Returns how many passes read
// ahead.
size_t Grouper::mark_read_ahead(const std::vector<Set>& sets, std::vector<ReadTask>& tasks) {
  if (pool_.threads() < 2) return 0;
  size_t marked = 0;
  for (ReadTask& t : tasks) {
    if (marked == kPassesReadAhead) break;
    const Set& s = sets[t.set];
    if (t.kind == ReadTask::kPass && dup_pass_reads_ahead(files_[s.begin].size, s.size())) {
      t.ahead = true;
      ++marked;
    }
  }
  if (marked) tasks.resize(tasks.size() + pool_.threads() - 1, {0, 0, ReadTask::kHelp, 0, false});
  return marked;
}

dup_status Grouper::run_reads(std::vector<Set>& sets, const std::vector<uint32_t>& run_of,
                              const std::vector<ReadTask>& tasks, dup_read_ahead& board,
                              RunProgress& progress) {
  progress.start();
  std::atomic<bool> stop{false};
  // Whatever a task throws ends this stage's tasks here, not in the pool,
  // which would leave tasks unstarted: a helper would then wait for a
  // counted pass that never runs. The first such exception is rethrown
  // once every task has ended.
  std::exception_ptr failure;
  std::mutex failure_mu;
  pool_.run(tasks.size(), [&](size_t j, unsigned char* buf) {
    const ReadTask& t = tasks[j];
    if (t.kind == ReadTask::kHelp) return board.help();
    RunProgress::Finished finished(progress, run_of[t.set]);
    BoardTurn turn(t.ahead ? &board : nullptr);
    dup_read_meter meter{slot_.status ? &slot_.live.bytes_done : nullptr};
    try {
      if (stop.load(std::memory_order_relaxed) || cancelled()) {
        stop.store(true, std::memory_order_relaxed);
      } else if (t.kind == ReadTask::kPass) {
        read_set(sets[t.set], buf, turn, stop, &meter);
      } else if (t.kind == ReadTask::kKept) {
        compare_kept(sets[t.set]);
      } else {
        hash_one(t.entry, buf, stop, &meter);
        if (cache_) cache_->learned_contents(t.entry, t.entry + 1);
      }
    } catch (...) {
      stop.store(true, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(failure_mu);
      if (!failure) failure = std::current_exception();
    }
    if (slot_.status) {
      // what the task did not need to read counts as done too
      if (meter.counted < t.bytes) meter.add(t.bytes - meter.counted);
      slot_.live.done(t.kind == ReadTask::kOne ? 1 : static_cast<int64_t>(sets[t.set].size()), 0);
    }
  });
  if (failure) std::rethrow_exception(failure);
  return stop.load() ? dup_status::cancelled : dup_status::ok;
}

// One set read in a lockstep pass, or, when the pass finds no descriptors
// left, file by file.
void Grouper::read_set(Set& s, unsigned char* buf, BoardTurn& turn, std::atomic<bool>& stop,
                       dup_read_meter* meter) {
  std::vector<dup_pass_file> pf(s.size());
  std::vector<std::string> paths(s.size());
  std::vector<dup_file_facts> scratch(facts_.on() ? s.size() : 0);
  for (size_t k = 0; k < s.size(); ++k) {
    const dup_file_entry& e = files_[s.begin + k];
    pf[k] = {slot_.file_paths.path(e.path, &paths[k]), e.size, 0, 0, -1, expect(e), 0,
             facts_.target(s.begin + k, scratch.data() + k)};
  }
  const int fault = g_pass_fault.load(std::memory_order_relaxed);
  if (fault > 0 && passes_begun_.fetch_add(1) + 1 >= fault) throw PassFault{};
  bool distinct = false;
  const dup_status r = dup_hash_compare_pass(pf.data(), pf.size(), &distinct, &slot_.cancel, buf,
                                             turn.hand_over(), meter);
  for (size_t k = 0; k < scratch.size(); ++k) facts_.keep(s.begin + k, scratch[k]);
  if (r == dup_status::cancelled) {
    stop.store(true, std::memory_order_relaxed);
    return;
  }
  if (r == dup_status::no_fds) {
    for (size_t e = s.begin; e < s.end; ++e) hash_one(e, buf, stop, meter);
    if (cache_) cache_->learned_contents(s.begin, s.end);
    return;
  }
  for (size_t k = 0; k < s.size(); ++k) {
    dup_file_entry& e = files_[s.begin + k];
    // files found unlike all others take part in nothing further
    e.full_ok = distinct ? 0 : pf[k].full_ok;
    e.full_hash = pf[k].full_hash;
    e.byte_class = class_label(s, pf[k].byte_class);
    e.read_failed = static_cast<uint8_t>(pf[k].read_failed);
  }
  s.classes_known = true;
  if (cache_) cache_->learned_pass(s.begin, s.end);
}

bool Grouper::all_kept(const Set& s) const {
  for (size_t i = s.begin; i < s.end; ++i) {
    if (!kept_.at(files_[i].byte_class)) return false;
  }
  return true;
}

// A set of small files whose partial reads kept all their bytes, sorted into
// byte classes as the lockstep pass would sort them, without a read: their
// partial hashes are their full hashes.
void Grouper::compare_kept(Set& s) {
  const size_t size = static_cast<size_t>(files_[s.begin].size);
  std::vector<const unsigned char*> firsts;  // each class's first member's bytes
  std::vector<int32_t> cls(s.size());
  bool pair = false;
  for (size_t k = 0; k < s.size(); ++k) {
    const unsigned char* bytes = kept_.at(files_[s.begin + k].byte_class);
    int32_t c = 0;
    while (c < static_cast<int32_t>(firsts.size()) && std::memcmp(bytes, firsts[c], size) != 0) ++c;
    if (c == static_cast<int32_t>(firsts.size())) {
      firsts.push_back(bytes);
    } else {
      pair = true;
    }
    cls[k] = c;
  }
  for (size_t k = 0; k < s.size(); ++k) {
    dup_file_entry& e = files_[s.begin + k];
    // as the pass leaves a set it found all different: no full hashes
    if (!pair) e.full_hash = 0;
    e.full_ok = pair ? 1 : 0;
    e.byte_class = pair ? class_label(s, cls[k]) : -1;
    e.read_failed = 0;
  }
  s.classes_known = true;
  if (cache_) cache_->learned_pass(s.begin, s.end);
}

// Each set into sets with equal whole-content hashes. The files of a size
// of 64 KiB or less were split by the hash of their first 4 KiB only, but
// their groups go in the order of the hash of their first 64 KiB - all of
// them, their full hash - as if they had been split by it: each such size
// run's read files are put in that order, by path within one hash, before
// they are split.
std::vector<Set> Grouper::split_by_full_hash(const std::vector<Set>& sets,
                                             const std::vector<SizeRun>& runs,
                                             const std::vector<uint32_t>& run_of) {
  StageTimer timer(slot_, kSplitByFullHash);
  // the sets of each run, [first, last)
  std::vector<std::pair<size_t, size_t>> of_run(runs.size(), {0, 0});
  for (size_t k = sets.size(); k-- > 0;) {
    auto& r = of_run[run_of[k]];
    if (r.second == 0) r.second = k + 1;
    r.first = k;
  }
  std::vector<std::vector<Set>> out_of(runs.size());
  pool_.run(runs.size(), [&](size_t j, unsigned char*) {
    const auto [first, last] = of_run[j];
    if (first == last) return;
    if (files_[runs[j].set.begin].size <= static_cast<int64_t>(kPartialBytes)) {
      return regroup_run(runs[j], &sets[first], &sets[last - 1] + 1, out_of[j]);
    }
    for (size_t k = first; k < last; ++k) {
      sort_entries(sets[k].begin, sets[k].size(), full_less);
      split_equal(
          files_, sets[k], [](const dup_file_entry& e) { return e.full_ok != 0; },
          [](const dup_file_entry& e) { return e.full_hash; }, out_of[j]);
    }
  });
  std::vector<Set> out;
  for (auto& o : out_of) out.insert(out.end(), o.begin(), o.end());
  return out;
}

// A run of files of 64 KiB or less: the files its sets read in full go
// first, in the order of (full hash, path), the rest after them; then the
// sets of equal full hashes. A set knows its classes when every member's
// pass did (their classes are told apart across passes).
void Grouper::regroup_run(const SizeRun& run, const Set* first, const Set* last,
                          std::vector<Set>& out) {
  const size_t b = run.set.begin;
  std::vector<uint32_t> read, rest;
  std::vector<unsigned char> in_set(run.set.size(), 0);
  for (const Set* s = first; s != last; ++s) {
    for (size_t i = s->begin; i < s->end; ++i) {
      if (files_[i].full_ok) {
        read.push_back(static_cast<uint32_t>(i - b));
        in_set[i - b] = 1;
      }
    }
  }
  if (read.size() < 2) return;
  PathBuffers paths;
  std::sort(read.begin(), read.end(), [&](uint32_t x, uint32_t y) {
    const dup_file_entry& u = files_[b + x];
    const dup_file_entry& v = files_[b + y];
    if (u.full_hash != v.full_hash) return u.full_hash < v.full_hash;
    return slot_.file_paths.compare(u.path, v.path, &paths.a, &paths.b) < 0;
  });
  std::vector<uint32_t> order = read;
  for (size_t i = 0; i < run.set.size(); ++i) {
    if (!in_set[i]) order.push_back(static_cast<uint32_t>(i));
  }
  arrange(b, order);
  for (size_t l = b, end = b + read.size(); l < end;) {
    size_t g = l + 1;
    while (g < end && files_[g].full_hash == files_[l].full_hash) ++g;
    if (g - l >= 2) {
      bool known = true;
      for (size_t i = l; i < g; ++i) known = known && files_[i].byte_class >= 0;
      out.push_back({l, g, known});
    }
    l = g;
  }
}

// Each set into groups of equal bytes, by greedy matching: the lowest
// unmatched member gathers every later unmatched member with the same
// bytes. Where the pass sorted a set into byte classes, the same bytes means
// the same class. Otherwise the bytes are compared: the first round -
// everything against the set's first member - in parallel for all sets, the
// rare members left over (a hash collision, a file that changed) by the
// worker, in order.
dup_status Grouper::confirm(const std::vector<Set>& sets) {
  StageTimer timer(slot_, kConfirm);
  std::vector<size_t> first_pair(sets.size() + 1, 0);
  for (size_t k = 0; k < sets.size(); ++k) {
    first_pair[k + 1] = first_pair[k] + (sets[k].classes_known ? 0 : sets[k].size() - 1);
  }
  std::vector<unsigned char> equal_to_first(first_pair.back(), 0);
  std::vector<unsigned char> pair_unreadable(first_pair.back(), 0);
  std::vector<size_t> pair_set(first_pair.back());
  for (size_t k = 0; k < sets.size(); ++k) {
    for (size_t p = first_pair[k]; p < first_pair[k + 1]; ++p) pair_set[p] = k;
  }
  if (slot_.status) {
    int64_t bytes = 0;
    for (size_t k = 0; k < sets.size(); ++k) {
      bytes += 2 * files_[sets[k].begin].size *
               static_cast<int64_t>(first_pair[k + 1] - first_pair[k]);
    }
    slot_.live.totals(static_cast<int64_t>(equal_to_first.size()), bytes);
  }
  std::atomic<bool> stop{false};
  pool_.run(equal_to_first.size(), [&](size_t p, unsigned char* buf) {
    if (stop.load(std::memory_order_relaxed)) return;
    const Set& s = sets[pair_set[p]];
    const dup_file_entry& u = files_[s.begin];
    const dup_file_entry& v = files_[s.begin + 1 + (p - first_pair[pair_set[p]])];
    if (slot_.status) slot_.live.done(1, 2 * u.size);
    PathBuffers paths;
    int unreadable = 0;
    const dup_status r = dup_files_equal(
        slot_.file_paths.path(u.path, &paths.a), slot_.file_paths.path(v.path, &paths.b),
        u.size, &slot_.cancel, buf, expect(u), expect(v), &unreadable);
    if (r == dup_status::cancelled) stop.store(true, std::memory_order_relaxed);
    equal_to_first[p] = r == dup_status::ok;
    pair_unreadable[p] = static_cast<unsigned char>(unreadable);
  });
  if (stop.load() || cancelled()) return dup_status::cancelled;
  // marked here, by the worker alone: one first member has many pairs
  for (size_t k = 0; k < sets.size(); ++k) {
    for (size_t p = first_pair[k]; p < first_pair[k + 1]; ++p) {
      const size_t v = sets[k].begin + 1 + (p - first_pair[k]);
      if (pair_unreadable[p] & kUnreadableA) files_[sets[k].begin].read_failed = 1;
      if (pair_unreadable[p] & kUnreadableB) files_[v].read_failed = 1;
    }
  }

  std::vector<size_t> members;
  std::vector<unsigned char> used;
  for (size_t k = 0; k < sets.size(); ++k) {
    const Set& s = sets[k];
    // ok when members t < q hold the same bytes, differ, or cancelled
    auto same_bytes = [&](size_t t, size_t q) {
      dup_file_entry& u = files_[s.begin + t];
      dup_file_entry& v = files_[s.begin + q];
      const auto same = [](bool b) { return b ? dup_status::ok : dup_status::differ; };
      if (s.classes_known) return same(u.byte_class >= 0 && v.byte_class == u.byte_class);
      if (t == 0) return same(equal_to_first[first_pair[k] + q - 1] != 0);
      PathBuffers paths;
      int unreadable = 0;
      const dup_status r = dup_files_equal(
          slot_.file_paths.path(u.path, &paths.a), slot_.file_paths.path(v.path, &paths.b),
          u.size, &slot_.cancel, pool_.own_buffer(), expect(u), expect(v), &unreadable);
      if (unreadable & kUnreadableA) u.read_failed = 1;
      if (unreadable & kUnreadableB) v.read_failed = 1;
      return r;
    };
    const size_t n = s.size();
    used.assign(n, 0);
    for (size_t t = 0; t < n; ++t) {
      if (used[t]) continue;
      used[t] = 1;
      members.clear();
      members.push_back(s.begin + t);
      for (size_t q = t + 1; q < n; ++q) {
        if (used[q]) continue;
        const dup_status r = same_bytes(t, q);
        if (r == dup_status::cancelled) return r;
        if (r == dup_status::ok) {
          used[q] = 1;
          members.push_back(s.begin + q);
        }
      }
      if (members.size() < 2) continue;
      add_group(files_[s.begin + t], members);
      // a pass has given the cache its classes already
      if (cache_ && !s.classes_known) cache_->grouped(members);
    }
  }
  return dup_status::ok;
}

void Grouper::add_group(const dup_file_entry& first, const std::vector<size_t>& members) {
  if (slot_.summary_only) return count_group(first, members);
  if (slot_.groups.capacity() == 0) slot_.groups.reserve(16);
  dup_group g;
  g.hash = first.full_hash;
  g.size = first.size;
  g.files.reserve(members.size());
  for (size_t m : members) g.files.push_back(files_[m].path);
  if (facts_.on()) {
    g.facts.reserve(members.size());
    for (size_t m : members) g.facts.push_back(facts_.facts(m));
  }
  slot_.groups.push_back(std::move(g));
  slot_.wasted_bytes += first.size * static_cast<int64_t>(members.size() - 1);
}

// A group counted into the summary instead of kept: each file once, by its
// device and inode as the reading stage saw them.
void Grouper::count_group(const dup_file_entry& first, const std::vector<size_t>& members) {
  dup_summary& sum = slot_.summary;
  std::vector<FactsTable::Identity> ids;
  ids.reserve(members.size());
  for (size_t m : members) ids.push_back(facts_.identity(m));
  std::sort(ids.begin(), ids.end());
  const int64_t distinct = std::unique(ids.begin(), ids.end()) - ids.begin();
  sum.listed_groups += 1;
  slot_.wasted_bytes += first.size * static_cast<int64_t>(members.size() - 1);
  if (distinct >= 2) {
    sum.groups += 1;
    sum.duplicate_files += distinct - 1;
    sum.wasted_bytes += first.size * (distinct - 1);
  }
  if (slot_.report_unreadable) {
    for (size_t m : members) sum.members.push_back(files_[m].path);
  }
}

void finish(dup_scan_slot& slot, const char* text) {
  std::snprintf(slot.error, sizeof slot.error, "%s", text);
  slot.progress.store(-1, std::memory_order_release);
}

void begin(dup_scan_slot& slot, Stage stage) {
  slot.progress.store(kStages[stage].progress, std::memory_order_release);
}

// Files that a stage could not read are listed after the walk's skip
// entries, in byte order of their paths, so that the document does not
// depend on which thread met them first.
void add_read_failures(dup_scan_slot& slot) {
  std::vector<dup_path_ref> failed;
  for (const auto& e : slot.files) {
    if (e.read_failed) failed.push_back(e.path);
  }
  if (failed.empty()) return;
  // A file that failed once and was read in full later (a passing fault)
  // is in a group, and not listed.
  std::unordered_set<uint64_t> grouped;
  for (const auto& g : slot.groups) {
    for (const dup_path_ref& f : g.files) grouped.insert(f.key());
  }
  for (const dup_path_ref& f : slot.summary.members) grouped.insert(f.key());
  std::vector<std::string> paths;
  for (const dup_path_ref& f : failed) {
    if (!grouped.count(f.key())) paths.push_back(slot.file_paths.path(f));
  }
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
  });
  for (std::string& p : paths) slot.skipped.push_back({std::move(p), reason::kReadFailed});
}

void run_scan(dup_scan_slot& slot) {
  begin(slot, kWalk);
  // one set of threads for the scan: the walk borrows them to list
  // directories ahead, the grouping stages run on them
  std::unique_ptr<ThreadPool> pool;
  // opened before the walk: what changes from here on is not recorded
  std::unique_ptr<dup_cache_scan> cache;
  if (!slot.cache_path.empty()) {
    try {
      cache = std::make_unique<dup_cache_scan>(slot);
    } catch (const std::bad_alloc&) {
      return finish(slot, kStages[kWalk].failure);
    }
  }
  dup_status r;
  {
    StageTimer t(slot, kWalk);
    try {
      pool = std::make_unique<ThreadPool>(slot.threads);
      r = dup_walk_collect(slot, pool.get());
    } catch (const std::bad_alloc&) {
      r = dup_status::no_memory;
    }
  }
  if (slot.cancelled()) return finish(slot, kCancelledText);
  if (r == dup_status::no_memory) return finish(slot, kStages[kWalk].failure);
  slot.scanned_files = static_cast<int64_t>(slot.files.size());
  begin(slot, kPartialHashes);

  if (slot.files.size() > 1) {
    dup_status o;
    try {
      if (cache) cache->vouch();
      Grouper g(slot, *pool, cache.get());
      o = g.run();
    } catch (const std::bad_alloc&) {
      o = dup_status::no_memory;
    }
    if (o == dup_status::cancelled) return finish(slot, kCancelledText);
    if (o == dup_status::no_memory) {
      return finish(slot, slot.cancelled() ? kCancelledText : kStages[kPartialHashes].failure);
    }
  }
  pool.reset();
  if (slot.cancelled()) return finish(slot, kCancelledText);
  if (cache) {
    // everything learned is in the file before the document says so
    cache->finish();
    cache.reset();
  }
  if (slot.report_unreadable) {
    try {
      add_read_failures(slot);
    } catch (const std::bad_alloc&) {
      return finish(slot, kStages[kPartialHashes].failure);
    }
  }
  // The groups point at the paths; the entries themselves are no longer
  // needed, and the document is built without them.
  slot.files.clear();

  // No cancel point past this one: the scan finishes.
  begin(slot, kResults);
  int built;
  {
    StageTimer t(slot, kResults);
    if (slot.status) slot.live.totals(0, 0);
    built = dup_build_results_json(slot);
  }
  if (built != 0) return finish(slot, kStages[kResults].failure);
  // Hosts only ever see the document: what it was made from can go.
  std::vector<dup_group>().swap(slot.groups);
  std::vector<dup_skip_entry>().swap(slot.skipped);
  slot.file_paths.clear();
  slot.progress.store(kFinished, std::memory_order_release);
}

}  // namespace

int64_t dup_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void dup_set_staged_grouping(bool staged) { g_staged.store(staged); }
void dup_set_pass_fault(int first) { g_pass_fault.store(first); }
void dup_set_kept_budget(int64_t bytes) { g_kept_budget.store(bytes); }

void* dup_scan_worker(void* arg) {
  auto* slot = static_cast<dup_scan_slot*>(arg);
  // an exception must not leave the thread: that would end the host
  try {
    run_scan(*slot);
  } catch (const std::bad_alloc&) {
    finish(*slot, slot->cancelled() ? kCancelledText : kStages[kPartialHashes].failure);
  } catch (...) {
    // nothing is known to throw anything else
    finish(*slot, kInternalErrorText);
  }
  return nullptr;
}


}  // namespace zandle
