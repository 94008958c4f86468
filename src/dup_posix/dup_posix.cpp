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

#include <algorithm>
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
#include "list_ahead.h"
#include "walk_rules.h"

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

int dup_lstat_cache::lstat(const char* path, struct stat* st) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  // what a handle of the directory cannot stand for: a name that resolves
  // otherwise, or that must itself resolve (a trailing slash)
  if (!slash || name[0] == '\0' || walk::dot_or_dotdot(name)) return ::lstat(path, st);
  const size_t dir_len = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (!tried_ || dir_.size() != dir_len || std::memcmp(dir_.data(), path, dir_len) != 0) {
    dir_.assign(path, dir_len);
    fd_ = dup_fd(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    tried_ = true;
  }
  // the directory's own failure (missing, not one, no search permission)
  // is the path's, as lstat tells it
  if (!fd_) return ::lstat(path, st);
  return fstatat(fd_.get(), name, st, AT_SYMLINK_NOFOLLOW);
}

namespace walk {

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

namespace {

bool glob_matches(const std::string& pat, const char* name, const char* rel) {
  const bool below_root = pat.find('/') != std::string::npos;
  return below_root ? match_below_root(pat.c_str(), rel) : fnmatch(pat.c_str(), name, 0) == 0;
}

}  // namespace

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

bool passed_over_by_name(const dup_scan_slot& slot, const char* name, size_t name_len,
                         const std::string& path, const char* rel) {
  return (!slot.escape_names && !dup_utf8_valid(name, name_len)) || path_excluded(slot, path) ||
         any_glob_matches(slot.exclude_globs, name, rel) || (slot.skip_hidden && name[0] == '.') ||
         path.size() + 1 > PATH_MAX;
}

}  // namespace walk

