// File collection: the depth-first walk of a scan's roots into its list of
// candidate files and its list of skipped paths.
//
// Every directory is opened once and its entries are examined relative to
// its handle, so a path is only ever built as text for the record. Each
// directory (by device and inode) is walked at most once per scan, and each
// directory entry is collected at most once, so no file reaches the grouping
// twice under the same or another spelling. Hard links - two entries, one
// inode - stay two files.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dup_internal.h"

namespace zandle {

namespace {

}  // namespace

bool dup_unescape_path(const char* s, size_t len, std::string* out) {
  // strictly the form escape_path writes: the shared decoder keeps anything
  // else as it is, which for a root would name some other path
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  };
  for (size_t i = 0; i < len; ++i) {
    if (s[i] != '\\') continue;
    if (i + 1 < len && s[i + 1] == '\\') {
      ++i;
    } else if (i + 3 < len && s[i + 1] == 'x' && hex(s[i + 2]) && hex(s[i + 3]) &&
               !(s[i + 2] == '0' && s[i + 3] == '0')) {  // no name holds the byte 0
      i += 3;
    } else {
      return false;
    }
  }
  *out = zandle_base::decode_escaped_path(std::string_view(s, len));
  return true;
}

namespace {

// The path with every byte that is not part of a well-formed sequence
// replaced by U+FFFD, so that it can be written into the results.
std::string utf8_sanitized(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = zandle_base::utf8_char_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno& o) const { return dev == o.dev && ino == o.ino; }
};
struct DevInoHash {
  size_t operator()(const DevIno& k) const noexcept {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(k.dev));
  }
};

// A directory entry: the directory it stands in, and its name (text that
// outlives the key: a root's path, or the listing being walked).
struct EntryKey {
  DevIno dir;
  std::string_view name;
  bool operator==(const EntryKey& o) const { return dir == o.dir && name == o.name; }
};
struct EntryKeyHash {
  size_t operator()(const EntryKey& k) const noexcept {
    return DevInoHash()(k.dir) ^ std::hash<std::string_view>()(k.name);
  }
};

DIR* open_dir_at(int dirfd, const char* name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  dup_fd fd(openat(dirfd, name, flags));
  if (!fd) return nullptr;
  DIR* d = fdopendir(fd.get());
  if (!d) {
    // the listing's buffer could not be had: that is no property of the
    // directory, and reporting it as one would be a wrong result
    if (errno == ENOMEM) throw std::bad_alloc();
    return nullptr;
  }
  fd.release();  // the listing owns it now
  return d;
}

// fnmatch(3) over the path below a root, where "**/" stands for any number
// of whole directories (none included) and every other wildcard stays within
// one component.
bool match_below_root(const char* pat, const char* rel) {
  const char* deep = std::strstr(pat, "**/");
  if (!deep) return fnmatch(pat, rel, FNM_PATHNAME) == 0;
  if (deep != pat && deep[-1] != '/') {
    // "x**/": not a directory wildcard; match the whole pattern plainly
    return fnmatch(pat, rel, FNM_PATHNAME) == 0;
  }
  const std::string head(pat, static_cast<size_t>(deep - pat));  // empty or ends in '/'
  const char* tail = deep + 3;
  // the head takes the leading directories up to a '/', then "**/" any
  // number of directories after them
  for (const char* p = rel;; ++p) {
    if (p == rel || p[-1] == '/') {
      const std::string lead(rel, static_cast<size_t>(p - rel));
      if (head.empty() ? lead.empty() : fnmatch(head.c_str(), lead.c_str(), FNM_PATHNAME) == 0) {
        for (const char* q = p;; ++q) {
          if ((q == p || q[-1] == '/') && match_below_root(tail, q)) return true;
          if (*q == '\0') break;
        }
      }
    }
    if (*p == '\0') return false;
  }
}

// A glob of "include" or "exclude_glob" against an entry: one without "/"
// against its name, one with "/" against its path below the root.
bool glob_matches(const std::string& pat, const char* name, const char* rel) {
  const bool below_root = pat.find('/') != std::string::npos;
  return below_root ? match_below_root(pat.c_str(), rel) : fnmatch(pat.c_str(), name, 0) == 0;
}

