#include "list_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zandle {
namespace walk {

// A directory to list ahead of the walk. Its state hands it over: a lister
// takes it from kQueued to kListing and then to kDone; the walk takes it from
// kQueued (it lists the directory itself) or kDone to kWalk, and from any
// state before kWalk to kDropped when it will not enter the directory.
struct Pending {
  enum : int { kQueued, kListing, kDone, kWalk, kDropped };
  std::atomic<int> state{kQueued};
  std::atomic<int> waiting{0};  // the walk sleeps on `state`
  DevIno id{};
  bool follow = false;  // reached through a followed link
  uint32_t depth = 1;   // of its entries
  std::string rel;      // below the root
  std::vector<uint32_t> key;
  std::unique_ptr<Listing> listing;  // set by the lister before kDone
};

// The statuses of kRootChunk roots, handed over as a Pending is, except
// that the walk never sleeps on one: it takes the statuses itself instead.
struct ListAhead::RootChunk {
  std::atomic<int> state{Pending::kQueued};
  std::vector<std::pair<int, struct stat>> st;  // lstat's result and status
};

namespace {

// Entries listed and not yet walked: past the high mark the listers stop,
// and they go on once the walk has brought the count below the low one.
constexpr size_t kHeldHigh = size_t{1} << 15;
constexpr size_t kHeldLow = kHeldHigh / 2;
// The most directories a lister takes at once, and how many waiting in the
// queue warrant one lister awake.
constexpr size_t kBatchMax = 16;
constexpr size_t kQueuedPerLister = 8;

void futex_wait(std::atomic<int>* word, int value) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void futex_wake_all(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void read_listing(dup_fd fd, const dup_scan_slot& slot, Listing* out) {
  DIR* d = fdopendir(fd.get());
  if (!d) {
    if (errno == ENOMEM) throw std::bad_alloc();
    out->open_errno = errno;
    return;
  }
  fd.release();  // the listing owns it now
  struct Close {
    DIR* d;
    ~Close() { closedir(d); }
  } close_dir{d};
  out->opened = true;
  const int dfd = dirfd(d);
  while (!slot.cancelled()) {
    errno = 0;
    const struct dirent* de = readdir(d);
    if (!de) break;  // the end, or a read error: both end the listing
    const char* name = de->d_name;
    if (dot_or_dotdot(name)) continue;
    RawEntry e;
    e.name = static_cast<uint32_t>(out->names.size());
    out->names.append(name, std::strlen(name) + 1);
    struct stat st;
    e.lstat_ok = fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (e.lstat_ok) {
      e.set(st);
      e.is_link = S_ISLNK(st.st_mode);
      if (e.is_link && slot.follow_symlinks) {
        e.stat_ok = fstatat(dfd, name, &st, 0) == 0;
        if (e.stat_ok) e.set(st);
      }
    }
    out->entries.push_back(e);
  }
}

bool ListAhead::KeyLess::operator()(const Pending* a, const Pending* b) const {
  return a->key < b->key || (a->key == b->key && std::less<const Pending*>()(a, b));
}

ListAhead::ListAhead(const dup_scan_slot& slot, dup_thread_lender& threads, size_t listers)
    : slot_(slot), threads_(threads), listers_(std::min(listers, threads.spare())) {
  arenas_.resize(listers_ + 1);
  if (listers_ > 0) threads_.lend(listers_, [this](size_t i) { lister(i); });
}

ListAhead::~ListAhead() {
  next_chunk_.store(n_chunks_);  // no lister starts another chunk
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (listers_ > 0) threads_.join();
}

std::unique_ptr<Listing> ListAhead::begin_root(dup_fd& fd, const std::string& path, dev_t dev) {
  dup_fd second(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!second) return nullptr;
  auto l = std::make_unique<Listing>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    root_ = std::move(second);
    root_prefix_ = path == "/" ? "/" : path + "/";
    root_dev_ = dev;
  }
  read_listing(std::move(fd), slot_, l.get());
  std::vector<Pending*> made;
  expand(*l, "", arenas_[listers_], &made);
  {
    std::lock_guard<std::mutex> lock(mu_);
    root_active_ = true;
  }
  queue(made);
  return l;
}

void ListAhead::end_root() noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  root_active_ = false;
  queue_.clear();
  idle_.wait(lock, [this] { return busy_ == 0; });
  // every listing not walked goes with its node; the walk holds none now
  for (auto& arena : arenas_) arena.clear();
  held_.store(0);
  paused_.store(false);
  root_.reset();
}

// Opens rel below the root. Without following, no component may be a link,
// as none is when the walk descends one handle at a time.
dup_fd ListAhead::open_below(const char* rel, bool follow) const {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  if (!slot_.follow_symlinks) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, root_.get(), rel, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return dup_fd(static_cast<int>(fd));
  }
  return dup_fd(openat(root_.get(), rel, flags));
}

