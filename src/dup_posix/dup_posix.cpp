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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dup_internal.h"

namespace zandle {

namespace {

// Length of the well-formed sequence starting at p[i], or 0.
size_t utf8_seq_len(const unsigned char* p, size_t i, size_t len) {
  unsigned c = p[i];
  if (c < 0x80) return 1;
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + need >= len) return 0;
  if (p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (size_t k = 2; k <= need; ++k) {
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
  }
  return need + 1;
}

}  // namespace

bool dup_utf8_valid(const char* s, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < len;) {
    size_t n = utf8_seq_len(p, i, len);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string dup_escape_path(const char* s, size_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::string out;
  out.reserve(len + 8);
  for (size_t i = 0; i < len;) {
    const size_t n = utf8_seq_len(p, i, len);
    if (n == 0) {
      const char esc[4] = {'\\', 'x', kHex[p[i] >> 4], kHex[p[i] & 15]};
      out.append(esc, 4);
      ++i;
    } else if (p[i] == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(s + i, n);
      i += n;
    }
  }
  return out;
}

namespace {

// The path with every byte that is not part of a well-formed sequence
// replaced by U+FFFD, so that it can be written into the results.
std::string utf8_sanitized(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(p, i, s.size());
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

// A directory entry: the directory it stands in, and its name.
struct EntryKey {
  DevIno dir;
  std::string name;
  bool operator==(const EntryKey& o) const { return dir == o.dir && name == o.name; }
};
struct EntryKeyHash {
  size_t operator()(const EntryKey& k) const noexcept {
    return DevInoHash()(k.dir) ^ std::hash<std::string>()(k.name);
  }
};

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_) closedir(d_);
  }
  DIR* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  DIR* d_;
};

// The directory entry a root file's path names: its directory (followed,
// as the path resolves it) and its last component. False when the
// directory's status cannot be read.
bool root_entry_key(const std::string& path, EntryKey* key) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  key->dir = {st.st_dev, st.st_ino};
  key->name = slash == std::string::npos ? path : path.substr(slash + 1);
  return true;
}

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

class Walker {
 public:
  explicit Walker(dup_scan_slot& slot) : slot_(slot) {}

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

  bool excluded(const std::string& path) const {
    for (const auto& [present, pattern] : slot_.excludes) {
      if (present && std::strstr(path.c_str(), pattern.c_str())) return true;
    }
    return false;
  }

