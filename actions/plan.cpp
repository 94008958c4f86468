// The plan: which copy of each group stays and what becomes of the others,
// from the session's records, read as steps over one group at a time.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "actions.h"
#include "scope.h"

namespace zandle_actions {
namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether one of `words` is a whole word of `name` (words: runs of letters
// and digits).
bool has_word(std::string_view name, std::initializer_list<std::string_view> words) {
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && !is_letter(name[i]) && !is_digit(name[i])) ++i;
    size_t end = i;
    while (end < name.size() && (is_letter(name[end]) || is_digit(name[end]))) ++end;
    const std::string_view word = name.substr(i, end - i);
    for (std::string_view w : words) {
      if (word == w) return true;
    }
    i = end;
  }
  return false;
}

// Whether `marker` stands in `name` as the end of a word: " copy" in "a
// copy.txt" or "a copy 2", not in "a copyright".
bool ends_a_word(const std::string& name, std::string_view marker) {
  for (size_t p = name.find(marker); p != std::string::npos; p = name.find(marker, p + 1)) {
    const size_t after = p + marker.size();
    if (after == name.size() || !is_letter(name[after])) return true;
  }
  return false;
}

// " (1)", " (23)": a number in parentheses after a space.
bool has_copy_number(const std::string& name) {
  for (size_t p = name.find(" ("); p != std::string::npos; p = name.find(" (", p + 1)) {
    size_t q = p + 2;
    while (q < name.size() && is_digit(name[q])) ++q;
    if (q > p + 2 && q < name.size() && name[q] == ')') return true;
  }
  return false;
}

// One name of a path: the file's own, or a directory's on the way.
bool name_looks_like_a_copy(std::string_view raw, bool directory) {
  const std::string name = lowered(raw);
  if (has_copy_number(name)) return true;
  if (ends_a_word(name, " copy") || ends_a_word(name, "-copy") || ends_a_word(name, "_copy")) {
    return true;
  }
  if (name.compare(0, 8, "copy of ") == 0) return true;
  if (name.find("sync-conflict") != std::string::npos) return true;
  // An editor's backup: "notes.txt~", "notes~.txt".
  if (!name.empty() && name.back() == '~') return true;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name[dot - 1] == '~') return true;
  // ".bak", ".bak2", ".bak.1"
  for (size_t p = name.find(".bak"); p != std::string::npos; p = name.find(".bak", p + 1)) {
    const size_t after = p + 4;
    if (after == name.size() || name[after] == '.' || name[after] == '~' ||
        is_digit(name[after])) {
      return true;
    }
  }
  return directory && has_word(name, {"backup", "backups", "bak", "old"});
}

// The length of the directories every member's path starts with ("a/b/").
size_t shared_directories(const Group& g) {
  if (g.files.empty()) return 0;
  const std::string& first = g.files[0];
  size_t n = first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1;
  for (const auto& f : g.files) {
    size_t k = 0;
    while (k < n && k < f.size() && f[k] == first[k]) ++k;
    if (k < n) {
      const size_t slash = first.rfind('/', k == 0 ? 0 : k - 1);
      n = slash == std::string::npos || k == 0 ? 0 : slash + 1;
    }
  }
  return n;
}