bool any_glob_matches(const std::vector<std::string>& globs, const char* name, const char* rel) {
  for (const auto& pat : globs) {
    if (glob_matches(pat, name, rel)) return true;
  }
  return false;
}

bool path_excluded(const dup_scan_slot& slot, const std::string& path) {
  for (const auto& [present, pattern] : slot.excludes) {
    if (present && std::strstr(path.c_str(), pattern.c_str())) return true;
  }
  return false;
}

bool dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// An open directory, listed as the walk goes: each entry is read and its
// status taken when the walk comes to it.
class DirSource {
 public:
  explicit DirSource(DIR* d) : d_(d) {}
  DirSource(DirSource&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  DirSource(const DirSource&) = delete;
  DirSource& operator=(const DirSource&) = delete;
  ~DirSource() {
    if (d_) closedir(d_);
  }
  explicit operator bool() const { return d_ != nullptr; }

  // The next entry's name; null at the end or on a read error, both of
  // which end the listing.
  const char* next() {
    errno = 0;
    struct dirent* de = readdir(d_);
    return de ? de->d_name : nullptr;
  }
  bool lstat(const char* name, struct stat* st) {
    return fstatat(dirfd(d_), name, st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  bool stat_followed(const char* name, struct stat* st) { return fstatat(dirfd(d_), name, st, 0) == 0; }
  DirSource open_child(const char* name, bool follow, const DevIno&, const char*) {
    return DirSource(open_dir_at(dirfd(d_), name, follow));
  }

 private:
  DIR* d_;
};

// --- the parallel walk ---
//
// With more than one thread, helper threads list directories ahead of the
// walk: each listing holds a directory's entries in readdir order with the
// status of each (and of a followed link's target), and nothing else - no
// decision that depends on what was met before. The walk then goes through
// the listings in the same depth-first order, making every decision exactly
// as it does over an open directory. A listing is freed once the walk has
// left its directory, and the helpers stop listing while too many entries
// wait to be walked.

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
  void get(struct stat* st) const {
    std::memset(st, 0, sizeof *st);
    st->st_mode = mode;
    st->st_dev = dev;
    st->st_ino = ino;
    st->st_size = size;
  }
};

struct Listing {
  bool opened = false;
  int open_errno = 0;
  bool no_memory = false;  // the helper that listed it ran out of memory
  std::vector<uint32_t> key;  // its place in depth-first order
  std::vector<RawEntry> entries;
  std::string names;
};

// Lists the directory whose handle is fd (taken over) into *out.
void read_listing(int fd, const dup_scan_slot& slot, Listing* out) {
  DIR* d = fdopendir(fd);
  if (!d) {
    const int e = errno;
    close(fd);
    if (e == ENOMEM) throw std::bad_alloc();
    out->open_errno = e;
    return;
  }
  DirSource dir(d);
  out->opened = true;
  const int dfd = dirfd(d);
  while (!slot.cancelled()) {
    const char* name = dir.next();
    if (!name) break;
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

// Errors of opening that say something of the process, not the directory:
// a listing that met them is made again by the walk itself.
bool transient_open_error(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

class Prefetch {
 public:
  Prefetch(const dup_scan_slot& slot, int helpers) : slot_(slot) {
    for (int i = 0; i < helpers; ++i) {
      try {
        helpers_.emplace_back([this] { helper(); });
      } catch (...) {
        break;  // go on with the threads we have
      }
    }
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : helpers_) t.join();
    if (root_fd_ >= 0) close(root_fd_);
  }

  // Starts the walk of a root directory, opened as fd (taken over):
  // returns its listing, or null when a second handle cannot be had (the
  // root is then walked over fd by the caller, who keeps it).
  std::unique_ptr<Listing> begin_root(int fd, const std::string& path, dev_t dev) {
    const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      root_fd_ = keep;
      root_prefix_ = path == "/" ? "/" : path + "/";
      root_dev_ = dev;
    }
    auto l = std::make_unique<Listing>();
    read_listing(fd, slot_, l.get());
    expand(*l, "");
    std::lock_guard<std::mutex> lock(mu_);
    root_active_ = true;
    work_.notify_all();
    return l;
  }

  void end_root() {
    std::unique_lock<std::mutex> lock(mu_);
    root_active_ = false;
    queue_.clear();
    ++waiting_;
    done_.wait(lock, [this] { return busy_ == 0; });
    --waiting_;
    queue_.clear();  // what the last helpers queued
    items_.clear();
    held_ = 0;
    if (root_fd_ >= 0) close(root_fd_);
    root_fd_ = -1;
  }

  // The listing of the directory id at rel below the root, as a helper made
  // it or, when none has, made here.
  std::unique_ptr<Listing> take(const DevIno& id, const char* rel, bool follow,
                                std::vector<uint32_t> key) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = items_.find(id);
    if (it != items_.end() && it->second->state == Pending::kListing) {
      const Pending* p = it->second.get();
      // a listing is a matter of microseconds: a short wait awake spares
      // both threads a sleep and a wake
      lock.unlock();
      for (int spin = 0; spin < 100 && !p->listed.load(std::memory_order_acquire); ++spin) {
        std::this_thread::yield();
      }
      lock.lock();
      ++waiting_;
      done_.wait(lock, [p] { return p->state == Pending::kDone; });
      --waiting_;
      it = items_.find(id);  // helpers may have queued more meanwhile
    }
    std::unique_ptr<Listing> l;
    if (it != items_.end()) {
      Pending& p = *it->second;
      if (p.state == Pending::kQueued) queue_.erase(&p);
      if (p.listing) {
        // helpers that stopped at the bound may go on
        if (held_ >= kMaxHeld) work_.notify_all();
        held_ -= p.listing->entries.size();
        l = std::move(p.listing);
      }
      items_.erase(it);
    }
    claimed_.insert(id);
    const int root_fd = root_fd_;
    lock.unlock();
    if (l && !l->no_memory && !(!l->opened && transient_open_error(l->open_errno))) return l;
    l = std::make_unique<Listing>();
    l->key = std::move(key);
    list(root_fd, rel, follow, l.get());
    expand(*l, rel);
    return l;
  }

 private:
  struct Pending {
    enum State { kQueued, kListing, kDone } state = kQueued;
    DevIno id;
    std::string rel;
    bool follow = false;
    std::vector<uint32_t> key;
    std::unique_ptr<Listing> listing;
    std::atomic<bool> listed{false};  // state is kDone
  };
  struct KeyLess {
    bool operator()(const Pending* a, const Pending* b) const {
      return a->key < b->key || (a->key == b->key && std::less<const Pending*>()(a, b));
    }
  };

  // The most entries listed ahead of the walk.
  static constexpr size_t kMaxHeld = 1 << 14;

  // Opens rel below the root. Without following, no component may be a
  // link, as none is when the walk descends one handle at a time.
  int open_below(int root_fd, const char* rel, bool follow) const {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    if (!slot_.follow_symlinks) {
      struct open_how how;
      std::memset(&how, 0, sizeof how);
      how.flags = static_cast<uint64_t>(flags);
      how.resolve = RESOLVE_NO_SYMLINKS;
      const long fd = syscall(SYS_openat2, root_fd, rel, &how, sizeof how);
      if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    }
    return openat(root_fd, rel, flags);
  }

  void list(int root_fd, const char* rel, bool follow, Listing* out) {
    const int fd = open_below(root_fd, rel, follow);
    if (fd < 0) {
      out->open_errno = errno;
      return;
    }
    read_listing(fd, slot_, out);
  }

  // Queues the sub-directories of a listing that the walk would enter if it
  // met them first here; the walk decides for itself.
  void expand(const Listing& l, const std::string& rel) {
    if (helpers_.empty()) return;
    // the entries of l are at depth key.size() + 1, its directories' one deeper
    if (slot_.max_depth && static_cast<int64_t>(l.key.size()) + 2 > slot_.max_depth) return;
    std::vector<std::unique_ptr<Pending>> found;
    for (size_t i = 0; i < l.entries.size(); ++i) {
      const RawEntry& e = l.entries[i];
      if (!e.lstat_ok || (e.is_link && !e.stat_ok) || !S_ISDIR(e.mode)) continue;
      if (slot_.one_file_system && e.dev != root_dev_) continue;
      const char* name = l.names.data() + e.name;
      const size_t len = std::strlen(name);
      if (!slot_.escape_names && !dup_utf8_valid(name, len)) continue;
      if (slot_.skip_hidden && name[0] == '.') continue;
      auto p = std::make_unique<Pending>();
      p->rel = rel.empty() ? std::string(name, len) : rel + '/' + name;
      if (any_glob_matches(slot_.exclude_globs, name, p->rel.c_str())) continue;
      if (root_prefix_.size() + p->rel.size() + 1 > PATH_MAX) continue;
      if (!slot_.excludes.empty() && path_excluded(slot_, root_prefix_ + p->rel)) continue;
      p->id = {e.dev, e.ino};
      p->follow = e.is_link;
      p->key = l.key;
      p->key.push_back(static_cast<uint32_t>(i));
      found.push_back(std::move(p));
    }
    if (found.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    size_t queued = 0;
    for (auto& p : found) {
      if (!claimed_.insert(p->id).second) continue;
      Pending* raw = p.get();
      auto it = items_.emplace(raw->id, std::move(p)).first;
      try {
        queue_.insert(raw);
        ++queued;
      } catch (...) {
        items_.erase(it);  // never listed ahead: the walk lists it itself
        throw;
      }
    }
    // wake no more helpers than there is work for
    if (queued >= helpers_.size()) {
      work_.notify_all();
    } else {
      for (size_t i = 0; i < queued; ++i) work_.notify_one();
    }
  }

  void helper() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      work_.wait(lock, [this] {
        return stop_ || (root_active_ && !queue_.empty() && held_ < kMaxHeld && !slot_.cancelled());
      });
      if (stop_) return;
      Pending* p = *queue_.begin();
      queue_.erase(queue_.begin());
      p->state = Pending::kListing;
      ++busy_;
      const int root_fd = root_fd_;
      lock.unlock();
      std::unique_ptr<Listing> l;
      try {
        l = std::make_unique<Listing>();
        l->key = p->key;
        list(root_fd, p->rel.c_str(), p->follow, l.get());
        expand(*l, p->rel);
      } catch (...) {
        if (l) l->no_memory = true;
      }
      lock.lock();
      if (l) held_ += l->entries.size();
      p->listing = std::move(l);
      p->state = Pending::kDone;
      p->listed.store(true, std::memory_order_release);
      --busy_;
      if (waiting_) done_.notify_all();
    }
  }

  const dup_scan_slot& slot_;
  std::vector<std::thread> helpers_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  bool stop_ = false;
  bool root_active_ = false;
  int root_fd_ = -1;
  std::string root_prefix_;
  dev_t root_dev_ = 0;
  size_t busy_ = 0;
  int waiting_ = 0;  // callers waiting on done_
  size_t held_ = 0;
  std::set<Pending*, KeyLess> queue_;
  std::unordered_map<DevIno, std::unique_ptr<Pending>, DevInoHash> items_;
  std::unordered_set<DevIno, DevInoHash> claimed_;
};

// A directory as a listing made ahead of the walk.
class ListingSource {
 public:
  ListingSource(Prefetch& pf, std::unique_ptr<Listing> l) : pf_(pf), l_(std::move(l)) {}
  explicit operator bool() const { return l_ && l_->opened; }

