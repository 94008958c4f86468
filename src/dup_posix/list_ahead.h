// Listing directories ahead of the walk, on threads the scan's pool lends.
//
// What the walk needs of a directory - its entries in readdir order with the
// status of each (and of a followed link's target) - depends on nothing met
// before it, so other threads can read it ahead. The walk still goes depth
// first through these listings on its own thread and makes every decision
// itself, so the document is the same on any number of threads.
//
// How the work is shared, without a lock taken per directory:
//   - every directory a listing holds that the walk would enter gets a
//     Pending node, which the listing points at; the walk reaches the node
//     through its parent's listing, never through a shared table (the
//     listers share one, sharded, only to give each directory one node);
//   - the nodes wait in one queue in depth-first order, and a lister takes
//     a batch of them from its front at a time (one lock per batch), the
//     more the longer the queue; it queues the directories those listings
//     hold in one go, and wakes another lister only when the queue holds
//     more than the listers awake can take;
//   - each node is handed over by one atomic state: a lister that starts on
//     it, or the walk that gets there first and lists it itself (it never
//     waits for a directory nobody has started), and the walk waits on the
//     node itself, woken by the one lister that finishes it;
//   - listers stop while many entries wait to be walked, and are woken
//     together once the walk has taken half of them;
//   - a long list of roots is statted the same way, a chunk of roots at a
//     time, a bounded distance ahead of the walk, which takes a chunk's
//     statuses itself rather than wait for a lister that is slow on it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dup_internal.h"
#include "walk_rules.h"

namespace zandle {
namespace walk {

// What one directory entry's status calls told.
struct RawEntry {
  uint32_t name = 0;  // offset of its NUL-terminated name in Listing::names
  bool lstat_ok = false;
  bool is_link = false;
  bool stat_ok = false;  // the followed status of a link, when following
  mode_t mode = 0;       // of the entry, or of a link's target once followed
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;

  void set(const struct stat& st) {
    mode = st.st_mode;
    dev = st.st_dev;
    ino = st.st_ino;
    size = st.st_size;
  }
};

struct Pending;

struct Listing {
  bool opened = false;
  int open_errno = 0;
  bool no_memory = false;  // the thread that listed it ran out of memory
  uint32_t depth = 1;      // of its entries: a root's are at 1
  std::vector<uint32_t> key;  // its place in depth-first order
  std::vector<RawEntry> entries;
  std::string names;
  // The directories among the entries that are listed ahead, by entry
  // index, ascending.
  std::vector<std::pair<uint32_t, Pending*>> ahead;
};

// Lists the open directory fd into *out, taking the descriptor over.
// Throws std::bad_alloc.
void read_listing(dup_fd fd, const dup_scan_slot& slot, Listing* out);

// Errors of opening that say something of the process, not the directory:
// a listing that met them is made again by the walk itself.
inline bool transient_open_error(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

class ListAhead {
 public:
  // Lends up to `listers` of the pool's threads for the whole walk.
  ListAhead(const dup_scan_slot& slot, dup_thread_lender& threads, size_t listers);
  ListAhead(const ListAhead&) = delete;
  ListAhead& operator=(const ListAhead&) = delete;
  ~ListAhead();

  // Starts the walk of a root directory open as fd: its listing, made here
  // (fd is taken over), or null when no second handle on it can be had for
  // the listers (fd is left as it was: the root is walked without them).
  std::unique_ptr<Listing> begin_root(dup_fd& fd, const std::string& path, dev_t dev);
  // Every listing of the root is given up; the listers wait for the next.
  void end_root() noexcept;

  // The listing of a directory the walk enters: the one node stands for when
  // a lister has made it (waiting while one is making it), else made here
  // (rel below the root; follow: it is reached through a link). Throws
  // std::bad_alloc.
  std::unique_ptr<Listing> take(Pending* node, const char* rel, bool follow, uint32_t depth,
                                std::vector<uint32_t> key);
  // The walk will not enter the directory of node: what was listed for it,
  // and below it, is given up.
  void pass_over(Pending* node) noexcept;

  // The roots' statuses, taken ahead by the listers a chunk at a time while
  // the walk goes through the roots in order (a request may name a million
  // files). Called once, before the first root; roots outlives the walk.
  void stat_roots_ahead(const std::vector<dup_root>& roots);
  // lstat(2) of root i, 0 or -1, as a lister took it, or taken here when
  // none had started on its chunk. i never goes back.
  int root_lstat(size_t i, struct stat* st);

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_set<DevIno, DevInoHash> ids;
  };
  static constexpr size_t kShards = 64;

  dup_fd open_below(const char* rel, bool follow) const;
  void list(const char* rel, bool follow, Listing* out) const;
  using Arena = std::vector<std::unique_ptr<Pending>>;
  struct RootChunk;
  static constexpr size_t kRootChunk = 256;   // roots statted at once
  static constexpr size_t kChunksAhead = 32;  // how far ahead of the walk
  bool root_chunk_ready() const;
  void stat_root_chunk(std::vector<std::pair<int, struct stat>>& out, size_t chunk) const;
  bool stat_next_root_chunk();
  bool claim(const DevIno& id);
  void expand(Listing& l, const std::string& rel, Arena& arena, std::vector<Pending*>* made);
  void queue(std::vector<Pending*>& made) noexcept;
  void publish(Pending* p, std::unique_ptr<Listing> l);
  void drop_listing(Listing& l) noexcept;
  void give_back(size_t entries) noexcept;
  void lister(size_t index) noexcept;
  void list_batches(Arena& arena);

  const dup_scan_slot& slot_;
  dup_thread_lender& threads_;
  size_t listers_ = 0;
  dup_fd root_;  // a handle of the root being walked, for the listers
  std::string root_prefix_;
  dev_t root_dev_ = 0;

  // Directories some listing has a node for, in this scan.
  Shard shards_[kShards];
  // The nodes of the root being walked, by the thread that made them: one
  // per lister, then the walk's. Each is touched by its thread alone until
  // end_root empties them all.
  std::vector<Arena> arenas_;

  std::atomic<size_t> held_{0};  // entries listed and not yet walked

  const std::vector<dup_root>* roots_ = nullptr;
  std::unique_ptr<RootChunk[]> chunks_;
  size_t n_chunks_ = 0;
  std::atomic<size_t> next_chunk_{0};  // the next a lister takes
  std::atomic<size_t> walk_chunk_{0};  // the one the walk is in
  // the walk's own statuses of a chunk whose lister was slow, and which
  std::vector<std::pair<int, struct stat>> own_;
  size_t own_chunk_ = SIZE_MAX;

  std::mutex mu_;  // guards everything below
  std::condition_variable work_, idle_;
  struct KeyLess {
    bool operator()(const Pending* a, const Pending* b) const;
  };
  std::set<Pending*, KeyLess> queue_;
  bool stop_ = false;
  bool root_active_ = false;
  size_t busy_ = 0;      // listers with a batch in hand
  size_t sleeping_ = 0;  // listers waiting on work_
  std::atomic<bool> paused_{false};  // listers stopped by the bound on held entries
};

}  // namespace walk
}  // namespace zandle