  // A file's name and its path below its root, against the include globs.
  bool included(const char* name, const char* rel) const {
    if (slot_.includes.empty()) return true;
    for (const auto& pat : slot_.includes) {
      const bool below_root = pat.find('/') != std::string::npos;
      if (below_root ? match_below_root(pat.c_str(), rel) : fnmatch(pat.c_str(), name, 0) == 0) {
        return true;
      }
    }
    return false;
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
  int walk_dir(DIR* dir, const DevIno& self, dup_dir_ref node);
  void prepare_root_files();
  void drop_shadowed_links();

  dup_scan_slot& slot_;
  std::string path_;  // the path of the entry being examined
  std::unordered_set<DevIno, DevInoHash> walked_dirs_;
  // Entries that are also named as root files; the value says whether the
  // entry has been collected already, under either spelling.
  std::unordered_map<EntryKey, bool, EntryKeyHash> root_entries_;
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

// Root files get their entry key up front, so that the same entry met inside
// a walked directory, before or after, is collected only once.
void Walker::prepare_root_files() {
  for (const auto& root : slot_.roots) {
    if (!root.present) continue;
    struct stat st;
    if (lstat(root.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    EntryKey key;
    if (root_entry_key(root.path, &key)) root_entries_.emplace(std::move(key), false);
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
  for (const auto& root : slot_.roots) {
    if (slot_.cancelled()) return 1;
    if (!root.present) continue;
    const char* rp = root.path.c_str();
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
      if (walked_dirs_.count(id)) continue;
      path_ = root.path;
      // the cancel test on entry to a directory comes before it is opened
      if (slot_.cancelled()) return 1;
      walked_dirs_.insert(id);
      root_dev_ = st.st_dev;
      rel_offset_ = root.path == "/" ? 1 : root.path.size() + 1;
      Dir d(open_dir_at(AT_FDCWD, rp, false));
      int r;
      if (!d) {
        add_skip(root.path, reason::kOpendirFailed);
        r = 0;
      } else {
        r = walk_dir(d.get(), id,
                     slot_.file_paths.add_dir(kNoDir, root.path.data(), root.path.size()));
      }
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
      if (const char* why = file_skip_reason(st, name, name)) {
        add_skip(root.path, why);
        continue;
      }
      if (!root_entries_.empty()) {
        EntryKey key;
        if (root_entry_key(root.path, &key)) {
          auto it = root_entries_.find(key);
          if (it != root_entries_.end()) {
            if (it->second) continue;
            it->second = true;
          }
        }
      }
      // A root file that meets the limit is simply not added.
      add_file(kNoDir, root.path.data(), root.path.size(), st, false);
      continue;
    }
    add_skip(root.path, reason::kNotDirectory);
  }
  drop_shadowed_links();
  return 0;
}

// Walks the open directory whose path is path_ and whose node in the path
// store is `node`. Returns 0 when the listing ended, 1 when the walk must
// stop (cancel or the file limit), -1 when memory ran out. path_ is the
// directory's path again on return.
int Walker::walk_dir(DIR* dir, const DevIno& self, dup_dir_ref node) {
  const int dfd = dirfd(dir);
  const size_t base_len = path_.size();
  const bool at_root = path_ == "/";
  int result = 0;
  while (true) {
    if (slot_.cancelled()) {
      result = 1;
      break;
    }
    errno = 0;
    struct dirent* de = readdir(dir);
    if (!de) break;  // the end, or a read error: both end the listing
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

    path_.resize(base_len);
    if (!at_root) path_ += '/';
    path_ += name;

    size_t name_len = std::strlen(name);
    if (!slot_.escape_names && !dup_utf8_valid(name, name_len)) {
      add_skip(utf8_sanitized(path_), reason::kNameNotUtf8);
      continue;
    }
    if (excluded(path_)) {
      add_skip(path_, reason::kExclude);
      continue;
    }
    struct stat st;
    // A path the system could not take whole is no use to a host, which
    // opens and deletes files by name.
    if (path_.size() + 1 > PATH_MAX) {
      add_skip(path_, reason::kLstatFailed);
      continue;
    }
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      add_skip(path_, reason::kLstatFailed);
      continue;
    }
    bool via_link = false;
    if (S_ISLNK(st.st_mode)) {
      if (!slot_.follow_symlinks) {
        add_skip(path_, reason::kSymlink);
        continue;
      }
      if (fstatat(dfd, name, &st, 0) != 0) {
        add_skip(path_, reason::kSymlinkStatFailed);
        continue;
      }
      via_link = true;
    }
    if (S_ISDIR(st.st_mode)) {
      DevIno id{st.st_dev, st.st_ino};
      if (walked_dirs_.count(id)) continue;  // already walked in this scan
      if (slot_.cancelled()) {
        result = 1;
        break;
      }
      if (slot_.one_file_system && st.st_dev != root_dev_) {
        add_skip(path_, reason::kOtherFileSystem);
        continue;
      }
      walked_dirs_.insert(id);
      Dir child(open_dir_at(dfd, name, via_link));
      int r = 0;
      if (!child) {
        add_skip(path_, reason::kOpendirFailed);
      } else {
        r = walk_dir(child.get(), id, slot_.file_paths.add_dir(node, name, name_len));
      }
      if (r != 0) {
        result = r;
        break;
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      add_skip(path_, reason::kNotRegular);
      continue;
    }
    if (const char* why = file_skip_reason(st, name, path_.c_str() + rel_offset_)) {
      add_skip(path_, why);
      continue;
    }
    if (!via_link && !root_entries_.empty()) {
      auto it = root_entries_.find(EntryKey{self, name});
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
    Walker w(slot);
    const int r = w.collect();
    return r == 0 ? dup_status::ok : r > 0 ? dup_status::cancelled : dup_status::no_memory;
  } catch (const std::bad_alloc&) {
    return dup_status::no_memory;
  }
}

}  // namespace zandle
