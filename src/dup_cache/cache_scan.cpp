// The cache as one scan uses it: the lookups after the walk, the decisions
// of the read stage, and the writer thread that records what the stages
// learn and prunes what is gone.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "dup_cache.h"

namespace zandle {
namespace {

// Lookups run on up to this many threads, each with its own connection
// (and page cache): each file's status is taken again there, which costs
// about what the walk's own did.
constexpr size_t kLookupThreads = 8;
// Records waiting for the writer: a stage that gets this far ahead waits,
// so that a first scan of a large tree does not hold them all.
constexpr size_t kQueueMax = 65536;
// Rows per transaction.
constexpr size_t kTransactionMax = 16384;

int64_t ns_of(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t now_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return ns_of(t);
}

uint64_t random_seed() {
  uint64_t s = 0;
  if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
    s = static_cast<uint64_t>(now_ns(CLOCK_REALTIME)) ^ static_cast<uint64_t>(getpid()) << 32;
  }
  return s;
}

// splitmix64's mix: a different value for each of 2^64 inputs.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A path's entry is gone (or is no longer a file the cache can speak of);
// any other failure to look, such as a permission refused, says nothing.
bool gone(const std::string& path, bool want_dir) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode);
}

std::string join(const std::string& dir, const char* name, size_t len) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p.append(name, len);
  return p;
}

// Byte order of names, as the cache's index keeps them.
int compare_names(const char* a, size_t al, const char* b, size_t bl) {
  const int c = std::memcmp(a, b, std::min(al, bl));
  if (c != 0) return c;
  return al < bl ? -1 : al > bl ? 1 : 0;
}

}  // namespace

struct dup_cache_scan::RootFile {
  uint32_t name;  // its dup_path_ref::name
  std::string dir, base;
  bool honest = false;
  int64_t dir_id = 0;
};

dup_cache_scan::dup_cache_scan(dup_scan_slot& slot)
    : slot_(slot), report_(slot.cache_report), path_(slot.cache_path) {
  report_ = dup_cache_report();
  // before the walk: a file changed after this moment is not recorded
  start_coarse_ns_ = now_ns(CLOCK_REALTIME_COARSE);
  seed_ = random_seed();
  std::string why;
  db_ = dup_cache_db::open(path_, false, &why);
  if (!db_) {
    warn("cache " + path_ + " not used: " + why);
    return;
  }
  try {
    thread_ = std::thread([this] { writer(); });
  } catch (const std::system_error&) {
    db_.reset();
    warn("cache " + path_ + " not used: no thread to write it");
    return;
  }
  report_.used = true;
}

dup_cache_scan::~dup_cache_scan() { stop_writer(); }

void dup_cache_scan::stop_writer() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  space_.notify_all();
  thread_.join();
}

void dup_cache_scan::warn(const std::string& why) {
  std::lock_guard<std::mutex> lock(warn_mu_);
  if (report_.warning.empty()) report_.warning = why;
}

bool dup_cache_scan::stat_now(const dup_file_entry& e, int dirfd, struct stat* st) const {
  const int flags = e.via_link ? 0 : AT_SYMLINK_NOFOLLOW;
  const dup_path_store& ps = slot_.file_paths;
  int r;
  if (dirfd >= 0 && e.path.dir != kNoDir) {
    r = fstatat(dirfd, ps.name(e.path), st, flags);
  } else {
    const std::string path = ps.path(e.path);
    r = fstatat(AT_FDCWD, path.c_str(), st, flags);
  }
  return r == 0 && S_ISREG(st->st_mode) && st->st_size == e.size;
}

const dup_cache_scan::Known* dup_cache_scan::known_of(const dup_file_entry& e) const {
  auto it = std::lower_bound(known_.begin(), known_.end(), e.path.name,
                             [](const Known& a, uint32_t name) { return a.name < name; });
  return it != known_.end() && it->name == e.path.name ? &*it : nullptr;
}

dup_cache_scan::RootFile* dup_cache_scan::root_file(uint32_t name) {
  auto it = std::lower_bound(root_files_.begin(), root_files_.end(), name,
                             [](const RootFile& a, uint32_t n) { return a.name < n; });
  return it != root_files_.end() && it->name == name ? &*it : nullptr;
}