void ListAhead::list(const char* rel, bool follow, Listing* out) const {
  dup_fd fd = open_below(rel, follow);
  if (!fd) {
    out->open_errno = errno;
    return;
  }
  read_listing(std::move(fd), slot_, out);
}

bool ListAhead::claim(const DevIno& id) {
  Shard& s = shards_[DevInoHash()(id) % kShards];
  std::lock_guard<std::mutex> lock(s.mu);
  return s.ids.insert(id).second;
}

// Gives nodes to the directories of l that the walk would enter if it met
// them first here (the walk decides for itself, and passes over those it
// does not enter), and adds them to *made for the queue. A node is owned by
// the arena of the thread that made it from the moment the listing points
// at it; one that could not go to *made for want of memory is only not
// listed ahead.
void ListAhead::expand(Listing& l, const std::string& rel, Arena& arena,
                       std::vector<Pending*>* made) {
  if (listers_ == 0 || !l.opened) return;
  if (slot_.max_depth && static_cast<int64_t>(l.depth) + 1 > slot_.max_depth) return;
  size_t dirs = 0;
  for (const RawEntry& e : l.entries) dirs += e.lstat_ok && S_ISDIR(e.mode) ? 1 : 0;
  if (dirs == 0) return;
  l.ahead.reserve(dirs);
  arena.reserve(arena.size() + dirs);
  std::string child;
  for (size_t i = 0; i < l.entries.size(); ++i) {
    const RawEntry& e = l.entries[i];
    if (!e.lstat_ok || (e.is_link && !e.stat_ok) || !S_ISDIR(e.mode)) continue;
    if (slot_.one_file_system && e.dev != root_dev_) continue;
    const char* name = l.names.data() + e.name;
    const size_t len = std::strlen(name);
    child.assign(rel);
    if (!rel.empty()) child += '/';
    child.append(name, len);
    if (passed_over_by_name(slot_, name, len, root_prefix_ + child, child.c_str())) continue;
    auto p = std::make_unique<Pending>();
    p->id = {e.dev, e.ino};
    p->follow = e.is_link;
    p->depth = l.depth + 1;
    p->rel = child;
    p->key.reserve(l.key.size() + 1);
    p->key = l.key;
    p->key.push_back(static_cast<uint32_t>(i));
    if (!claim(p->id)) continue;
    l.ahead.emplace_back(static_cast<uint32_t>(i), p.get());  // reserved: no throw
    arena.push_back(std::move(p));
  }
  made->reserve(made->size() + l.ahead.size());
  for (const auto& [index, node] : l.ahead) made->push_back(node);
}

// Puts the nodes made into the queue, and wakes as many listers as the queue
// now warrants. A lister that does this still holds its batch (busy_), so
// the root cannot have ended meanwhile.
void ListAhead::queue(std::vector<Pending*>& made) noexcept {
  if (made.empty()) return;
  size_t wake = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (root_active_) {
      try {
        for (Pending* p : made) queue_.insert(p);
      } catch (...) {
        // those not queued are listed by the walk itself
      }
      if (held_.load(std::memory_order_relaxed) < kHeldHigh) {
        const size_t warranted = (queue_.size() + kQueuedPerLister - 1) / kQueuedPerLister;
        const size_t awake = listers_ - sleeping_;
        if (warranted > awake) wake = std::min(sleeping_, warranted - awake);
      }
    }
  }
  made.clear();
  for (size_t i = 0; i < wake; ++i) work_.notify_one();
}

void ListAhead::publish(Pending* p, std::unique_ptr<Listing> l) {
  const size_t n = l->entries.size();
  held_.fetch_add(n, std::memory_order_relaxed);
  p->listing = std::move(l);
  int s = Pending::kListing;
  if (p->state.compare_exchange_strong(s, Pending::kDone, std::memory_order_seq_cst)) {
    if (p->waiting.load(std::memory_order_seq_cst)) futex_wake_all(&p->state);
    return;
  }
  // the walk passed over it meanwhile
  std::unique_ptr<Listing> gone = std::move(p->listing);
  held_.fetch_sub(n, std::memory_order_relaxed);
  drop_listing(*gone);
}

void ListAhead::drop_listing(Listing& l) noexcept {
  for (auto& [index, node] : l.ahead) pass_over(node);
}