struct InodeKey {
  uint64_t dev, ino;
  bool operator==(const InodeKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct InodeHash {
  size_t operator()(const InodeKey& k) const { return std::hash<uint64_t>()(k.ino * 31 + k.dev); }
};

// One group through the plan: classify its members, gather the members
// that may stay, choose one, give every member its step, count what is
// freed.
class GroupPlanner {
 public:
  // places: the roots as places, when the policy isolates.
  GroupPlanner(const Session& s, const Policy& policy, Action action, size_t g,
               const Places* places)
      : s_(s), policy_(policy), action_(action), g_(g), group_(s.results().groups[g]),
        n_(group_.files.size()), places_(places) {}

  PlannedGroup run() {
    classify();
    keep_ = choose(keeper_candidates());
    judge_group();
    assign_steps();
    count_frees();
    return std::move(pg_);
  }

 private:
  const std::optional<Identity>& id(size_t i) const { return s_.identity(g_, i); }

  // Inode classes, protect marks, root ranks, the members with no record.
  void classify() {
    pg_.group = g_;
    protected_.assign(n_, false);
    rank_.assign(n_, s_.roots().size());
    std::unordered_map<InodeKey, long, InodeHash> first_of;  // inode -> its first member
    for (size_t i = 0; i < n_; ++i) {
      PlannedMember m;
      m.index = i;
      for (const auto* dirs : {&policy_.protect, &policy_.reference}) {
        for (const auto& d : *dirs) protected_[i] = protected_[i] || path_under(group_.files[i], d);
      }
      if (places_) place_.push_back(places_->place_of(group_.files[i]));
      rank_[i] = s_.root_of(group_.files[i]).value_or(s_.roots().size());
      if (id(i)) {
        auto first = first_of.emplace(InodeKey{id(i)->dev, id(i)->ino}, static_cast<long>(i));
        m.inode_of = first.first->second;
      } else {
        ++unknown_;
      }
      pg_.members.push_back(m);
    }
    pg_.distinct_files = first_of.size();
  }

  // The members that may stay: a person's choice; else those under the
  // first --prefer directory that holds any (protected or not: protected
  // members stay anyway, the preferred one stays beside them); else the
  // protected members, which stay anyway; else every member with a record.
  std::vector<size_t> keeper_candidates() {
    std::vector<size_t> usable, guarded;
    for (size_t i = 0; i < n_; ++i) {
      if (!id(i)) continue;
      usable.push_back(i);
      if (protected_[i]) guarded.push_back(i);
    }
    auto over = policy_.keep_override.find(g_);
    overridden_ = over != policy_.keep_override.end();
    if (overridden_) {
      if (over->second < n_ && id(over->second)) return {over->second};
      return {};
    }
    for (const auto& d : policy_.prefer) {
      std::vector<size_t> under;
      for (size_t i : usable) {
        if (path_under(group_.files[i], d)) under.push_back(i);
      }
      if (!under.empty()) return under;
    }
    return guarded.empty() ? usable : guarded;
  }

  // The first order: the root's position, then the path's bytes.
  bool first_before(size_t a, size_t b) const {
    if (rank_[a] != rank_[b]) return rank_[a] < rank_[b];
    return group_.files[a] < group_.files[b];
  }

  std::optional<size_t> choose(std::vector<size_t> pool) const {
    if (pool.empty()) return std::nullopt;
    std::sort(pool.begin(), pool.end(), [this](size_t a, size_t b) { return first_before(a, b); });
    if (policy_.keep == Keep::kOriginal) {
      const size_t shared = shared_directories(group_);
      std::vector<size_t> plain;
      for (size_t i : pool) {
        if (!looks_like_a_copy(group_.files[i].substr(shared))) plain.push_back(i);
      }
      if (!plain.empty()) pool = plain;
    }
    size_t keep = pool[0];
    for (size_t i : pool) {
      if (better(i, keep)) keep = i;  // strictly better: a tie stays with the earlier
    }
    return keep;
  }

  // Whether a comes strictly before b in the keep order (reversed by
  // Policy::reverse); the pool is walked in the first order, so a tie stays
  // with the earlier member either way.
  bool better(size_t a, size_t b) const {
    const int c = compare(a, b);
    return policy_.reverse ? c > 0 : c < 0;
  }

  // <0, 0, >0: a before, level with, after b in the keep order.
  int compare(size_t a, size_t b) const {
    const Identity &ia = *id(a), &ib = *id(b);
    const auto sign = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
    const size_t la = group_.files[a].size(), lb = group_.files[b].size();
    switch (policy_.keep) {
      case Keep::kFirst: return first_before(a, b) ? -1 : first_before(b, a) ? 1 : 0;
      case Keep::kNewest: return sign(ib.mtime_ns, ia.mtime_ns);
      case Keep::kOldest: return sign(ia.mtime_ns, ib.mtime_ns);
      case Keep::kShortest: return sign(la, lb);
      case Keep::kOriginal:
        return ia.mtime_ns != ib.mtime_ns ? sign(ia.mtime_ns, ib.mtime_ns) : sign(la, lb);
      case Keep::kName: return sign(base_name(group_.files[a]), base_name(group_.files[b]));
      case Keep::kCtime: return sign(ia.ctime_ns, ib.ctime_ns);
      case Keep::kDepth: return sign(depth(a), depth(b));
    }
    return 0;
  }

  static std::string_view base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
  }

  // Directories between the member and its root.
  size_t depth(size_t i) const {
    const std::string& path = group_.files[i];
    size_t from = 0;
    if (rank_[i] < s_.roots().size()) {
      const std::string& root = s_.roots()[rank_[i]];
      if (path.compare(0, root.size(), root) == 0) from = root.size();
    }
    return static_cast<size_t>(std::count(path.begin() + static_cast<long>(from), path.end(), '/'));
  }

  // A group with nothing to gain is left alone, with the reason.
  void judge_group() {
    if (policy_.isolate || !policy_.reference.empty()) {
      const Places none({});
      pg_.why_alone = out_of_scope(group_.files, places_ ? *places_ : none, policy_);
      if (!pg_.why_alone.empty()) {
        keep_.reset();
        pg_.keep = keep_;
        return;
      }
    }
    bool all_protected = true;
    for (size_t i = 0; i < n_; ++i) all_protected = all_protected && protected_[i];
    if (pg_.distinct_files + unknown_ >= 2 && all_protected) {
      pg_.why_alone = "all members protected";
      keep_.reset();
    } else if (pg_.distinct_files == 1 && unknown_ == 0) {
      pg_.why_alone = "links of one file";
      keep_.reset();
    } else if (pg_.distinct_files == 0) {
      pg_.why_alone = "no member left to act on";
      keep_.reset();
    } else if (!keep_) {
      pg_.why_alone = overridden_ ? "the chosen copy cannot stay" : "no member left to act on";
    }
    pg_.keep = keep_;
  }

  // What the device or the file system makes impossible between this
  // member and the kept copy, known before anything is tried; "" when
  // nothing stands in the way.
  std::string impossible(size_t i) const {
    return s_.probe().impossible(action_, group_.files[*keep_], *id(*keep_), group_.files[i],
                                 *id(i));
  }

  // A reflink of a member whose bytes already lie in the kept copy's
  // extents frees nothing: it is no waste and is not acted on.
  bool already_shared(size_t i) const {
    return action_ == Action::kReflink &&
           s_.probe().already_shared(group_.files[*keep_], *id(*keep_), group_.files[i], *id(i));
  }

  // A link gives the path the kept file's owner, group and permissions:
  // what would change, for the plan to show.
  std::string attributes_differ(size_t i) const {
    if (action_ != Action::kHardLink && action_ != Action::kSymlink) return "";
    const Identity &a = *id(i), &k = *id(*keep_);
    std::string out;
    const auto add = [&](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
    if (a.uid != k.uid) add("owner " + std::to_string(a.uid) + ", kept " + std::to_string(k.uid));
    if (a.gid != k.gid) add("group " + std::to_string(a.gid) + ", kept " + std::to_string(k.gid));
    if ((a.mode & 07777) != (k.mode & 07777)) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "mode %04o, kept %04o", a.mode & 07777, k.mode & 07777);
      add(buf);
    }
    return out;
  }