bool dup_cache_scan::facts_of(const dup_file_entry& e, uint64_t partial, int dirfd,
                              dup_cache_facts* f) const {
  if (e.path.dir == kNoDir) {
    auto it = std::lower_bound(root_files_.begin(), root_files_.end(), e.path.name,
                               [](const RootFile& a, uint32_t n) { return a.name < n; });
    if (it == root_files_.end() || it->name != e.path.name || !it->honest) return false;
  } else if (e.path.dir >= dir_honest_.size() || !dir_honest_[e.path.dir]) {
    return false;
  }
  // Changed last before this scan began: the bytes it read are the bytes
  // these validators stand for (any change since would have moved ctime
  // past the start).
  struct stat st;
  if (!stat_now(e, dirfd, &st) || ns_of(st.st_ctim) >= start_coarse_ns_) return false;
  *f = dup_cache_facts();
  f->ino = static_cast<uint64_t>(st.st_ino);
  f->size = e.size;
  f->mtime_ns = ns_of(st.st_mtim);
  f->ctime_ns = ns_of(st.st_ctim);
  f->partial = partial;
  return true;
}

bool dup_cache_scan::partial_of(size_t index, uint64_t* partial) const {
  auto it = std::upper_bound(spans_.begin(), spans_.end(), index,
                             [](size_t i, const ReadSpan& s) { return i < s.begin; });
  if (it == spans_.begin()) return false;
  --it;
  if (index >= it->end) return false;
  *partial = it->partial;
  return true;
}

std::string dup_cache_scan::canonical_dir(dup_dir_ref dir) const {
  const dup_path_store& ps = slot_.file_paths;
  dup_dir_ref r = dir;
  size_t depth = 0;
  while (ps.parent(r) != kNoDir) {
    r = ps.parent(r);
    ++depth;
  }
  auto root = root_canon_.find(r);
  if (root == root_canon_.end() || root->second.empty()) return std::string();
  std::vector<dup_dir_ref> chain(depth);
  for (dup_dir_ref d = dir; depth > 0; d = ps.parent(d)) chain[--depth] = d;
  std::string out = root->second;
  for (dup_dir_ref d : chain) {
    if (out.back() != '/') out += '/';
    out += ps.dir_name(d);
  }
  return out;
}

void dup_cache_scan::push(std::vector<Record>& records, std::vector<Erase>* erases) {
  if (records.empty() && (!erases || erases->empty())) return;
  {
    std::unique_lock<std::mutex> lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < kQueueMax || stop_ || failed_; });
    if (!stop_ && !failed_) {
      queue_.insert(queue_.end(), records.begin(), records.end());
      if (erases) erases_.insert(erases_.end(), erases->begin(), erases->end());
    }
  }
  records.clear();
  if (erases) erases->clear();
  wake_.notify_one();
}

// --- after the walk ---