void ListAhead::give_back(size_t entries) noexcept {
  const size_t before = held_.fetch_sub(entries, std::memory_order_relaxed);
  if (before - entries >= kHeldLow || !paused_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!paused_.exchange(false)) return;
  work_.notify_all();
}

std::unique_ptr<Listing> ListAhead::take(Pending* node, const char* rel, bool follow,
                                         uint32_t depth, std::vector<uint32_t> key) {
  while (node) {
    int s = node->state.load(std::memory_order_acquire);
    if (s == Pending::kQueued) {
      // nobody has started on it: listed here
      if (node->state.compare_exchange_strong(s, Pending::kWalk, std::memory_order_acq_rel)) break;
      continue;
    }
    if (s == Pending::kListing) {
      // a listing is a matter of microseconds: a short wait awake spares
      // both threads a sleep and a wake
      for (int spin = 0; spin < 200 && s == Pending::kListing; ++spin) {
        cpu_relax();
        s = node->state.load(std::memory_order_acquire);
      }
      if (s == Pending::kListing) {
        node->waiting.store(1, std::memory_order_seq_cst);
        while (node->state.load(std::memory_order_seq_cst) == Pending::kListing) {
          futex_wait(&node->state, Pending::kListing);
        }
      }
      continue;
    }
    if (s == Pending::kDone) {
      node->state.store(Pending::kWalk, std::memory_order_relaxed);
      std::unique_ptr<Listing> l = std::move(node->listing);
      give_back(l->entries.size());
      if (!l->no_memory && !(!l->opened && transient_open_error(l->open_errno))) return l;
      drop_listing(*l);
    }
    break;
  }
  auto l = std::make_unique<Listing>();
  l->key = std::move(key);
  l->depth = depth;
  list(rel, follow, l.get());
  std::vector<Pending*> made;
  expand(*l, rel, arenas_[listers_], &made);
  queue(made);
  return l;
}

void ListAhead::pass_over(Pending* node) noexcept {
  if (!node) return;
  int s = node->state.load(std::memory_order_acquire);
  while (s == Pending::kQueued || s == Pending::kListing) {
    // a lister that finds it dropped gives its listing up itself
    if (node->state.compare_exchange_weak(s, Pending::kDropped, std::memory_order_acq_rel)) return;
  }
  if (s != Pending::kDone) return;
  if (!node->state.compare_exchange_strong(s, Pending::kDropped, std::memory_order_acq_rel)) return;
  std::unique_ptr<Listing> l = std::move(node->listing);
  give_back(l->entries.size());
  drop_listing(*l);
}

void ListAhead::lister(size_t index) noexcept {
  try {
    list_batches(arenas_[index]);
  } catch (...) {
    // out of memory outside a listing: this lister stops, and the walk
    // lists what it would have
  }
}

void ListAhead::list_batches(Arena& arena) {
  std::vector<Pending*> batch;
  std::vector<Pending*> made;
  batch.reserve(kBatchMax);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    bool roots = false;
    while (true) {
      if (stop_) return;
      if (root_active_ && !queue_.empty() && !slot_.cancelled()) {
        if (held_.load(std::memory_order_relaxed) < kHeldHigh) break;
        paused_.store(true);
      }
      // the statuses of roots to come, when no directory waits
      if (root_chunk_ready() && !slot_.cancelled()) {
        roots = true;
        break;
      }
      ++sleeping_;
      work_.wait(lock);
      --sleeping_;
    }
    if (roots) {
      lock.unlock();
      while (stat_next_root_chunk()) {
      }
      lock.lock();
      continue;
    }
    // the front of the queue: the directories the walk needs first
    const size_t want = std::clamp(queue_.size() / (2 * listers_), size_t{1}, kBatchMax);
    batch.clear();
    while (batch.size() < want && !queue_.empty()) {
      Pending* p = *queue_.begin();
      queue_.erase(queue_.begin());
      if (p->state.load(std::memory_order_relaxed) == Pending::kQueued) batch.push_back(p);
    }
    if (batch.empty()) continue;
    ++busy_;
    lock.unlock();
    for (Pending* p : batch) {
      int s = Pending::kQueued;
      // the walk may have got there first, or passed over it
      if (!p->state.compare_exchange_strong(s, Pending::kListing, std::memory_order_acq_rel)) {
        continue;
      }
      auto l = std::unique_ptr<Listing>(new (std::nothrow) Listing);
      if (l) {
        try {
          l->key = p->key;
          l->depth = p->depth;
          list(p->rel.c_str(), p->follow, l.get());
          expand(*l, p->rel, arena, &made);
        } catch (...) {
          l->no_memory = true;  // the walk lists it again
        }
        publish(p, std::move(l));
      } else {
        // no memory for even the record: the walk lists it itself
        s = Pending::kListing;
        p->state.compare_exchange_strong(s, Pending::kQueued, std::memory_order_seq_cst);
        if (p->waiting.load(std::memory_order_seq_cst)) futex_wake_all(&p->state);
      }
      if (slot_.cancelled()) break;  // what is left of the batch the walk lists, if it goes on
    }
    queue(made);
    lock.lock();
    --busy_;
    if (busy_ == 0 && !root_active_) idle_.notify_all();
  }
}