  const char* next() {
    if (next_ == l_->entries.size()) return nullptr;
    cur_ = next_++;
    return l_->names.data() + l_->entries[cur_].name;
  }
  bool lstat(const char*, struct stat* st) {
    const RawEntry& e = l_->entries[cur_];
    if (!e.lstat_ok) return false;
    e.get(st);
    if (e.is_link) st->st_mode = S_IFLNK | (st->st_mode & 07777);
    return true;
  }
  bool stat_followed(const char*, struct stat* st) {
    const RawEntry& e = l_->entries[cur_];
    if (!e.stat_ok) return false;
    e.get(st);
    return true;
  }
  ListingSource open_child(const char*, bool follow, const DevIno& id, const char* rel) {
    std::vector<uint32_t> key = l_->key;
    key.push_back(static_cast<uint32_t>(cur_));
    return ListingSource(pf_, pf_.take(id, rel, follow, std::move(key)));
  }

 private:
  Prefetch& pf_;
  std::unique_ptr<Listing> l_;
  size_t next_ = 0;
  size_t cur_ = 0;
};

class Walker {
 public:
  // prefetch, when given, lists directories ahead on other threads.
  Walker(dup_scan_slot& slot, Prefetch* prefetch) : slot_(slot), prefetch_(prefetch) {}