void dup_cache_scan::vouch() {
  if (!usable()) return;
  const dup_path_store& ps = slot_.file_paths;
  auto& files = slot_.files;
  dir_honest_.assign(ps.dirs(), 0);
  dir_ids_.assign(ps.dirs(), 0);
  for (dup_dir_ref d = 0; d < ps.dirs(); ++d) {
    if (ps.parent(d) == kNoDir) root_canon_.emplace(d, dup_realpath(ps.dir_name(d)));
  }

  // The files of each directory: runs of the walk's order, gathered by
  // directory (a directory's files are cut apart by its subdirectories).
  struct Segment {
    dup_dir_ref dir;
    size_t begin, end;
  };
  std::vector<Segment> segs;
  for (size_t i = 0; i < files.size(); ++i) {
    const dup_dir_ref d = files[i].path.dir;
    if (d != kNoDir && !segs.empty() && segs.back().dir == d && segs.back().end == i) {
      segs.back().end = i + 1;
    } else {
      segs.push_back({d, i, i + 1});
    }
    if (d == kNoDir) {
      // a root file: its own directory, found by its canonical path
      RootFile rf;
      rf.name = files[i].path.name;
      const std::string real = dup_realpath(ps.name(files[i].path));
      const size_t slash = real.rfind('/');
      if (slash != std::string::npos) {
        rf.dir = slash == 0 ? "/" : real.substr(0, slash);
        rf.base = real.substr(slash + 1);
      }
      root_files_.push_back(std::move(rf));
    }
  }
  std::sort(root_files_.begin(), root_files_.end(),
            [](const RootFile& a, const RootFile& b) { return a.name < b.name; });
  std::stable_sort(segs.begin(), segs.end(),
                   [](const Segment& a, const Segment& b) { return a.dir < b.dir; });
  std::vector<std::pair<size_t, size_t>> items;  // [first, last) segments of one directory
  for (size_t k = 0; k < segs.size(); ++k) {
    if (!items.empty() && segs[k].dir != kNoDir && segs[items.back().first].dir == segs[k].dir) {
      items.back().second = k + 1;
    } else {
      items.push_back({k, k + 1});
    }
  }

  struct Local {
    std::unique_ptr<dup_cache_db> db;
    dup_cache_dir rows;
    std::vector<unsigned char> matched;
    std::vector<Known> known;
    std::vector<Erase> erases;
    std::vector<int64_t> visited;
    std::string path;
    int64_t reused = 0;
    size_t damaged = 0;
    std::string error;
    bool no_memory = false;
  };
  auto one_dir = [&](const Segment* first, const Segment* last, Local& L) -> bool {
    const dup_dir_ref d = first->dir;
    RootFile* rf = d == kNoDir ? root_file(files[first->begin].path.name) : nullptr;
    const std::string dir = rf ? rf->dir : canonical_dir(d);
    if (dir.empty() || !dup_cache_honest_fs(dir.c_str())) return true;
    if (rf) {
      rf->honest = true;
    } else {
      dir_honest_[d] = 1;
    }
    int64_t id = 0;
    if (!L.db->lookup_dir(dir, &id, &L.rows, &L.damaged)) return false;
    if (rf) {
      rf->dir_id = id;
    } else {
      dir_ids_[d] = id;
    }
    if (id == 0) return true;
    L.visited.push_back(id);
    const auto& rows = L.rows.rows;
    L.matched.assign(rows.size(), 0);
    // each file's status now, by its name in its walked directory
    dup_fd dfd;
    if (!rf) dfd = dup_fd(open(ps.dir_path(d, &L.path), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const Segment* s = first; s != last; ++s) {
      for (size_t i = s->begin; i < s->end; ++i) {
        dup_file_entry& e = files[i];
        const char* name = rf ? rf->base.c_str() : ps.name(e.path);
        const size_t len = std::strlen(name);
        auto it = std::lower_bound(rows.begin(), rows.end(), 0, [&](const dup_cache_dir::Row& r, int) {
          return compare_names(L.rows.names.data() + r.name, r.name_len, name, len) < 0;
        });
        if (it == rows.end() ||
            compare_names(L.rows.names.data() + it->name, it->name_len, name, len) != 0) {
          continue;
        }
        L.matched[static_cast<size_t>(it - rows.begin())] = 1;
        const dup_cache_facts& f = it->facts;
        struct stat st;
        if (stat_now(e, dfd.get(), &st) && f.ino == static_cast<uint64_t>(st.st_ino) &&
            f.size == e.size && f.mtime_ns == ns_of(st.st_mtim) &&
            f.ctime_ns == ns_of(st.st_ctim)) {
          e.partial_hash = f.partial;
          e.partial_ok = 1;
          ++L.reused;
          // a small file's whole hash is its partial one: it decides
          // nothing that the split by partial hash has not
          const bool compared = f.compared && f.class_id >= 0 && f.class_id < (int64_t{1} << 31);
          if (compared || (f.has_full && !dup_partial_is_whole(e.size))) {
            Known k;
            k.name = e.path.name;
            k.class_id = compared ? static_cast<uint32_t>(f.class_id) : 0;
            k.has_full = f.has_full ? 1 : 0;
            k.full = f.full;
            k.compared = compared ? f.compared : 0;
            L.known.push_back(k);
          }
        } else {
          L.erases.push_back({id, std::string(name, len)});
        }
      }
    }
    // rows of no collected file: gone, or passed over by this walk's filters
    for (size_t k = 0; k < rows.size(); ++k) {
      if (L.matched[k]) continue;
      const char* name = L.rows.names.data() + rows[k].name;
      if (gone(join(dir, name, rows[k].name_len), false)) {
        L.erases.push_back({id, std::string(name, rows[k].name_len)});
      }
    }
    return true;
  };

  const size_t n_threads = std::max<size_t>(
      1, std::min({kLookupThreads, static_cast<size_t>(std::max(slot_.threads, 1)), items.size()}));
  std::vector<Local> locals(n_threads);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](Local& L) {
    try {
      std::string why;
      L.db = dup_cache_db::open(path_, true, &why);
      if (!L.db) {
        L.error = why;
        failed.store(true);
        return;
      }
      if (!L.db->begin_read()) {
        L.error = L.db->error();
        failed.store(true);
        return;
      }
      for (;;) {
        if (failed.load(std::memory_order_relaxed) || slot_.cancelled()) break;
        const size_t k = next.fetch_add(1);
        if (k >= items.size()) break;
        if (!one_dir(&segs[items[k].first], &segs[0] + items[k].second, L)) {
          L.error = L.db->error();
          failed.store(true);
          break;
        }
      }
      L.db->end_read();
      L.db.reset();
    } catch (const std::bad_alloc&) {
      L.no_memory = true;
      failed.store(true);
    }
  };
  {
    std::vector<std::thread> helpers;
    try {
      for (size_t t = 1; t < n_threads; ++t) helpers.emplace_back(work, std::ref(locals[t]));
    } catch (const std::system_error&) {
      // go on with the threads there are
    }
    work(locals[0]);
    for (auto& h : helpers) h.join();
  }

  bool no_memory = false;
  std::string error;
  size_t damaged = 0;
  for (Local& L : locals) {
    no_memory = no_memory || L.no_memory;
    if (error.empty()) error = L.error;
    damaged += L.damaged;
  }
  if (no_memory || !error.empty()) {
    // nothing the cache said is kept: the scan reads as without it
    for (auto& e : files) e.partial_ok = 0;
    known_.clear();
    stop_writer();
    db_.reset();
    report_.used = false;
    if (no_memory) throw std::bad_alloc();
    warn("cache " + path_ + " not used: " + error);
    return;
  }
  if (damaged) {
    warn("cache " + path_ + ": " + std::to_string(damaged) +
         " damaged entries passed over (the file may be damaged)");
  }
  size_t n_known = 0;
  for (Local& L : locals) {
    n_known += L.known.size();
    report_.files_reused += L.reused;
    visited_.insert(visited_.end(), L.visited.begin(), L.visited.end());
  }
  // the largest part moved, the others added to it
  Local* largest = &locals[0];
  for (Local& L : locals) {
    if (L.known.size() > largest->known.size()) largest = &L;
  }
  known_.swap(largest->known);
  known_.reserve(n_known);
  std::vector<Erase> erases;
  for (Local& L : locals) {
    known_.insert(known_.end(), L.known.begin(), L.known.end());
    std::vector<Known>().swap(L.known);
    erases.insert(erases.end(), L.erases.begin(), L.erases.end());
  }
  std::sort(known_.begin(), known_.end(),
            [](const Known& a, const Known& b) { return a.name < b.name; });
  std::sort(visited_.begin(), visited_.end());
  std::vector<Record> none;
  push(none, &erases);
  // a walk stopped at the file limit leaves whole trees unseen: nothing is
  // judged gone from it
  if (!slot_.cancelled() && slot_.max_files <= 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      prune_ = true;
    }
    wake_.notify_one();
  }
}