  void assign_steps() {
    for (auto& m : pg_.members) {
      const size_t i = m.index;
      if (!keep_) {
        m.step = Step::kSkip;
        m.why = id(i) ? pg_.why_alone : s_.unusable(g_, i);
      } else if (i == *keep_) {
        m.step = Step::kKeep;
      } else if (!id(i)) {
        m.step = Step::kSkip;
        m.why = s_.unusable(g_, i);
      } else if (protected_[i]) {
        m.step = Step::kProtected;
      } else if (m.inode_of == pg_.members[*keep_].inode_of) {
        m.step = Step::kSameFile;
      } else if (places_ && place_[i] == place_[*keep_]) {
        m.step = Step::kProtected;  // a copy goes only for one under another root
        m.why = "under the kept copy's root";
      } else if (action_ == Action::kReflink && acted_.count(m.inode_of)) {
        m.step = Step::kSameFile;  // the file's extents are shared once
        m.why = "another link of a file shared above";
      } else if (!(m.why = impossible(i)).empty()) {
        m.step = Step::kSkip;
      } else if (shared_.count(m.inode_of) || already_shared(i)) {
        m.step = Step::kSameFile;
        m.why = "already shares its extents with the kept copy";
        if (shared_.insert(m.inode_of).second) ++pg_.already_shared;
      } else if (!(m.differs = attributes_differ(i)).empty() && policy_.same_owner) {
        m.step = Step::kSkip;
        m.why = "its owner, group or mode differ from the kept copy's";
      } else {
        m.step = Step::kAct;
        ++acted_[m.inode_of];
        ++pg_.acts;
      }
    }
  }