  int collect();

 private:
  enum class Added { kYes, kLimit, kDropped };

  bool limit_reached() const {
    return slot_.max_files > 0 && live_files_ >= slot_.max_files;
  }

  // A skip entry that cannot be stored ends the walk as out of memory: a
  // document that silently lacks it would be a wrong result.
  void add_skip(const std::string& path, const char* why) {
    if (slot_.skipped.capacity() == 0) slot_.skipped.reserve(32);
    slot_.skipped.push_back({path, why});
  }

  bool excluded(const std::string& path) const { return path_excluded(slot_, path); }

  // A file's name and its path below its root, against the include globs.
  bool included(const char* name, const char* rel) const {
    return slot_.includes.empty() || any_glob_matches(slot_.includes, name, rel);
  }

  // The reason a regular file of this size and name is not collected, or
  // null.
  const char* file_skip_reason(const struct stat& st, const char* name, const char* rel) const {
    if (!included(name, rel)) return reason::kNotIncluded;
    if (st.st_size < slot_.min_size) return reason::kBelowMinSize;
    if (slot_.max_size >= 0 && st.st_size > slot_.max_size) return reason::kAboveMaxSize;
    return nullptr;
  }

  Added add_file(dup_dir_ref dir, const char* name, size_t len, const struct stat& st,
                 bool via_link);
  template <class Source>
  int walk_dir(Source& dir, const DevIno& self, dup_dir_ref node, int64_t depth, bool again);
  int walk_root(const std::string& root, const DevIno& id, bool again);
  void prepare_root_files();
  void drop_shadowed_links();
  void drop_cuts_walked();

