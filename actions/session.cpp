// Sessions: the records of a scan's members and the roots they lie under
// (the plan is in plan.cpp, carrying steps out in run.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "actions.h"
#include "base/path.h"
#include "base/spread.h"

namespace zandle_actions {
namespace {

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  return std::string(cwd ? cwd.get() : "") + "/" + p;
}

// Drops "." components and repeated or trailing slashes; ".." is kept.
std::string tidy(const std::string& p) {
  std::string out;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    std::string c = p.substr(pos, slash - pos);
    if (!c.empty() && c != ".") out += "/" + c;
    pos = slash + 1;
  }
  return out.empty() ? "/" : out;
}

std::string canonical_entry(const std::string& p) {
  size_t slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::unique_ptr<char, decltype(&std::free)> r(realpath(dir.c_str(), nullptr), &std::free);
  if (!r) return std::string();
  std::string d = r.get();
  return (d == "/" ? "" : d) + "/" + (slash == std::string::npos ? p : p.substr(slash + 1));
}

// Calls each(g, i, k) for member i of every group g, k counting the members
// of all groups in order, spread over the processors (base/spread.h): for
// one system call per member.
template <class Each>
void spread_members(const std::vector<Group>& groups, const Each& each) {
  std::vector<size_t> first_of(groups.size() + 1, 0);
  for (size_t g = 0; g < groups.size(); ++g) first_of[g + 1] = first_of[g] + groups[g].files.size();
  zandle_base::spread(first_of.back(), [&](size_t k) {
    const size_t g = std::upper_bound(first_of.begin(), first_of.end(), k) - first_of.begin() - 1;
    each(g, k - first_of[g], k);
  });
}

}  // namespace

bool path_under(const std::string& path, const std::string& dir) {
  if (zandle_base::is_below(tidy(absolute(path)), tidy(absolute(dir)))) return true;
  // Spelled differently (a link on the way, a relative form): compare the
  // canonical forms.
  std::unique_ptr<char, decltype(&std::free)> d(realpath(dir.c_str(), nullptr), &std::free);
  if (!d) return false;
  std::string p = canonical_entry(path);
  return !p.empty() && zandle_base::is_below(p, d.get());
}

void mark_hard_links(Results& r, bool escaped) {
  // Every member looked at first, on every processor: one lstat by full
  // path each, the whole cost of this on a large tree.
  struct Inode {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
  };
  std::vector<size_t> first_of(r.groups.size() + 1, 0);  // each group's first in inodes
  for (size_t g = 0; g < r.groups.size(); ++g) first_of[g + 1] = first_of[g] + r.groups[g].files.size();
  std::vector<Inode> inodes(first_of.back());
  spread_members(r.groups, [&](size_t g, size_t i, size_t k) {
    const std::string& path = r.groups[g].files[i];
    struct stat st;
    const int rc = escaped ? lstat(decode_escaped_path(path).c_str(), &st) : lstat(path.c_str(), &st);
    if (rc == 0) inodes[k] = {st.st_dev, st.st_ino, true};
  });
  r.wasted_once = 0;
  for (size_t gi = 0; gi < r.groups.size(); ++gi) {
    Group& g = r.groups[gi];
    const Inode* ids = inodes.data() + first_of[gi];
    g.same_file.clear();
    size_t distinct = 0;
    for (size_t i = 0; i < g.files.size(); ++i) {
      size_t first = i;
      for (size_t j = 0; j < i && ids[i].known; ++j) {
        if (ids[j].known && ids[j].dev == ids[i].dev && ids[j].ino == ids[i].ino) {
          first = j;
          break;
        }
      }
      g.same_file.push_back(first);
      distinct += first == i;
    }
    if (distinct > 1) r.wasted_once += static_cast<int64_t>(distinct - 1) * g.size;
  }
}