// --- the stages ---

dup_cache_scan::batch::~batch() {
  if (cache_ && !records_.empty()) {
    try {
      cache_->push(records_, nullptr);
    } catch (...) {
      // a record lost is a file read again next time
    }
  }
}

void dup_cache_scan::batch::learned_partial(const dup_file_entry& e, int dirfd) {
  if (!cache_ || !cache_->usable()) return;
  dup_cache_facts f;
  if (!cache_->facts_of(e, e.partial_hash, dirfd, &f)) return;
  if (dup_partial_is_whole(e.size)) {
    // read whole for its partial hash, which is its full hash too
    f.has_full = true;
    f.full = e.partial_hash;
  }
  records_.push_back({e.path, f});
}

uint64_t dup_cache_scan::new_comparison() {
  uint64_t id;
  do {
    id = mix(seed_ + comparisons_.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
  } while (id == 0);
  return id;
}

bool dup_cache_scan::known(size_t begin, size_t end) {
  if (!usable()) return false;
  auto& files = slot_.files;
  struct Member {
    Known k;
    size_t index;
  };
  std::vector<Member> m;
  m.reserve(end - begin);
  auto read = [&] {
    spans_.push_back({begin, end, files[begin].partial_hash});
    return false;
  };
  for (size_t i = begin; i < end; ++i) {
    const Known* k = known_of(files[i]);
    if (!k) return read();
    m.push_back({*k, i});
  }
  bool one = m[0].k.compared != 0;
  for (const Member& x : m) one = one && x.k.compared == m[0].k.compared;
  // Members are equal when they are of one class of one comparison.
  // Classes of one comparison are told apart by it; members of different
  // comparisons only by their whole-content hashes.
  auto key_less = [one](const Member& a, const Member& b) {
    if (!one && a.k.full != b.k.full) return a.k.full < b.k.full;
    if (a.k.compared != b.k.compared) return a.k.compared < b.k.compared;
    return a.k.class_id < b.k.class_id;
  };
  auto same_key = [&](const Member& a, const Member& b) {
    return !key_less(a, b) && !key_less(b, a);
  };
  std::sort(m.begin(), m.end(), key_less);
  if (!one) {
    for (const Member& x : m) {
      if (!x.k.has_full) return read();
    }
    // a hash that members share must come from one comparison
    for (size_t a = 0; a < m.size();) {
      size_t c = a + 1;
      while (c < m.size() && m[c].k.full == m[a].k.full) ++c;
      for (size_t k = a + 1; k < c; ++k) {
        if (m[a].k.compared == 0 || m[k].k.compared != m[a].k.compared) return read();
      }
      a = c;
    }
  }
  // members found equal were read whole: they carry the group's hash
  for (size_t a = 0; a < m.size();) {
    size_t b = a + 1;
    while (b < m.size() && same_key(m[a], m[b])) ++b;
    for (size_t k = a; k < b && b - a >= 2; ++k) {
      if (!m[k].k.has_full || m[k].k.full != m[a].k.full) return read();
    }
    a = b;
  }
  int32_t cls = 0;
  for (size_t a = 0; a < m.size();) {
    size_t b = a + 1;
    while (b < m.size() && same_key(m[a], m[b])) ++b;
    if (b - a >= 2) ++report_.groups_reused;
    for (size_t k = a; k < b; ++k) {
      dup_file_entry& e = files[m[k].index];
      // as the pass leaves them: a set found all different has no full
      // hashes, and takes part in nothing further
      e.full_ok = m[k].k.has_full ? 1 : 0;
      e.full_hash = m[k].k.full;
      e.byte_class = cls;
    }
    ++cls;
    a = b;
  }
  return true;
}

void dup_cache_scan::learned_pass(size_t begin, size_t end) {
  if (!usable()) return;
  uint64_t partial = 0;
  if (!partial_of(begin, &partial)) return;
  auto& files = slot_.files;
  // a pass that found every file unlike the others stopped early: no
  // classes, and no whole-content hashes
  bool distinct = true;
  for (size_t i = begin; i < end; ++i) distinct = distinct && files[i].byte_class < 0;
  const uint64_t id = new_comparison();
  const int64_t when = now_ns(CLOCK_REALTIME);
  std::vector<Record> records;
  for (size_t i = begin; i < end; ++i) {
    const dup_file_entry& e = files[i];
    if (e.read_failed || (!distinct && e.byte_class < 0)) continue;
    dup_cache_facts f;
    if (!facts_of(e, partial, -1, &f)) continue;
    f.has_full = e.full_ok != 0;
    f.full = e.full_ok ? e.full_hash : 0;
    f.compared = id;
    f.class_id = distinct ? static_cast<int64_t>(i - begin) : e.byte_class;
    f.class_ns = when;
    records.push_back({e.path, f});
  }
  push(records, nullptr);
}

void dup_cache_scan::learned_contents(size_t begin, size_t end) {
  if (!usable()) return;
  uint64_t partial = 0;
  if (!partial_of(begin, &partial)) return;
  std::vector<Record> records;
  for (size_t i = begin; i < end; ++i) {
    const dup_file_entry& e = slot_.files[i];
    // one read whole for its partial hash was recorded with it then; one
    // whose whole content the cache knew keeps its row, and comparison
    if (e.read_failed || !e.full_ok || dup_partial_is_whole(e.size)) continue;
    const Known* k = known_of(e);
    if (k && k->has_full) continue;
    dup_cache_facts f;
    if (!facts_of(e, partial, -1, &f)) continue;
    f.has_full = true;
    f.full = e.full_hash;
    records.push_back({e.path, f});
  }
  push(records, nullptr);
}

void dup_cache_scan::grouped(const std::vector<size_t>& members) {
  if (!usable()) return;
  auto& files = slot_.files;
  // files found equal again that were of one class already: nothing new
  const Known* first = known_of(files[members[0]]);
  bool same = first && first->compared != 0;
  for (size_t m : members) {
    const Known* k = known_of(files[m]);
    same = same && k && k->compared == first->compared && k->class_id == first->class_id;
  }
  if (same) return;
  const uint64_t id = new_comparison();
  const int64_t when = now_ns(CLOCK_REALTIME);
  std::vector<Record> records;
  for (size_t m : members) {
    const dup_file_entry& e = files[m];
    uint64_t partial = 0;
    dup_cache_facts f;
    if (!partial_of(m, &partial) || !facts_of(e, partial, -1, &f)) continue;
    f.has_full = true;
    f.full = e.full_hash;
    f.compared = id;
    f.class_id = 0;
    f.class_ns = when;
    records.push_back({e.path, f});
  }
  push(records, nullptr);
}

void dup_cache_scan::vouched_facts(size_t index, dup_file_facts* out) const {
  if (!out) return;
  const dup_file_entry& e = slot_.files[index];
  *out = dup_file_facts();
  out->size = e.size;
  struct stat st;
  // unchanged since the scan began: what the cache vouched for is on disk
  if (!stat_now(e, -1, &st) || ns_of(st.st_ctim) >= start_coarse_ns_) return;
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  out->nlink = static_cast<uint64_t>(st.st_nlink);
  out->mtime_ns = ns_of(st.st_mtim);
  out->ctime_ns = ns_of(st.st_ctim);
  out->mode = static_cast<uint32_t>(st.st_mode);
  out->uid = static_cast<uint32_t>(st.st_uid);
  out->gid = static_cast<uint32_t>(st.st_gid);
}

void dup_cache_scan::finish() {
  if (!usable()) return;
  {
    std::unique_lock<std::mutex> lock(mu_);
    drained_.wait(lock, [&] {
      return (queue_.empty() && erases_.empty() && !busy_ && !prune_) || failed_;
    });
  }
  stop_writer();
  report_.files_recorded = recorded_.load();
}

// --- the writer ---

void dup_cache_scan::writer() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty() || !erases_.empty() || prune_; });
    if (queue_.empty() && erases_.empty() && (!prune_ || stop_)) {
      if (stop_) break;
      continue;
    }
    std::vector<Record> records;
    std::vector<Erase> erases;
    records.swap(queue_);
    erases.swap(erases_);
    const bool prune_now = prune_ && !stop_;
    busy_ = true;
    lock.unlock();
    space_.notify_all();
    bool ok = true;
    try {
      ok = write(records, erases) && (!prune_now || prune());
    } catch (const std::bad_alloc&) {
      fail_writes("memory ran out");
      ok = false;
    }
    lock.lock();
    busy_ = false;
    if (prune_now) prune_ = false;
    if (!ok) failed_ = true;
    if (failed_) {
      queue_.clear();
      erases_.clear();
    }
    drained_.notify_all();
    space_.notify_all();
  }
}