namespace {

using namespace walk;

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

// The directory entry a root's path names: the directory it stands in and
// its name (in the root's path), with the index of its group, the roots
// that name one entry.
struct RootKey {
  DevIno dir;
  std::string_view name;
  uint32_t group;
  bool operator<(const RootKey& o) const {
    if (dir.dev != o.dir.dev) return dir.dev < o.dir.dev;
    if (dir.ino != o.dir.ino) return dir.ino < o.dir.ino;
    return name < o.name;
  }
  bool operator==(const RootKey& o) const { return dir == o.dir && name == o.name; }
};
constexpr uint32_t kNoGroup = UINT32_MAX;

// A listing of the open directory fd, which it takes over; null when there
// is none (fd is closed then).
DIR* open_dir(dup_fd fd) {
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

DIR* open_dir_at(int dirfd, const char* name, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  return open_dir(dup_fd(openat(dirfd, name, flags)));
}

// How many of the pool's threads list directories ahead of the walk. Past a
// handful, more listers only run further ahead of a walk that cannot go
// faster than its one thread makes decisions; those that the tree gives no
// work stay asleep.
// Roots whose statuses a lister takes at once; a list of roots shorter than
// two of these is not worth taking ahead.
constexpr size_t kRootsListedAhead = 256;

//
// One lister alone is no help: it is always busy with the very directory the
// walk needs next, so the walk waits for it instead of listing it itself,
// and two threads would walk no faster than one.
size_t listers_for(const dup_scan_slot& slot, const dup_thread_lender& threads) {
  constexpr size_t kMostListers = 6;
  if (slot.threads <= 2 || threads.spare() < 2) return 0;
  return std::min(threads.spare(), kMostListers);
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

// A directory as a listing made ahead of the walk (or by the walk itself,
// when no lister had started on it).
class ListingSource {
 public:
  ListingSource(ListAhead& ahead, std::unique_ptr<Listing> l) : ahead_(ahead), l_(std::move(l)) {}
  ListingSource(ListingSource&& o) noexcept
      : ahead_(o.ahead_), l_(std::move(o.l_)), next_(o.next_), cur_(o.cur_),
        ahead_pos_(o.ahead_pos_), node_(o.node_) {
    o.node_ = nullptr;
  }
  ListingSource(const ListingSource&) = delete;
  ListingSource& operator=(const ListingSource&) = delete;
  ~ListingSource() { pass_over_current(); }
  explicit operator bool() const { return l_ && l_->opened; }

  const char* next() {
    pass_over_current();
    if (next_ == l_->entries.size()) return nullptr;
    cur_ = next_++;
    // the node of this entry, when it is a directory listed ahead
    while (ahead_pos_ < l_->ahead.size() && l_->ahead[ahead_pos_].first < cur_) ++ahead_pos_;
    node_ = ahead_pos_ < l_->ahead.size() && l_->ahead[ahead_pos_].first == cur_
                ? l_->ahead[ahead_pos_].second
                : nullptr;
    return l_->names.data() + l_->entries[cur_].name;
  }
  bool lstat(const char*, struct stat* st) {
    const RawEntry& e = l_->entries[cur_];
    if (!e.lstat_ok) return false;
    fill(e, st);
    if (e.is_link) st->st_mode = S_IFLNK | (st->st_mode & 07777);
    return true;
  }
  bool stat_followed(const char*, struct stat* st) {
    const RawEntry& e = l_->entries[cur_];
    if (!e.stat_ok) return false;
    fill(e, st);
    return true;
  }
  ListingSource open_child(const char*, bool follow, const DevIno&, const char* rel) {
    std::vector<uint32_t> key;
    key.reserve(l_->key.size() + 1);
    key = l_->key;
    key.push_back(static_cast<uint32_t>(cur_));
    Pending* node = node_;
    node_ = nullptr;  // taken
    return ListingSource(ahead_, ahead_.take(node, rel, follow, l_->depth + 1, std::move(key)));
  }

 private:
  static void fill(const RawEntry& e, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = e.mode;
    st->st_dev = e.dev;
    st->st_ino = e.ino;
    st->st_size = e.size;
  }
  // A directory listed ahead that the walk went past without entering.
  void pass_over_current() noexcept {
    if (node_) ahead_.pass_over(node_);
    node_ = nullptr;
  }

  ListAhead& ahead_;
  std::unique_ptr<Listing> l_;
  size_t next_ = 0;
  size_t cur_ = 0;
  size_t ahead_pos_ = 0;
  Pending* node_ = nullptr;
};

class Walker {
 public:
  // ahead, when given, lists directories ahead on other threads.
  Walker(dup_scan_slot& slot, ListAhead* ahead) : slot_(slot), ahead_(ahead) {}

  dup_status collect();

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
  // Whether the walk goes on after a directory.
  enum class Next { kGoOn, kStop };
  template <class Source>
  Next walk_dir(Source& dir, const DevIno& self, dup_dir_ref node, int64_t depth, bool again);
  Next walk_root(const std::string& root, const DevIno& id, bool again);
  void prepare_root_files();
  uint32_t root_group_of(const DevIno& dir, std::string_view name) const;
  dup_dir_ref root_file_dir(const std::string& path);
  void drop_shadowed_links();
  void drop_cuts_walked();

  dup_scan_slot& slot_;
  ListAhead* ahead_;
  std::string path_;  // the path of the entry being examined
  // Each directory walked, with the depth of its entries there: with
  // max_depth, one met again nearer the top is walked again for the levels
  // that were cut.
  std::unordered_map<DevIno, int64_t, DevInoHash> walked_dirs_;
  // The skip entries of directories passed over as too deep.
  std::vector<std::pair<size_t, DevIno>> cuts_;
  // The entries that roots name, sorted, each with its group; each root's
  // group (or kNoGroup); whether a group's entry has been collected already,
  // under any spelling; the directories they stand in.
  std::vector<RootKey> root_keys_;
  std::vector<uint32_t> root_group_;
  std::vector<char> root_collected_;
  std::unordered_set<DevIno, DevInoHash> root_dirs_;
  // With following on: inodes collected through a path that is not a link to
  // a file, and the index of the one link entry kept for other inodes.
  std::unordered_set<DevIno, DevInoHash> direct_inodes_;
  std::unordered_map<DevIno, size_t, DevInoHash> link_entries_;
  std::vector<size_t> dead_;
  int64_t live_files_ = 0;
  // the directory node of the root files before, by its spelling
  dup_dir_ref root_file_dir_ = kNoDir;
  std::string root_file_dir_text_;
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
// status call per directory and a sort: what kind of entry a root is, is
// not asked here (only a file is ever looked up).
void Walker::prepare_root_files() {
  std::unordered_map<std::string_view, std::pair<bool, DevIno>> dirs;
  const std::pair<const std::string_view, std::pair<bool, DevIno>>* last = nullptr;
  std::vector<std::pair<RootKey, uint32_t>> keys;  // and the root's index
  keys.reserve(slot_.roots.size());
  for (size_t i = 0; i < slot_.roots.size(); ++i) {
    const dup_root& root = slot_.roots[i];
    if (!root.present) continue;
    const std::string_view path = root.path;
    const size_t slash = path.find_last_of('/');
    const std::string_view dir = slash == std::string_view::npos ? "."
                                 : slash == 0                    ? path.substr(0, 1)
                                                                 : path.substr(0, slash);
    // a list of files names one directory for many roots in a row
    if (!last || last->first != dir) {
      auto it = dirs.find(dir);
      if (it == dirs.end()) {
        struct stat st;
        const bool ok = stat(std::string(dir).c_str(), &st) == 0;
        it = dirs.emplace(dir, std::make_pair(ok, DevIno{st.st_dev, st.st_ino})).first;
        if (ok) root_dirs_.insert(it->second.second);
      }
      last = &*it;
    }
    if (!last->second.first) continue;
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    keys.push_back({{last->second.second, name, 0}, static_cast<uint32_t>(i)});
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  root_group_.assign(slot_.roots.size(), kNoGroup);
  root_keys_.reserve(keys.size());
  for (const auto& [key, root] : keys) {
    if (root_keys_.empty() || !(root_keys_.back() == key)) {
      root_keys_.push_back(key);
      root_keys_.back().group = static_cast<uint32_t>(root_keys_.size() - 1);
    }
    root_group_[root] = root_keys_.back().group;
  }
  root_collected_.assign(root_keys_.size(), 0);
}

// The group of roots that name the entry `name` of directory dir, or
// kNoGroup.
uint32_t Walker::root_group_of(const DevIno& dir, std::string_view name) const {
  const RootKey want{dir, name, 0};
  auto it = std::lower_bound(root_keys_.begin(), root_keys_.end(), want);
  return it != root_keys_.end() && *it == want ? it->group : kNoGroup;
}

// The node of a root file's directory as the path spells it, so that the
// grouping opens the file through a handle of its directory like any other
// (the roots of a long list share a few directories); kNoDir where the
// path store would not spell the path back as it was written.
dup_dir_ref Walker::root_file_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return kNoDir;
  const size_t dir_len = slash == 0 ? 1 : slash;
  if (dir_len == 1 && path[0] == '/' && slash != 0) return kNoDir;  // "//name"
  if (root_file_dir_ == kNoDir || root_file_dir_text_.compare(0, std::string::npos, path, 0, dir_len) != 0) {
    root_file_dir_text_.assign(path, 0, dir_len);
    root_file_dir_ = slot_.file_paths.add_dir(kNoDir, root_file_dir_text_.data(), dir_len);
  }
  return root_file_dir_;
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

dup_status Walker::collect() {
  prepare_root_files();
  // a long list of roots has their statuses taken ahead on the listers
  const bool roots_ahead = ahead_ && slot_.roots.size() > 2 * kRootsListedAhead;
  if (roots_ahead) ahead_->stat_roots_ahead(slot_.roots);
  dup_lstat_cache stat_cache;
  for (size_t i = 0; i < slot_.roots.size(); ++i) {
    const dup_root& root = slot_.roots[i];
    if (slot_.cancelled()) return dup_status::cancelled;
    if (!root.present) continue;
    const char* rp = root.path.c_str();
    // only roots given escaped can be any bytes
    if (!slot_.escape_names && !dup_utf8_valid(rp, root.path.size())) {
      add_skip(utf8_sanitized(root.path), reason::kNameNotUtf8);
      continue;
    }
    struct stat st;
    if ((roots_ahead ? ahead_->root_lstat(i, &st) : stat_cache.lstat(rp, &st)) != 0) {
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
      if (slot_.cancelled()) return dup_status::cancelled;
      walked_dirs_[id] = 1;
      root_dev_ = st.st_dev;
      rel_offset_ = root.path == "/" ? 1 : root.path.size() + 1;
      if (walk_root(root.path, id, again) == Next::kStop) {
        if (slot_.cancelled()) return dup_status::cancelled;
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
      if (root_group_[i] != kNoGroup) {
        if (root_collected_[root_group_[i]]) continue;
        root_collected_[root_group_[i]] = 1;
      }
      // A root file that meets the limit is simply not added.
      const dup_dir_ref dir = root_file_dir(root.path);
      if (dir == kNoDir) {
        add_file(kNoDir, root.path.data(), root.path.size(), st, false);
      } else {
        add_file(dir, name, std::strlen(name), st, false);
      }
      continue;
    }
    add_skip(root.path, reason::kNotDirectory);
  }
  drop_shadowed_links();
  drop_cuts_walked();
  return dup_status::ok;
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
Walker::Next Walker::walk_root(const std::string& root, const DevIno& id, bool again) {
  auto root_node = [&] { return slot_.file_paths.add_dir(kNoDir, root.data(), root.size()); };
  dup_fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (!again) add_skip(root, reason::kOpendirFailed);
    return Next::kGoOn;
  }
  // a directory walked again is listed here: only what was cut is new
  std::unique_ptr<Listing> l = ahead_ && !again ? ahead_->begin_root(fd, root, root_dev_) : nullptr;
  if (!l) {
    DirSource dir(open_dir(std::move(fd)));
    if (!dir) {
      if (!again) add_skip(root, reason::kOpendirFailed);
      return Next::kGoOn;
    }
    return walk_dir(dir, id, root_node(), 1, again);
  }
  struct EndRoot {
    ListAhead& ahead;
    ~EndRoot() { ahead.end_root(); }
  } end{*ahead_};
  ListingSource dir(*ahead_, std::move(l));
  if (!dir) {
    add_skip(root, reason::kOpendirFailed);
    return Next::kGoOn;
  }
  return walk_dir(dir, id, root_node(), 1, false);
}

// Walks the directory whose path is path_ and whose node in the path store
// is `node`; its entries are at `depth` (a root's are at 1). Returns kStop
// when the walk must stop (cancel, or the file limit reached), kGoOn when
// the listing ended. path_ is the directory's path again on return.
//
// `again`: the directory was walked before, deeper down, and only the
// directories below it that were cut there are walked now; everything else
// in it has been judged and recorded already.
template <class Source>
Walker::Next Walker::walk_dir(Source& dir, const DevIno& self, dup_dir_ref node, int64_t depth,
                              bool again) {
  const size_t base_len = path_.size();
  const bool at_root = path_ == "/";
  const bool holds_roots = root_dirs_.count(self) != 0;
  // records a skip entry the first time the directory is walked only
  auto skip = [&](const std::string& path, const char* why) {
    if (!again) add_skip(path, why);
  };
  Next result = Next::kGoOn;
  while (true) {
    if (slot_.cancelled()) {
      result = Next::kStop;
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
        result = Next::kStop;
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
      if (!child) {
        if (!child_again) add_skip(path_, reason::kOpendirFailed);
        continue;
      }
      if (walk_dir(child, id, slot_.file_paths.add_dir(node, name, name_len), depth + 1,
                   child_again) == Next::kStop) {
        result = Next::kStop;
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
      const uint32_t group = root_group_of(self, std::string_view(name, name_len));
      if (group != kNoGroup) {
        if (root_collected_[group]) continue;
        root_collected_[group] = 1;
      }
    }
    if (add_file(node, name, name_len, st, via_link) == Added::kLimit) {
      result = Next::kStop;
      break;
    }
  }
  path_.resize(base_len);
  return result;
}

}  // namespace

dup_status dup_walk_collect(dup_scan_slot& slot, dup_thread_lender* threads) {
  try {
    std::unique_ptr<ListAhead> ahead;
    const size_t listers = threads ? listers_for(slot, *threads) : 0;
    if (listers > 0) ahead = std::make_unique<ListAhead>(slot, *threads, listers);
    return Walker(slot, ahead.get()).collect();
  } catch (const std::bad_alloc&) {
    return dup_status::no_memory;
  }
}

}  // namespace zandle