  dup_scan_slot& slot_;
  Prefetch* prefetch_;
  std::string path_;  // the path of the entry being examined
  // Each directory walked, with the depth of its entries there: with
  // max_depth, one met again nearer the top is walked again for the levels
  // that were cut.
  std::unordered_map<DevIno, int64_t, DevInoHash> walked_dirs_;
  // The skip entries of directories passed over as too deep.
  std::vector<std::pair<size_t, DevIno>> cuts_;
  // Entries that are also named as root files; the value says whether the
  // entry has been collected already, under either spelling.
  std::unordered_map<EntryKey, bool, EntryKeyHash> root_entries_;
  std::vector<bool*> root_flags_;  // each root's entry in root_entries_, or null
  std::unordered_set<DevIno, DevInoHash> root_dirs_;  // the directories they stand in
  // With following on: inodes collected through a path that is not a link to
  // a file, and the index of the one link entry kept for other inodes.
  std::unordered_set<DevIno, DevInoHash> direct_inodes_;
  std::unordered_map<DevIno, size_t, DevInoHash> link_entries_;
  std::vector<size_t> dead_;
  int64_t live_files_ = 0;
  dev_t root_dev_ = 0;     // the device of the root being walked
  size_t rel_offset_ = 0;  // where the path below the root begins in path_
};

Walker::Added Walker::add_file(dup_dir_ref dir, const char* name, size_t len,
                               const struct stat& st, bool via_link) {
  DevIno id{st.st_dev, st.st_ino};
  if (slot_.follow_symlinks) {
    if (via_link) {
      // A link is kept only for a file that is not collected otherwise.
      if (direct_inodes_.count(id) || link_entries_.count(id)) return Added::kDropped;
    }
  }
  if (limit_reached()) return Added::kLimit;
  dup_file_entry e;
  e.path = slot_.file_paths.add_file(dir, name, len);
  e.size = st.st_size;
  e.via_link = via_link ? 1 : 0;
  slot_.files.push_back(e);
  ++live_files_;
  if (slot_.follow_symlinks) {
    if (via_link) {
      link_entries_.emplace(id, slot_.files.size() - 1);
    } else {
      direct_inodes_.insert(id);
      auto it = link_entries_.find(id);
      if (it != link_entries_.end() && it->second != SIZE_MAX) {
        dead_.push_back(it->second);
        it->second = SIZE_MAX;
        --live_files_;
      }
    }
  }
  return Added::kYes;
}

// Every root gets the key of the directory entry its path names up front
// (its directory, followed as the path resolves it, and its last
// component), so that a root file and the same entry met inside a walked
// directory, before or after, or under another spelling of the root, are
// collected once. A million roots in a few thousand directories take a
// status call per directory: what kind of entry a root is, is not asked
// here (only a file is ever looked up).
void Walker::prepare_root_files() {
  std::unordered_map<std::string_view, std::pair<bool, DevIno>> dirs;
  root_flags_.assign(slot_.roots.size(), nullptr);
  for (size_t i = 0; i < slot_.roots.size(); ++i) {
    const dup_root& root = slot_.roots[i];
    if (!root.present) continue;
    const std::string_view path = root.path;
    const size_t slash = path.find_last_of('/');
    const std::string_view dir = slash == std::string_view::npos ? "."
                                 : slash == 0                    ? path.substr(0, 1)
                                                                 : path.substr(0, slash);
    auto it = dirs.find(dir);
    if (it == dirs.end()) {
      struct stat st;
      const bool ok = stat(std::string(dir).c_str(), &st) == 0;
      it = dirs.emplace(dir, std::make_pair(ok, DevIno{st.st_dev, st.st_ino})).first;
      if (ok) root_dirs_.insert(it->second.second);
    }
    if (!it->second.first) continue;
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    root_flags_[i] = &root_entries_.emplace(EntryKey{it->second.second, name}, false).first->second;
  }
}

void Walker::drop_shadowed_links() {
  if (dead_.empty()) return;
  std::vector<char> dead(slot_.files.size(), 0);
  for (size_t i : dead_) dead[i] = 1;
  size_t w = 0;
  for (size_t r = 0; r < slot_.files.size(); ++r) {
    if (dead[r]) continue;
    if (w != r) slot_.files[w] = std::move(slot_.files[r]);
    ++w;
  }
  slot_.files.resize(w);
}

int Walker::collect() {
  prepare_root_files();
  for (size_t i = 0; i < slot_.roots.size(); ++i) {
    const dup_root& root = slot_.roots[i];
    if (slot_.cancelled()) return 1;
    if (!root.present) continue;
    const char* rp = root.path.c_str();
    // only roots given escaped can be any bytes
    if (!slot_.escape_names && !dup_utf8_valid(rp, root.path.size())) {
      add_skip(utf8_sanitized(root.path), reason::kNameNotUtf8);
      continue;
    }
    struct stat st;
    if (lstat(rp, &st) != 0) {
      add_skip(root.path, reason::kRootMissing);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      add_skip(root.path, slot_.follow_symlinks ? reason::kNotDirectory : reason::kSymlink);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      DevIno id{st.st_dev, st.st_ino};
      auto seen = walked_dirs_.find(id);
      if (seen != walked_dirs_.end() && (!slot_.max_depth || seen->second <= 1)) continue;
      const bool again = seen != walked_dirs_.end();
      path_ = root.path;
      // the cancel test on entry to a directory comes before it is opened
      if (slot_.cancelled()) return 1;
      walked_dirs_[id] = 1;
      root_dev_ = st.st_dev;
      rel_offset_ = root.path == "/" ? 1 : root.path.size() + 1;
      const int r = walk_root(root.path, id, again);
      if (r < 0) return -1;
      if (r > 0) {
        if (slot_.cancelled()) return 1;
        if (limit_reached()) break;
      }
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      const size_t slash = root.path.find_last_of('/');
      const char* name = rp + (slash == std::string::npos ? 0 : slash + 1);
      if (any_glob_matches(slot_.exclude_globs, name, name)) {
        add_skip(root.path, reason::kExclude);
        continue;
      }
      if (const char* why = file_skip_reason(st, name, name)) {
        add_skip(root.path, why);
        continue;
      }
      if (bool* collected = root_flags_[i]) {
        if (*collected) continue;
        *collected = true;
      }
      // A root file that meets the limit is simply not added.
      add_file(kNoDir, root.path.data(), root.path.size(), st, false);
      continue;
    }
    add_skip(root.path, reason::kNotDirectory);
  }
  drop_shadowed_links();
  drop_cuts_walked();
  return 0;
}

// A directory passed over as too deep on one path and walked on another
// (a root, or a link nearer the top) was not passed over after all.
void Walker::drop_cuts_walked() {
  std::vector<size_t> walked;
  for (const auto& [at, id] : cuts_) {
    if (walked_dirs_.count(id)) walked.push_back(at);
  }
  if (walked.empty()) return;
  size_t w = 0, k = 0;
  for (size_t r = 0; r < slot_.skipped.size(); ++r) {
    if (k < walked.size() && walked[k] == r) {
      ++k;
      continue;
    }
    if (w != r) slot_.skipped[w] = std::move(slot_.skipped[r]);
    ++w;
  }
  slot_.skipped.resize(w);
}

// Walks the root directory whose path is path_ (as walk_dir does).
int Walker::walk_root(const std::string& root, const DevIno& id, bool again) {
  auto root_node = [&] { return slot_.file_paths.add_dir(kNoDir, root.data(), root.size()); };
  if (!prefetch_ || again) {
    DirSource d(open_dir_at(AT_FDCWD, root.c_str(), false));
    if (!d) {
      if (!again) add_skip(root, reason::kOpendirFailed);
      return 0;
    }
    return walk_dir(d, id, root_node(), 1, again);
  }
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    add_skip(root, reason::kOpendirFailed);
    return 0;
  }
  std::unique_ptr<Listing> l = prefetch_->begin_root(fd, root, root_dev_);
  if (!l) {
    // no second handle for the helpers: this root is walked here alone
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      if (errno == ENOMEM) throw std::bad_alloc();
      add_skip(root, reason::kOpendirFailed);
      return 0;
    }
    DirSource dir(d);
    return walk_dir(dir, id, root_node(), 1, false);
  }
  struct EndRoot {
    Prefetch& pf;
    ~EndRoot() { pf.end_root(); }
  } end{*prefetch_};
  ListingSource dir(*prefetch_, std::move(l));
  if (!dir) {
    add_skip(root, reason::kOpendirFailed);
    return 0;
  }
  return walk_dir(dir, id, root_node(), 1, false);
}