void dup_cache_scan::fail_writes(const std::string& why) {
  warn("cache " + path_ + " not updated: " + why);
}

bool dup_cache_scan::write(std::vector<Record>& records, std::vector<Erase>& erases) {
  if (records.empty() && erases.empty()) return true;
  // in key order: each transaction touches few pages, and a file's later
  // record stays after its earlier one
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return a.path.dir != b.path.dir ? a.path.dir < b.path.dir : a.path.name < b.path.name;
  });
  size_t r = 0, x = 0;
  std::string dir;  // of the run of records being written
  dup_dir_ref dir_of = kNoDir;
  bool have_dir = false;
  while (r < records.size() || x < erases.size()) {
    if (!db_->begin_write()) return transaction_failed();
    size_t n = 0;
    for (; x < erases.size() && n < kTransactionMax; ++x, ++n) {
      if (!db_->erase(erases[x].dir, erases[x].name.data(), erases[x].name.size())) {
        return transaction_failed();
      }
    }
    size_t written = 0;
    for (; r < records.size() && n < kTransactionMax; ++r, ++n) {
      const Record& rec = records[r];
      int64_t id = 0;
      const char* name;
      if (rec.path.dir == kNoDir) {
        RootFile* rf = root_file(rec.path.name);
        if (!rf || rf->dir.empty()) continue;
        if (!rf->dir_id && !db_->dir_id(rf->dir, &rf->dir_id)) return transaction_failed();
        id = rf->dir_id;
        dir = rf->dir;
        have_dir = false;
        name = rf->base.c_str();
      } else {
        if (!have_dir || dir_of != rec.path.dir) {
          dir = canonical_dir(rec.path.dir);
          dir_of = rec.path.dir;
          have_dir = true;
        }
        if (dir.empty()) continue;
        int64_t& known_id = dir_ids_[rec.path.dir];
        if (!known_id) {
          if (!db_->dir_id(dir, &known_id)) return transaction_failed();
          created_.push_back(known_id);
        }
        id = known_id;
        name = slot_.file_paths.name(rec.path);
      }
      if (!db_->put(id, dir, name, std::strlen(name), rec.facts)) return transaction_failed();
      ++written;
    }
    if (!db_->commit()) return transaction_failed();
    recorded_.fetch_add(static_cast<int64_t>(written));
  }
  return true;
}

