// Duplicate directories from a scan's groups: each directory's contents as
// one signature, built bottom up from the groups its files are in.
#include "dir_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace zandle_actions {
namespace {

std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// "a/b/c" -> "a/b", "/a" -> "/", "a" -> "" (no parent named).
std::string parent_of(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos || p == "/") return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

size_t depth_of(const std::string& p) { return std::count(p.begin(), p.end(), '/'); }

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// What is known about one directory's contents.
struct Dir {
  bool known = false;  // every entry was compared or needs no comparing
  uint32_t sig = 0;    // equal signatures: equal contents
  int64_t size = 0;
  int64_t files = 0;
  uint64_t dev = 0, ino = 0;
};

class Signer {
 public:
  Signer(const Results& r, const std::vector<std::string>& roots) {
    for (const auto& root : roots) roots_.push_back(without_trailing_slashes(root));
    for (size_t g = 0; g < r.groups.size(); ++g) {
      for (const auto& f : r.groups[g].files) member_.emplace(f, g);
    }
    for (const auto& s : r.skipped) skipped_.emplace(s.path, s.reason);
    groups_ = &r.groups;
  }

  bool under_root(const std::string& d) const {
    for (const auto& r : roots_) {
      if (d == r) return true;
      if (r == "/" ? d.size() > 1 && d[0] == '/'
                   : d.size() > r.size() && d.compare(0, r.size(), r) == 0 && d[r.size()] == '/') {
        return true;
      }
    }
    return false;
  }

  // The directories that hold a member, at or below a root.
  std::vector<std::string> holders() const {
    std::unordered_set<std::string> seen;
    for (const auto& [path, g] : member_) {
      for (std::string d = parent_of(path); !d.empty() && under_root(d); d = parent_of(d)) {
        if (!seen.insert(d).second) break;  // its parents are in already
      }
    }
    return std::vector<std::string>(seen.begin(), seen.end());
  }

  const Dir& dir(const std::string& path) {
    auto it = dirs_.find(path);
    if (it != dirs_.end()) return it->second;
    Dir d = list(path);
    return dirs_.emplace(path, d).first->second;
  }

 private:
  // One entry of a signature: its name, its kind and the identity of its
  // contents (a group, a target text, a directory's signature).
  using Entry = std::tuple<std::string, char, uint64_t>;

  uint32_t intern(std::map<std::string, uint32_t>& table, const std::string& key) {
    return table.emplace(key, static_cast<uint32_t>(table.size())).first->second;
  }

  Dir list(const std::string& path) {
    Dir d;
    std::unique_ptr<DIR, DirCloser> dp(opendir(path.c_str()));
    if (!dp) return d;
    struct stat st;
    if (fstat(dirfd(dp.get()), &st) != 0) return d;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    std::vector<Entry> entries;
    while (struct dirent* e = readdir(dp.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = join(path, name);
      auto m = member_.find(child);
      if (m != member_.end()) {
        entries.emplace_back(name, 'f', m->second + 1);
        d.size += (*groups_)[m->second].size;
        ++d.files;
        continue;
      }
      auto s = skipped_.find(child);
      // Of what the scan passed over only links and empty files are known
      // without their bytes; the rest was never compared.
      if (s != skipped_.end() && s->second != "symlink" && s->second != "below_min_size") {
        return Dir();
      }
      if (lstat(child.c_str(), &st) != 0) return Dir();
      if (S_ISDIR(st.st_mode)) {
        const Dir& sub = dir(child);
        if (!sub.known) return Dir();
        entries.emplace_back(name, 'd', sub.sig);
        d.size += sub.size;
        d.files += sub.files;
      } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
        entries.emplace_back(name, 'f', 0);
        ++d.files;
      } else if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        ssize_t n = readlink(child.c_str(), &target[0], target.size());
        if (n < 0) return Dir();
        target.resize(static_cast<size_t>(n));
        entries.emplace_back(name, 'l', intern(targets_, target));
      } else {
        return Dir();  // a file in no group, a device, a pipe
      }
    }
    std::sort(entries.begin(), entries.end());
    std::string key;
    for (const auto& [name, kind, id] : entries) {
      key += std::to_string(name.size()) + ':' + name + kind + std::to_string(id) + ';';
    }
    d.sig = intern(sigs_, key);
    d.known = true;
    return d;
  }

  std::vector<std::string> roots_;
  std::unordered_map<std::string, size_t> member_;
  std::unordered_map<std::string, std::string> skipped_;
  const std::vector<Group>* groups_ = nullptr;
  std::unordered_map<std::string, Dir> dirs_;
  std::map<std::string, uint32_t> sigs_, targets_;
};

std::string base_name(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::vector<DirGroup> duplicate_dirs(const Results& results,
                                     const std::vector<std::string>& roots) {
  Signer signer(results, roots);
  std::vector<std::string> holders = signer.holders();
  // Deepest first, so that a directory's subdirectories are listed before it.
  std::sort(holders.begin(), holders.end(), [](const std::string& a, const std::string& b) {
    size_t da = depth_of(a), db = depth_of(b);
    return da != db ? da > db : a < b;
  });
  std::map<uint32_t, std::vector<std::string>> by_sig;
  for (const auto& h : holders) {
    const Dir& d = signer.dir(h);
    if (d.known) by_sig[d.sig].push_back(h);
  }

  // Each set with its paths in byte order and one path per directory.
  std::map<uint32_t, DirGroup> sets;
  for (auto& [sig, paths] : by_sig) {
    std::sort(paths.begin(), paths.end());
    DirGroup g;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    for (const auto& p : paths) {
      const Dir& d = signer.dir(p);
      std::pair<uint64_t, uint64_t> id{d.dev, d.ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      g.dirs.push_back(p);
      g.size = d.size;
      g.files = d.files;
    }
    if (g.dirs.size() >= 2) sets.emplace(sig, std::move(g));
  }

  std::vector<DirGroup> out;
  for (auto& [sig, g] : sets) {
    // Implied by the parents' set: every parent in one set, one name.
    std::optional<uint32_t> parents;
    bool implied = true;
    const std::string name = base_name(g.dirs[0]);
    for (const auto& p : g.dirs) {
      const std::string up = parent_of(p);
      if (up.empty() || !signer.under_root(up) || base_name(p) != name) {
        implied = false;
        break;
      }
      const Dir& d = signer.dir(up);
      if (!d.known || !sets.count(d.sig) || (parents && *parents != d.sig)) {
        implied = false;
        break;
      }
      parents = d.sig;
    }
    if (!implied) out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const DirGroup& a, const DirGroup& b) {
    if (a.size != b.size) return a.size > b.size;
    if (a.dirs.size() != b.dirs.size()) return a.dirs.size() > b.dirs.size();
    return a.dirs[0] < b.dirs[0];
  });
  return out;
}

}  // namespace zandle_actions