// Walks the directory whose path is path_ and whose node in the path store
// is `node`; its entries are at `depth` (a root's are at 1). Returns 0 when
// the listing ended, 1 when the walk must stop (cancel or the file limit),
// -1 when memory ran out. path_ is the directory's path again on return.
//
// `again`: the directory was walked before, deeper down, and only the
// directories below it that were cut there are walked now; everything else
// in it has been judged and recorded already.
template <class Source>
int Walker::walk_dir(Source& dir, const DevIno& self, dup_dir_ref node, int64_t depth,
                     bool again) {
  const size_t base_len = path_.size();
  const bool at_root = path_ == "/";
  const bool holds_roots = root_dirs_.count(self) != 0;
  // records a skip entry the first time the directory is walked only
  auto skip = [&](const std::string& path, const char* why) {
    if (!again) add_skip(path, why);
  };
  int result = 0;
  while (true) {
    if (slot_.cancelled()) {
      result = 1;
      break;
    }
    const char* name = dir.next();
    if (!name) break;  // the end, or a read error: both end the listing
    if (dot_or_dotdot(name)) continue;

    path_.resize(base_len);
    if (!at_root) path_ += '/';
    path_ += name;
    const char* rel = path_.c_str() + rel_offset_;

    size_t name_len = std::strlen(name);
    if (!slot_.escape_names && !dup_utf8_valid(name, name_len)) {
      skip(utf8_sanitized(path_), reason::kNameNotUtf8);
      continue;
    }
    if (excluded(path_) || any_glob_matches(slot_.exclude_globs, name, rel)) {
      skip(path_, reason::kExclude);
      continue;
    }
    if (slot_.skip_hidden && name[0] == '.') {
      skip(path_, reason::kHidden);
      continue;
    }
    struct stat st;
    // A path the system could not take whole is no use to a host, which
    // opens and deletes files by name.
    if (path_.size() + 1 > PATH_MAX) {
      skip(path_, reason::kLstatFailed);
      continue;
    }
    if (!dir.lstat(name, &st)) {
      skip(path_, reason::kLstatFailed);
      continue;
    }
    bool via_link = false;
    if (S_ISLNK(st.st_mode)) {
      if (!slot_.follow_symlinks) {
        skip(path_, reason::kSymlink);
        continue;
      }
      if (!dir.stat_followed(name, &st)) {
        skip(path_, reason::kSymlinkStatFailed);
        continue;
      }
      via_link = true;
    }
    if (S_ISDIR(st.st_mode)) {
      DevIno id{st.st_dev, st.st_ino};
      auto seen = walked_dirs_.find(id);
      // already walked in this scan, as deep as it can be from here
      if (seen != walked_dirs_.end() && (!slot_.max_depth || seen->second <= depth + 1)) continue;
      if (slot_.cancelled()) {
        result = 1;
        break;
      }
      if (slot_.one_file_system && st.st_dev != root_dev_) {
        skip(path_, reason::kOtherFileSystem);
        continue;
      }
      if (slot_.max_depth && depth + 1 > slot_.max_depth) {
        if (!again) {
          add_skip(path_, reason::kMaxDepth);
          cuts_.emplace_back(slot_.skipped.size() - 1, id);
        }
        continue;
      }
      const bool child_again = seen != walked_dirs_.end();
      walked_dirs_[id] = depth + 1;
      Source child = dir.open_child(name, via_link, id, rel);
      int r = 0;
      if (!child) {
        if (!child_again) add_skip(path_, reason::kOpendirFailed);
      } else {
        r = walk_dir(child, id, slot_.file_paths.add_dir(node, name, name_len), depth + 1,
                     child_again);
      }
      if (r != 0) {
        result = r;
        break;
      }
      continue;
    }
    if (again) continue;
    if (!S_ISREG(st.st_mode)) {
      add_skip(path_, reason::kNotRegular);
      continue;
    }
    if (const char* why = file_skip_reason(st, name, rel)) {
      add_skip(path_, why);
      continue;
    }
    if (!via_link && holds_roots) {
      auto it = root_entries_.find(EntryKey{self, std::string_view(name, name_len)});
      if (it != root_entries_.end()) {
        if (it->second) continue;
        it->second = true;
      }
    }
    if (add_file(node, name, name_len, st, via_link) == Added::kLimit) {
      result = 1;
      break;
    }
  }
  path_.resize(base_len);
  return result;
}

}  // namespace

dup_status dup_walk_collect(dup_scan_slot& slot) {
  try {
    std::unique_ptr<Prefetch> prefetch;
    if (slot.threads > 1) prefetch = std::make_unique<Prefetch>(slot, slot.threads - 1);
    Walker w(slot, prefetch.get());
    const int r = w.collect();
    return r == 0 ? dup_status::ok : r > 0 ? dup_status::cancelled : dup_status::no_memory;
  } catch (const std::bad_alloc&) {
    return dup_status::no_memory;
  }
}

}  // namespace zandle