void ListAhead::stat_roots_ahead(const std::vector<dup_root>& roots) {
  if (listers_ == 0) return;
  n_chunks_ = (roots.size() + kRootChunk - 1) / kRootChunk;
  chunks_ = std::make_unique<RootChunk[]>(n_chunks_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    roots_ = &roots;
  }
  work_.notify_all();
}

bool ListAhead::root_chunk_ready() const {
  const size_t next = next_chunk_.load(std::memory_order_relaxed);
  return roots_ && next < n_chunks_ && next < walk_chunk_.load(std::memory_order_relaxed) + kChunksAhead;
}

// Takes the next chunk of roots not yet taken, within reach of the walk;
// false when there is none.
bool ListAhead::stat_next_root_chunk() {
  size_t next = next_chunk_.load(std::memory_order_relaxed);
  do {
    if (next >= n_chunks_ || next >= walk_chunk_.load(std::memory_order_relaxed) + kChunksAhead) {
      return false;
    }
  } while (!next_chunk_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed));
  RootChunk& c = chunks_[next];
  int s = Pending::kQueued;
  if (!c.state.compare_exchange_strong(s, Pending::kListing, std::memory_order_acq_rel)) return true;
  try {
    stat_root_chunk(c.st, next);
  } catch (...) {
    c.st.clear();  // the walk takes them itself
    s = Pending::kListing;
    c.state.compare_exchange_strong(s, Pending::kQueued, std::memory_order_acq_rel);
    return true;
  }
  s = Pending::kListing;
  c.state.compare_exchange_strong(s, Pending::kDone, std::memory_order_acq_rel);
  return true;
}

void ListAhead::stat_root_chunk(std::vector<std::pair<int, struct stat>>& out_st,
                                size_t chunk) const {
  const size_t begin = chunk * kRootChunk;
  const size_t end = std::min(begin + kRootChunk, roots_->size());
  out_st.resize(end - begin);
  dup_lstat_cache cache;
  for (size_t i = begin; i < end; ++i) {
    const dup_root& r = (*roots_)[i];
    auto& out = out_st[i - begin];
    out.first = r.present ? cache.lstat(r.path.c_str(), &out.second) : -1;
  }
}

int ListAhead::root_lstat(size_t i, struct stat* st) {
  const size_t chunk = i / kRootChunk;
  if (chunk != walk_chunk_.load(std::memory_order_relaxed)) {
    // the chunks behind are done with
    for (size_t k = walk_chunk_.load(std::memory_order_relaxed); k < chunk; ++k) {
      if (chunks_[k].state.load(std::memory_order_acquire) != Pending::kListing) {
        std::vector<std::pair<int, struct stat>>().swap(chunks_[k].st);
      }
    }
    walk_chunk_.store(chunk, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mu_);
    if (sleeping_ > 0) work_.notify_one();  // one more chunk is within reach
  }
  RootChunk& c = chunks_[chunk];
  const std::vector<std::pair<int, struct stat>>* st_of = &c.st;
  if (own_chunk_ != chunk) {
    int s = c.state.load(std::memory_order_acquire);
    for (int spin = 0; spin < 200 && s == Pending::kListing; ++spin) {
      cpu_relax();
      s = c.state.load(std::memory_order_acquire);
    }
    if (s == Pending::kQueued &&
        c.state.compare_exchange_strong(s, Pending::kWalk, std::memory_order_acq_rel)) {
      stat_root_chunk(c.st, chunk);
    } else if (s == Pending::kListing) {
      // its lister is slow to finish (preempted, most likely): a few hundred
      // status calls here cost less than waiting for it
      stat_root_chunk(own_, chunk);
      own_chunk_ = chunk;
    }
  }
  if (own_chunk_ == chunk) st_of = &own_;
  const auto& r = (*st_of)[i - chunk * kRootChunk];
  if (r.first == 0) *st = r.second;
  return r.first;
}

}  // namespace walk
}  // namespace zandle