bool dup_cache_scan::transaction_failed() {
  // the writer stops here for the rest of the scan
  db_->rollback();
  fail_writes(db_->error());
  return false;
}

// Directories below the walked roots that the walk did not reach: a gone
// one goes with its rows, and in one still there, each row whose file is
// gone.
bool dup_cache_scan::prune() {
  std::vector<std::string> roots;
  for (const auto& r : root_canon_) {
    if (!r.second.empty()) roots.push_back(r.second);
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::sort(created_.begin(), created_.end());
  std::vector<int64_t> gone_dirs;
  std::vector<Erase> gone_rows;
  std::vector<int64_t> touched;
  std::vector<std::pair<int64_t, std::string>> below;
  std::vector<std::string> names;
  for (const std::string& root : roots) {
    if (slot_.cancelled()) return true;
    if (!db_->dirs_below(root, &below)) return transaction_failed();
    for (const auto& d : below) {
      if (std::binary_search(visited_.begin(), visited_.end(), d.first) ||
          std::binary_search(created_.begin(), created_.end(), d.first)) {
        continue;
      }
      if (gone(d.second, true)) {
        gone_dirs.push_back(d.first);
        continue;
      }
      if (!db_->names_in(d.first, &names)) return transaction_failed();
      bool any = false;
      for (const std::string& n : names) {
        if (gone(join(d.second, n.data(), n.size()), false)) {
          gone_rows.push_back({d.first, n});
          any = true;
        }
      }
      if (any || names.empty()) touched.push_back(d.first);
    }
  }
  if (gone_dirs.empty() && gone_rows.empty() && touched.empty()) return true;
  if (!db_->begin_write()) return transaction_failed();
  for (int64_t id : gone_dirs) {
    if (!db_->erase_dir(id)) return transaction_failed();
  }
  for (const Erase& e : gone_rows) {
    if (!db_->erase(e.dir, e.name.data(), e.name.size())) return transaction_failed();
  }
  for (int64_t id : touched) {
    if (!db_->erase_dir_if_empty(id)) return transaction_failed();
  }
  return db_->commit() || transaction_failed();
}

}  // namespace zandle