  // A file's space comes back when its last link goes, or when its extents
  // are shared with the kept copy; counted once, on its first acted member.
  void count_frees() {
    for (auto& m : pg_.members) {
      if (m.step != Step::kAct) continue;
      auto it = acted_.find(m.inode_of);
      if (it == acted_.end()) continue;
      if (action_ == Action::kReflink || id(m.index)->nlink <= it->second) m.frees = group_.size;
      acted_.erase(it);
    }
    for (const auto& m : pg_.members) pg_.frees += m.frees;
  }

  const Session& s_;
  const Policy& policy_;
  const Action action_;
  const size_t g_;
  const Group& group_;
  const size_t n_;
  std::vector<bool> protected_;
  std::vector<size_t> rank_;  // index of the member's root; roots().size() for none
  size_t unknown_ = 0;        // members without a record
  bool overridden_ = false;
  const Places* places_;
  std::vector<std::optional<size_t>> place_;  // with places_: each member's place
  std::optional<size_t> keep_;
  std::unordered_map<long, size_t> acted_;  // inode class -> its members acted on
  std::unordered_set<long> shared_;  // inode classes already sharing the kept copy's extents
  PlannedGroup pg_;
};

}  // namespace

bool looks_like_a_copy(const std::string& path) {
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    const bool directory = slash != std::string::npos;
    if (!directory) slash = path.size();
    if (slash > start &&
        name_looks_like_a_copy(std::string_view(path).substr(start, slash - start), directory)) {
      return true;
    }
    start = slash + 1;
  }
  return false;
}

int64_t Session::wasted_bytes() const {
  int64_t total = 0;
  for (size_t g = 0; g < results_.groups.size(); ++g) {
    std::unordered_map<InodeKey, bool, InodeHash> seen;
    size_t files = 0;
    for (const auto& id : ids_[g]) files += !id || seen.emplace(InodeKey{id->dev, id->ino}, true).second;
    if (files > 1) total += static_cast<int64_t>(files - 1) * results_.groups[g].size;
  }
  return total;
}

size_t PlannedGroup::files() const {
  size_t unknown = 0;
  for (const auto& m : members) unknown += m.inode_of < 0;
  return distinct_files + unknown - already_shared;
}

PlannedGroup Session::plan_group(const Policy& policy, Action action, size_t group) const {
  std::optional<Places> places;
  if (policy.isolate) places.emplace(roots_);
  return GroupPlanner(*this, policy, action, group, places ? &*places : nullptr).run();
}

Plan Session::plan(const Policy& policy, Action action) const {
  std::optional<Places> places;
  if (policy.isolate) places.emplace(roots_);
  Plan plan;
  plan.groups.reserve(results_.groups.size());
  for (size_t g = 0; g < results_.groups.size(); ++g) {
    PlannedGroup pg = GroupPlanner(*this, policy, action, g, places ? &*places : nullptr).run();
    const size_t files = pg.files();
    if (files > 1) plan.wasted += static_cast<int64_t>(files - 1) * results_.groups[g].size;
    plan.acts += pg.acts;
    plan.frees += pg.frees;
    plan.groups.push_back(std::move(pg));
  }
  return plan;
}

}  // namespace zandle_actions
