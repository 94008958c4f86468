/*
 * Lists the files under one directory that have no copy in the directories it is compared against.
 * The constructor turns the scan's results into lookup tables by path; run then walks the
 * directory on disk and sorts each entry with their help into unique, not compared, or left out.
 * The tables are matched by exact path text, so the walk must spell paths as the scan did.
 */
#include "unique.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "scope.h"

namespace zandle_actions {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

class Lister {
 public:
  Lister(const Results& r, const std::string& dir, const std::vector<std::string>& against,
         bool follow)
      : follow_(follow) {
    std::vector<std::string> roots{dir};
    roots.insert(roots.end(), against.begin(), against.end());
    places_ = std::make_unique<Places>(roots);
    dir_place_ = places_->place_of(dir);
    for (const auto& g : r.groups) {
      bool copy_elsewhere = false;
      for (const auto& f : g.files) {
        auto p = places_->place_of(f);
        // Copies that all lie in dir's own place do not count: if a.txt and b.txt are both there
        // and nowhere else, both are reported as unique.
        copy_elsewhere = copy_elsewhere || (p && p != dir_place_);
      }
      for (const auto& f : g.files) member_.emplace(f, Member{g.size, copy_elsewhere});
    }
    for (const auto& s : r.skipped) skipped_.emplace(s.path, s.reason);
  }

  UniqueReport run(const std::string& dir) {
    walk(dir);
    std::sort(out_.unique.begin(), out_.unique.end(),
              [](const UniqueFile& a, const UniqueFile& b) { return a.path < b.path; });
    std::sort(out_.not_compared.begin(), out_.not_compared.end(),
              [](const Skip& a, const Skip& b) { return a.path < b.path; });
    return std::move(out_);
  }

 private:
  struct Member {
    int64_t size;
    bool copy_elsewhere;
  };

  void walk(const std::string& dir) {
    struct stat st;
    // Each directory is entered once, by device and inode. Without this a followed link to a
    // parent directory would make the walk go round without end.
    if (stat(dir.c_str(), &st) != 0 || !seen_.insert({st.st_dev, st.st_ino}).second) return;
    std::unique_ptr<DIR, DirCloser> dp(opendir(dir.c_str()));
    if (!dp) return;  // the scan said so: its skip is listed with the rest
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dp.get())) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    // Closed before going deeper, so a deep tree does not hold one open handle per level.
    dp.reset();
    std::sort(names.begin(), names.end());
    for (const auto& name : names) entry(join(dir, name));
  }

  void entry(const std::string& path) {
    auto m = member_.find(path);
    auto s = skipped_.find(path);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;  // gone since the scan
    // When the link is followed, the second stat replaces st with the target's data, so the tests
    // below see a directory or file instead of a link.
    const bool link_followed = follow_ && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0;
    if (S_ISDIR(st.st_mode) && (!S_ISLNK(st.st_mode) || link_followed)) {
      if (s != skipped_.end()) {
        out_.not_compared.push_back({path, s->second});  // not entered
      } else if (places_->place_of(path) == dir_place_) {
        walk(path);  // not an against directory inside dir
      }
      return;
    }
    if (m != member_.end()) {
      if (!m->second.copy_elsewhere) out_.unique.push_back({path, m->second.size});
    } else if (s != skipped_.end()) {
      out_.not_compared.push_back({path, s->second});
    } else if (S_ISREG(st.st_mode)) {
      out_.unique.push_back({path, static_cast<int64_t>(st.st_size)});
    }
  }

  const bool follow_;
  std::unique_ptr<Places> places_;
  std::optional<size_t> dir_place_;
  std::unordered_map<std::string, Member> member_;
  std::unordered_map<std::string, std::string> skipped_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  UniqueReport out_;
};

}  // namespace

UniqueReport unique_in(const Results& results, const std::string& dir,
                       const std::vector<std::string>& against, bool follow_links) {
  // Trailing slashes go, so that "photos/" yields "photos/a" and not "photos//a", which would
  // match no table entry. A lone "/" is kept.
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return Lister(results, d, against, follow_links).run(d);
}

}  // namespace zandle_actions