namespace {

// Why a member has no record, by its index in Session::why_.
const std::string kNoRecord[] = {"", "gone since the scan", "is a symbolic link",
                                 "not a regular file"};
enum NoRecord : uint8_t { kHasRecord, kGone, kIsLink, kNotRegular };

// What lstat now says of a member, and why it cannot be acted on.
NoRecord look_at(const std::string& path, std::optional<Identity>& id) {
  id = record_identity(path);
  if (!id) return kGone;
  if (S_ISLNK(id->mode)) return kIsLink;  // a link the walk followed
  if (!S_ISREG(id->mode)) return kNotRegular;
  return kHasRecord;
}

Identity identity_of(const FileFacts& f) {
  Identity id;
  id.dev = f.dev;
  id.ino = f.ino;
  id.size = f.size;
  id.mtime_ns = f.mtime_ns;
  id.ctime_ns = f.ctime_ns;
  id.nlink = f.nlink;
  id.mode = f.mode;
  id.uid = f.uid;
  id.gid = f.gid;
  return id;
}

}  // namespace

Session::Session(Results results, std::vector<std::string> roots, bool links_followed)
    : results_(std::move(results)), roots_(std::move(roots)) {
  for (size_t i = 0; i < roots_.size(); ++i) {
    std::string r = roots_[i];
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    root_index_.emplace(std::move(r), i);  // the first of equal roots
  }
  ids_.resize(results_.groups.size());
  why_.resize(results_.groups.size());
  for (size_t g = 0; g < results_.groups.size(); ++g) {
    const size_t n = results_.groups[g].files.size();
    ids_[g].resize(n);
    why_[g].resize(n, kHasRecord);
  }
  // One lstat by full path for each member the facts do not vouch for.
  spread_members(results_.groups, [&](size_t g, size_t i, size_t) {
    const Group& group = results_.groups[g];
    std::optional<Identity> id;
    NoRecord why = kHasRecord;
    if (group.facts.size() != group.files.size()) {
      why = look_at(group.files[i], id);
    } else {
      id = identity_of(group.facts[i]);
      // The facts are of the file a followed link led to; the path
      // itself may be the link.
      std::optional<Identity> now;
      if (links_followed) why = look_at(group.files[i], now);
    }
    if (why != kHasRecord) id.reset();
    ids_[g][i] = id;
    why_[g][i] = why;
  });
  for (Group& group : results_.groups) {
    group.facts = std::vector<FileFacts>();  // held once, as the records
  }
}

const std::optional<Identity>& Session::identity(size_t group, size_t member) const {
  return ids_.at(group).at(member);
}

void Session::set_identity(size_t group, size_t member, std::optional<Identity> id) {
  ids_.at(group).at(member) = id;
  why_.at(group).at(member) = id ? kHasRecord : kGone;
}

const std::string& Session::unusable(size_t group, size_t member) const {
  return kNoRecord[why_.at(group).at(member)];
}

std::optional<size_t> Session::root_of(const std::string& path) const {
  // The roots the path is or lies below, as written: the path itself and
  // each of its directories, looked up; the first root given wins.
  std::optional<size_t> first;
  const auto consider = [&](std::string_view prefix) {
    auto it = root_index_.find(std::string(prefix));
    if (it != root_index_.end() && (!first || it->second < *first)) first = it->second;
  };
  consider(path);
  for (size_t end = path.rfind('/'); end != std::string::npos;
       end = end == 0 ? std::string::npos : path.rfind('/', end - 1)) {
    consider(end == 0 ? std::string_view("/") : std::string_view(path).substr(0, end));
  }
  if (first) return first;
  // Spelled otherwise (a link on the way, a relative form): canonically.
  for (size_t i = 0; i < roots_.size(); ++i) {
    if (path_under(path, roots_[i])) return i;
  }
  return std::nullopt;
}

void Session::forget(size_t group, size_t member, bool is_link) {
  ids_.at(group).at(member).reset();
  why_.at(group).at(member) = is_link ? kIsLink : kGone;
}

}  // namespace zandle_actions
