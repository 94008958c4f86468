// The read-only views of the web page: the state, the groups with the
// current choice, the chart, the skipped paths, the plan, the actions and
// their outcomes. Each takes the locks it needs and changes nothing the
// others show.
#include <algorithm>
#include <map>

#include "app.h"
#include "paths.h"
#include "preview.h"
#include "zandle.h"

namespace zandle_web {

namespace za = zandle_actions;
using Clock = std::chrono::steady_clock;

namespace {

// The most rows one reply carries in groups(), skipped(), plan_page() and outcomes(). A larger
// limit is cut without an error, and each of those replies gives its `total`, so the page can ask
// on from a higher offset.
constexpr int64_t kMaxPage = 1000;
// The directories or files that get a bar of their own in chart(); the smaller ones are added up
// in `rest`.
constexpr size_t kChartBars = 16;

// The number of the scan state indexes the table with no range check, so the names must keep the
// order of ScanState and a new state needs an entry here.
const char* scan_state_name(int s) {
  static const char* const names[] = {"idle", "running", "done", "failed", "cancelled"};
  return names[s];
}

// Bound to ActState as the table above is to ScanState: same order, no range check. Both state()
// and actions() use it.
const char* act_state_name(int s) {
  static const char* const names[] = {"idle", "running", "done", "stopped"};
  return names[s];
}

// Zero and numbers past the table give an empty string here, so a mark without a name reaches the
// page as "".
const char* done_name(uint8_t d) {
  static const char* const names[] = {"", "removed", "hard", "symbolic", "shared"};
  return d < 5 ? names[d] : "";
}

// Changes ASCII letters only and ignores the locale. The bytes of a multi-byte UTF-8 letter lie
// outside A to Z and pass unchanged, so "É" and "é" remain different in a search.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Gives the part after the last dot, in lower case and without the dot: "a.tar.GZ" gives "gz". A
// name with no dot, or whose only dot comes first as in ".profile", has no extension.
std::string ext_of(const std::string& path) {
  std::string name = name_of(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return lower(name.substr(dot + 1));
}

// The kind of file a name tells, for the type filter.
const char* kind_of(const std::string& path) {
  struct Kind {
    const char* name;
    std::vector<const char*> exts;
  };
  // Built on the first call and kept, since the vectors would be costly to make for each path.
  // Entries must be lower case and without a dot to match what ext_of() returns; the first kind
  // that lists an extension wins.
  static const Kind kinds[] = {
      {"image", {"jpg", "jpeg", "png", "gif", "webp", "bmp", "tif", "tiff", "heic", "heif",
                 "avif", "svg", "ico", "raw", "cr2", "nef", "arw", "dng", "psd"}},
      {"video", {"mp4", "mkv", "avi", "mov", "webm", "m4v", "wmv", "flv", "mpg", "mpeg", "3gp",
                 "ts"}},
      {"audio", {"mp3", "flac", "ogg", "opus", "wav", "m4a", "aac", "wma", "aiff", "mid"}},
      {"document", {"pdf", "doc", "docx", "odt", "rtf", "txt", "md", "xls", "xlsx", "ods",
                    "ppt", "pptx", "odp", "epub", "csv", "html", "htm", "tex", "json", "xml"}},
      {"archive", {"zip", "tar", "gz", "tgz", "bz2", "xz", "zst", "7z", "rar", "iso", "deb",
                   "rpm", "jar", "img", "dmg"}},
  };
  std::string e = ext_of(path);
  for (const auto& k : kinds) {
    for (const char* x : k.exts) {
      if (e == x) return k.name;
    }
  }
  // Also the answer for a name without an extension, as no list holds an empty string.
  return "other";
}

}  // namespace

// Writes the form shown_path() makes for display, not the raw bytes, and drops its result. Where
// the page must know that a path was escaped, the callers use shown_path() themselves and add the
// `escaped` member.
void App::write_path(JsonWriter& w, const char* key, const std::string& raw) const {
  std::string text;
  shown_path(raw, text);
  w.member(key, text);
}

// Takes no lock: the caller must hold mu_, as state() does, because the rule, the overrides and
// the spared members are all read here.
void App::write_choice(JsonWriter& w) const {
  w.key("choice").begin_object();
  w.member("keep", keep_name_);
  std::string text;
  w.key("prefer").begin_array();
  // The comma operator runs shown_path() first and then passes on `text`, which it has just
  // filled. The same form is used throughout these views, with one buffer serving many paths.
  for (const auto& d : rule_.prefer) w.value((shown_path(d, text), text));
  w.end_array();
  w.key("protect").begin_array();
  for (const auto& d : rule_.protect) w.value((shown_path(d, text), text));
  w.end_array();
  w.member("overrides", static_cast<int64_t>(hand_.size()));
  int64_t spared = 0;
  // Counts members, not groups: two groups that spare 2 and 1 members give 3, though spare_ has
  // only two entries.
  for (const auto& sp : spare_) spared += static_cast<int64_t>(sp.second.size());
  w.member("spared", spared);
  w.member("generation", choice_gen_);
  w.end_object();
}

// Turns numbers from a request into checked indexes. A result also means that session_ is set,
// which preview() relies on when it uses the session right after. The caller must hold mu_ for as
// long as it uses the indexes.
std::optional<std::pair<size_t, size_t>> App::member_at(int64_t group, int64_t member) const {
  if (!session_ || group < 0 || member < 0) return std::nullopt;
  const auto& gs = session_->results().groups;
  size_t g = static_cast<size_t>(group), m = static_cast<size_t>(member);
  if (g >= gs.size() || m >= gs[g].files.size()) return std::nullopt;
  return std::make_pair(g, m);
}

// Ids start at 1 and record n sits at index n - 1, so actions_ must stay in id order with nothing
// taken out. Zero or less asks for the latest: with three records, 0 gives the third, 2 the second
// and 4 null. The caller holds mu_.
const App::ActionRecord* App::record(int64_t id) const {
  if (actions_.empty()) return nullptr;
  if (id <= 0) return actions_.back().get();
  if (static_cast<size_t>(id) > actions_.size()) return nullptr;
  return actions_[static_cast<size_t>(id) - 1].get();
}

// Holds mu_ from start to end, so that the scan, the results, the choice and the last action in
// one reply belong to the same moment.
Reply App::state() {
  std::lock_guard<std::mutex> lock(mu_);
  JsonWriter w;
  w.begin_object();
  w.key("roots");
  write_strings(w, default_roots_);
  w.key("scan").begin_object();
  w.member("state", scan_state_name(static_cast<int>(scan_state_)));
  // Read once, so that the number sent and the stage worked out from it below agree even while the
  // scan moves on.
  int p = progress_.load();
  w.member("progress", p);
  // The reading flag comes before the progress number, which is compared with the library's
  // thresholds only when the flag is off.
  const char* stage = reading_.load()                ? "reading"
                      : p < ZANDLE_PROGRESS_GROUPING ? "collecting"
                      : p < ZANDLE_PROGRESS_RESULTS  ? "grouping"
                                                     : "writing";
  w.member("stage", stage);
  // A running scan is timed up to now on the steady clock, which a change of the system time does
  // not disturb; otherwise the stored duration is sent.
  double elapsed = scan_state_ == ScanState::kRunning
                       ? std::chrono::duration<double>(Clock::now() - scan_start_).count()
                       : scan_elapsed_;
  w.member("elapsed", elapsed);
  w.member("error", scan_error_);
  // the library's own words for where it stands: files and bytes of the
  // stage, the time each stage took
  w.key("status");
  // raw() puts the text in as it stands, so status_ must be one whole JSON value. An empty string
  // would leave the key without a value, hence the null.
  if (scan_state_ == ScanState::kRunning && !status_.empty()) w.raw(status_);
  else w.null();
  w.key("stage_ns");
  if (!stage_ns_.empty()) w.raw(stage_ns_);
  else w.null();
  w.key("problems");
  write_strings(w, root_problems_);
  std::string from;
  w.member("loaded", (shown_path(loaded_from_, from), from));
  w.end_object();
  w.key("results");
  if (session_) {
    const za::Results& r = session_->results();
    int64_t files = 0, paths = 0, duplicates = 0, wasted = 0;
    // Totals cover the groups in order_, not every group of the results. A group with 3 files, 5
    // paths and size 1000 adds 2 duplicates and 2000 wasted bytes: one file is always needed, and
    // further paths to the same file waste nothing.
    for (size_t g : order_) {
      const Figures& f = figures_[g];
      files += f.files;
      paths += f.paths;
      duplicates += f.files - 1;
      wasted += static_cast<int64_t>(f.files - 1) * r.groups[g].size;
    }
    w.begin_object();
    w.member("generation", generation_);
    w.member("view", view_gen_);
    w.member("groups", static_cast<int64_t>(order_.size()));
    w.member("files", files);
    w.member("paths", paths);
    w.member("duplicates", duplicates);
    w.member("wasted", wasted);
    w.member("link_groups", static_cast<int64_t>(link_groups_));
    w.member("frees", view_frees_);
    w.member("acts", view_acts_);
    w.member("scanned", r.scanned_files);
    w.member("skipped", static_cast<int64_t>(r.skipped.size()));
    std::string text;
    w.key("roots").begin_array();
    for (const auto& root : session_->roots()) w.value((shown_path(root, text), text));
    w.end_array();
    w.member("changed", changed_);
    w.end_object();
  } else {
    w.null();
  }
  write_choice(w);
  w.key("action").begin_object();
  // The latest action, or null before the first one; each member below then falls back to 0 or
  // "idle", and the name to that of the action now planned.
  const ActionRecord* a = record(0);
  w.member("id", static_cast<int64_t>(a ? a->id : 0));
  w.member("state", a ? act_state_name(static_cast<int>(a->state)) : "idle");
  w.member("name", a && a->undo_of ? "undo" : za::action_name(a ? a->action : plan_action_));
  w.member("undo_of", static_cast<int64_t>(a ? a->undo_of : 0));
  w.member("total", a ? a->total : 0);
  // Files left alone count as steps too, since `done` by itself would not reach `total` when some
  // are passed over.
  w.member("steps", a ? a->done + a->alone : 0);
  w.member("done", a ? a->done : 0);
  w.member("left_alone", a ? a->alone : 0);
  w.member("freed", a ? a->freed : 0);
  w.end_object();
  w.member("actions", static_cast<int64_t>(actions_.size()));
  w.end_object();
  return ok_json(w.take());
}

// Works in two parts: the group numbers that pass the filter are collected and sorted into
// filtered_, then one page of them is written. filtered_ is kept between calls, so whatever
// changes order_, figures_ or mtime_ has to clear filter_valid_, or old rows are served.
Reply App::groups(const GroupQuery& q) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  const auto& gs = session_->results().groups;
  // Offset and limit are left out of the comparison on purpose: turning the page with the same
  // filter reuses the sorted list.
  if (!filter_valid_ || filter_.under != q.under || filter_.search != q.search ||
      filter_.type != q.type || filter_.sort != q.sort) {
    filtered_.clear();
    std::string text;
    for (size_t g : order_) {
      const auto& files = gs[g].files;
      bool in = q.under.empty();
      // One member under the directory is enough to bring in the whole group, with its members
      // elsewhere.
      for (size_t m = 0; !in && m < files.size(); ++m) in = is_under(files[m], q.under);
      // The first member speaks for the group, here and in the `type` written below, so the filter
      // and the label agree.
      if (in && !q.type.empty()) in = q.type == kind_of(files[0]);
      if (in && !q.search.empty()) {
        in = false;
        // Searches the displayed form of each path, which is what the user sees. Only the path is
        // lowered here, so q.search must come in lower case already; a capital ASCII letter in it
        // would match nothing.
        for (size_t m = 0; !in && m < files.size(); ++m) {
          shown_path(files[m], text);
          in = lower(text).find(q.search) != std::string::npos;
        }
      }
      if (in) filtered_.push_back(g);
    }
    // The latest time among the members. Starting from kNoRecord works only because that value
    // ranks below real times; it is the result when no member has a time.
    auto newest = [&](size_t g) {
      int64_t t = kNoRecord;
      for (size_t m = 0; m < gs[g].files.size(); ++m) t = std::max(t, mtime_[at(g, m)]);
      return t;
    };
    // The sorts are stable, so groups that tie keep their order from order_. A sort name not
    // listed here leaves that order as it is.
    if (q.sort == "size") {
      std::stable_sort(filtered_.begin(), filtered_.end(),
                       [&](size_t a, size_t b) { return gs[a].size > gs[b].size; });
    } else if (q.sort == "count") {
      std::stable_sort(filtered_.begin(), filtered_.end(),
                       [&](size_t a, size_t b) { return figures_[a].paths > figures_[b].paths; });
    } else if (q.sort == "path") {
      std::stable_sort(filtered_.begin(), filtered_.end(),
                       [&](size_t a, size_t b) { return gs[a].files[0] < gs[b].files[0]; });
    } else if (q.sort == "date") {
      // Times are worked out once per group rather than in each comparison. The vector has a place
      // for every group because it is indexed by group number, though only those that passed the
      // filter are filled.
      std::vector<int64_t> t(gs.size());
      for (size_t g : filtered_) t[g] = newest(g);
      std::stable_sort(filtered_.begin(), filtered_.end(),
                       [&](size_t a, size_t b) { return t[a] > t[b]; });
    } else if (q.sort == "type") {
      std::stable_sort(filtered_.begin(), filtered_.end(), [&](size_t a, size_t b) {
        // Compares extensions, not the kinds of kind_of(): "gif" and "jpg" groups stand apart,
        // with "html" ones between them.
        return ext_of(gs[a].files[0]) < ext_of(gs[b].files[0]);
      });
    }
    filter_ = q;
    filter_valid_ = true;
  }
  const int64_t limit = std::min(q.limit, kMaxPage);
  const int64_t offset = q.offset;
  JsonWriter w;
  w.begin_object();
  w.member("generation", generation_);
  w.member("choice", choice_gen_);
  w.member("view", view_gen_);
  w.member("total", static_cast<int64_t>(filtered_.size()));
  w.member("offset", offset);
  w.key("groups").begin_array();
  // An offset past the end gives an empty list, not an error. With 120 groups, offset 100 and
  // limit 50, the loop writes positions 100 to 119.
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(filtered_.size()); ++i) {
    size_t g = filtered_[static_cast<size_t>(i)];
    const za::Group& grp = gs[g];
    const GroupView& v = gview_[g];
    const Figures& f = figures_[g];
    w.begin_object();
    // The group's number in the results, not its position in this list. preview() takes this
    // number, so it must not depend on the filter or the sort.
    w.member("index", static_cast<int64_t>(g));
    w.member("hash", grp.hash);
    w.member("size", grp.size);
    w.member("paths", static_cast<int64_t>(f.paths));
    w.member("files", static_cast<int64_t>(f.files));
    w.member("wasted", static_cast<int64_t>(f.files - 1) * grp.size);
    w.member("frees", v.frees);
    w.key("keep");
    if (v.keep >= 0) w.value(static_cast<int64_t>(v.keep));
    else w.null();
    w.member("why_alone", whys_[v.why_alone]);
    w.member("override", hand_.count(g) > 0);
    // count() comes first because at() throws for a group that spares nothing.
    w.member("spared", static_cast<int64_t>(spare_.count(g) ? spare_.at(g).size() : 0));
    w.member("type", kind_of(grp.files[0]));
    const char* hint = "";
    w.key("members").begin_array();
    for (size_t m = 0; m < grp.files.size(); ++m) {
      const std::string& path = grp.files[m];
      const int64_t mtime = mtime_[at(g, m)];
      const uint8_t done = done_[at(g, m)];
      // The first non-empty hint is kept for the group. Members without a recorded time or already
      // changed by an action are passed over, since preview() refuses a changed one.
      if (!*hint && mtime != kNoRecord && done == kUntouched) hint = preview_hint(path, grp.size);
      const MemberView& mv = mview_[at(g, m)];
      const long inode = mv.inode_of;
      int64_t links = 0;
      // Counts the members with the same inode_of, this one included: values 0, 0, 2 give links 2,
      // 2, 1. A negative inode_of ends the loop at once and leaves 0.
      for (size_t k = 0; inode >= 0 && k < grp.files.size(); ++k) links += mview_[at(g, k)].inode_of == inode;
      std::string shown;
      bool escaped = shown_path(path, shown);
      w.begin_object();
      w.member("path", shown);
      // Written only when true; its absence means the path is shown as it is.
      if (escaped) w.member("escaped", true);
      write_path(w, "dir", dir_of(path));
      write_path(w, "name", name_of(path));
      w.key("mtime");
      // From nanoseconds to seconds with a fraction: 1500000000 becomes 1.5.
      if (mtime != kNoRecord) w.value(static_cast<double>(mtime) / 1e9);
      else w.null();
      w.member("step", za::step_name(static_cast<za::Step>(mv.step)));
      w.member("why", whys_[mv.why]);
      w.member("inode_of", static_cast<int64_t>(inode));
      w.member("links", links);
      w.member("done", done_name(done));
      w.end_object();
    }
    w.end_array();
    // Follows the members because the loop over them is what chooses the hint.
    w.member("preview", hint);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

// Adds up what the current choice would free, one level of directories at a time. Each file's
// bytes go to the entry directly below `under` that holds it, and the page walks down by asking
// again with the path of a bar.
Reply App::chart(const std::string& under_in) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  const auto& roots = session_->roots();
  std::string under = under_in;
  // A single root is opened at once, as a chart with that root as its only bar would tell nothing.
  // With several, `under` stays empty and the bars are the roots.
  if (under.empty() && roots.size() == 1) under = roots[0];
  // bytes freed by the current choice, by the next path component below
  // `under` (by root at the top when there are several)
  std::map<std::string, std::pair<int64_t, bool>> bars;  // path -> bytes, is a directory
  int64_t total = 0;
  const auto& gs = session_->results().groups;
  for (size_t g : order_) {
    for (size_t m = 0; m < gs[g].files.size(); ++m) {
      const MemberView& mv = mview_[at(g, m)];
      // Members that stay, and those whose step frees no bytes, add no bar, so the bars show space
      // gained and not files touched.
      if (mv.step != static_cast<uint8_t>(za::Step::kAct) || !mv.frees) continue;
      const std::string& path = gs[g].files[m];
      std::string bar;
      bool dir = true;
      if (under.empty()) {
        // The first root that holds the path gets the bytes, so with nested roots a file is
        // counted once.
        auto r = std::find_if(roots.begin(), roots.end(),
                              [&](const std::string& root) { return is_under(path, root); });
        bar = r != roots.end() ? *r : dir_of(path);
      } else if (is_under(path, under) && path != under) {
        // Skips `under` and its slash; "/" already ends in one. For under "/home/a" start is 8:
        // "/home/a/pics/x.jpg" has its next slash at 12 and goes to the bar "/home/a/pics", while
        // "/home/a/y.jpg" has none and is a bar itself, with dir false.
        size_t start = under == "/" ? 1 : under.size() + 1;
        size_t slash = path.find('/', start);
        dir = slash != std::string::npos;
        bar = dir ? path.substr(0, slash) : path;
      } else {
        continue;
      }
      auto& b = bars[bar];
      b.first += gs[g].size;
      b.second = dir;
      total += gs[g].size;
    }
  }
  std::vector<std::pair<std::string, std::pair<int64_t, bool>>> sorted(bars.begin(), bars.end());
  // Largest first; equal sizes go by path, so that the order is the same on each request.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second.first != b.second.first) return a.second.first > b.second.first;
    return a.first < b.first;
  });
  JsonWriter w;
  w.begin_object();
  std::string text;
  w.member("under", (shown_path(under, text), text));
  if (shown_path(under, text)) w.member("escaped", true);
  w.key("up");
  // `up` has three forms: null at the top, an empty string for going back to the list of roots,
  // and otherwise the directory above.
  bool top = under.empty() || (roots.size() == 1 && under == roots[0]);
  if (top) {
    w.null();
  } else {
    bool is_root = std::find(roots.begin(), roots.end(), under) != roots.end();
    // Going up from a root leads to the list of roots, not to its parent directory, which lies
    // outside that root.
    w.value(is_root ? std::string() : (shown_path(dir_of(under), text), text));
  }
  w.member("total", total);
  w.key("bars").begin_array();
  int64_t rest = 0, rest_n = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // The loop goes on past the last bar to sum the remainder: of 20 entries, 16 are listed and
    // rest_count is 4.
    if (i >= kChartBars) {
      rest += sorted[i].second.first;
      ++rest_n;
      continue;
    }
    const std::string& path = sorted[i].first;
    w.begin_object();
    bool escaped = shown_path(path, text);
    w.member("path", text);
    if (escaped) w.member("escaped", true);
    // Roots are named by their full path, since two of them may end in the same name.
    w.member("name", (shown_path(under.empty() ? path : name_of(path), text), text));
    w.member("bytes", sorted[i].second.first);
    w.member("dir", sorted[i].second.second);
    w.end_object();
  }
  w.end_array();
  w.member("rest", rest);
  w.member("rest_count", rest_n);
  w.end_object();
  return ok_json(w.take());
}

Reply App::skipped(int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  const auto& sk = session_->results().skipped;
  std::map<std::string, int64_t> reasons;
  // Counted over all skipped paths, not just this page, so the figures do not change while paging.
  for (const auto& s : sk) ++reasons[s.reason];
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  w.member("total", static_cast<int64_t>(sk.size()));
  w.key("reasons").begin_object();
  for (const auto& r : reasons) w.member(r.first, r.second);
  w.end_object();
  w.key("items").begin_array();
  std::string text;
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(sk.size()); ++i) {
    const auto& s = sk[static_cast<size_t>(i)];
    bool escaped = shown_path(s.path, text);
    w.begin_object().member("path", text).member("reason", s.reason);
    if (escaped) w.member("escaped", true);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

// Copies what it needs under the locks, then opens and reads the file without them, so a slow disk
// or a large image does not hold up the other views.
Reply App::preview(int64_t group, int64_t member, const std::string& size) {
  za::Identity want;
  int64_t bytes = 0;
  std::string path;
  std::vector<std::string> roots;
  uint64_t generation = 0;
  {
    // sess_mu_ before mu_, as in plan_page(). Code that takes both must keep this order, or two
    // threads can each wait for the other.
    std::lock_guard<std::mutex> slock(sess_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    auto at = member_at(group, member);
    if (!at) return error_reply(404, "not a member of the results");
    const auto& id = session_->identity(at->first, at->second);
    // `this->at` is needed because the local `at` hides the method of that name.
    if (!id || done_[this->at(at->first, at->second)] != kUntouched) {
      return error_reply(404, "not a regular file at the scan");
    }
    want = *id;
    path = session_->results().groups[at->first].files[at->second];
    bytes = session_->results().groups[at->first].size;
    roots = session_->roots();
    // Taken under the same lock as the path, so the cache key names the results the file came from
    // even if a new scan ends before the picture is made.
    generation = generation_;
  }
  // Each time through the scanned root and against the record, though the
  // picture may be made already: a file that is not what the scan saw is
  // shown by no picture of it.
  zandle_base::unique_fd fd = open_member(path, roots, want);
  if (!fd) return error_reply(404, "changed since the scan, or cannot be opened");
  // The generation keeps pictures of earlier results from answering for new ones with the same
  // numbers. The colons keep group 1, member 12 apart from group 11, member 2.
  const std::string key = std::to_string(generation) + ":" + std::to_string(group) + ":" +
                          std::to_string(member) + ":" + size;
  if (auto hit = pictures_.find(key)) return *hit;
  // The descriptor is only lent here; `fd` still owns it and closes it when the method returns.
  Reply r = read_preview(fd.get(), path, bytes, size);
  if (!size.empty() && r.status == 200) {
    // The same picture for the rest of the session: the browser may keep it.
    r.headers.emplace_back("Cache-Control", "private, max-age=3600");
    // Stored after the header is added, so a later hit carries it too. Two requests may make the
    // same picture at once; put() ignores the second.
    pictures_.put(key, r);
  }
  return r;
}

// Finds the member whose displayed path equals `shown` and hands its numbers to preview(). The
// search has its own block because preview() locks mu_ again, and a std::mutex cannot be locked
// twice by one thread.
Reply App::preview_path(const std::string& shown) {
  int64_t group = -1, member = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!session_) return error_reply(404, "not a member of the results");
    const auto& gs = session_->results().groups;
    std::string text;
    // Compares displayed forms, as the text given is one, not the raw path. The first match ends
    // both loops: the break leaves the inner one, and the test of `group` the outer.
    for (size_t g = 0; g < gs.size() && group < 0; ++g) {
      for (size_t m = 0; m < gs[g].files.size(); ++m) {
        shown_path(gs[g].files[m], text);
        if (text == shown) {
          group = static_cast<int64_t>(g);
          member = static_cast<int64_t>(m);
          break;
        }
      }
    }
  }
  if (group < 0) return error_reply(404, "not a member of the results");
  return preview(group, member, "");
}

Reply App::plan_page(int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!plan_ || !session_) return error_reply(404, "no plan yet");
  const auto& gs = session_->results().groups;
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  w.member("plan", plan_id_);
  w.member("carried_out", plan_carried_out_);
  w.member("total", static_cast<int64_t>(plan_rows_.size()));
  w.key("groups").begin_array();
  std::string text;
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(plan_rows_.size()); ++i) {
    size_t g = plan_rows_[static_cast<size_t>(i)];
    // Worked out afresh for the groups of this page only, from the policy and spares kept in the
    // plan and not from the current choice, which may have changed since.
    const za::PlannedGroup pg = plan_group(plan_->policy, plan_->spares, plan_action_, g);
    w.begin_object();
    w.member("index", static_cast<int64_t>(g));
    w.member("size", gs[g].size);
    w.member("frees", pg.frees);
    w.member("why_alone", pg.why_alone);
    w.key("members").begin_array();
    for (const auto& pm : pg.members) {
      w.begin_object();
      // Planned members refer to their files by index, so the path is looked up through pm.index
      // and not by position in the list.
      bool escaped = shown_path(gs[g].files[pm.index], text);
      w.member("path", text);
      if (escaped) w.member("escaped", true);
      w.member("step", za::step_name(pm.step));
      w.member("why", pm.why);
      w.member("frees", pm.frees);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

Reply App::actions() {
  std::lock_guard<std::mutex> lock(mu_);
  JsonWriter w;
  w.begin_object();
  w.key("actions").begin_array();
  // Newest first, the reverse of how the records are stored.
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
    const ActionRecord& a = **it;
    w.begin_object();
    w.member("id", static_cast<int64_t>(a.id));
    w.member("plan", a.plan);
    // An undo appears here under the name of its recorded action, with undo_of telling it apart;
    // state() writes "undo" instead.
    w.member("name", za::action_name(a.action));
    w.member("state", act_state_name(static_cast<int>(a.state)));
    w.member("started", a.started);
    w.member("elapsed", a.elapsed);
    w.member("total", a.total);
    w.member("done", a.done);
    w.member("left_alone", a.alone);
    w.member("freed", a.freed);
    // False once the results are of another generation than those the action ran on.
    w.member("current", a.generation == generation_);
    w.member("undo_of", static_cast<int64_t>(a.undo_of));
    // only the last, once, and what a log can put back
    const bool can_undo = &a == actions_.back().get() && !a.undo_of && !a.undone && !a.log.empty() &&
                          a.done > 0 && a.state != ActState::kRunning;
    w.member("can_undo", can_undo);
    w.member("undone", a.undone);
    w.key("notes");
    write_strings(w, a.notes);
    w.key("dirs_removed").begin_array();
    std::string text;
    for (const auto& d : a.dirs_removed) w.value((shown_path(d, text), text));
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

// Left alone first, with their reasons, then the changes made.
Reply App::outcomes(int64_t action, int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  const ActionRecord* a = record(action);
  // Only a positive id can be unknown. Asking for the latest when nothing has run gives an empty
  // list with action 0.
  if (action > 0 && !a) return error_reply(404, "no such action");
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  const int64_t alone = a ? static_cast<int64_t>(a->alone_rows.size()) : 0;
  const int64_t done = a ? static_cast<int64_t>(a->done_rows.size()) : 0;
  w.member("action", static_cast<int64_t>(a ? a->id : 0));
  w.member("total", alone + done);
  w.member("left_alone", alone);
  w.member("unlisted", a && a->rows_dropped ? a->done : 0);
  w.key("reasons").begin_object();
  std::map<std::string, int64_t> reasons;
  if (a) {
    // Counted over every row left alone, not just those on this page.
    for (const auto& r : a->alone_rows) ++reasons[r.reason];
  }
  for (const auto& r : reasons) w.member(r.first, r.second);
  w.end_object();
  w.key("items").begin_array();
  // Rows name files by index into the results, which holds only while the rows are not marked
  // dropped and a session exists. Otherwise the paths stored in the row are used.
  const bool current = a && !a->rows_dropped && session_;
  const auto* gs = current ? &session_->results().groups : nullptr;
  std::string text;
  for (int64_t i = offset; i < offset + limit && i < alone + done; ++i) {
    // The two lists are paged as one. With 3 left alone and 5 done, offset 2 and limit 3 give the
    // third row left alone, then the first two done.
    const OutcomeRow& r = i < alone ? a->alone_rows[static_cast<size_t>(i)]
                                    : a->done_rows[static_cast<size_t>(i - alone)];
    const std::string& path = gs ? (*gs)[r.group].files[r.member] : r.path;
    const std::string& kept = gs ? (*gs)[r.group].files[r.keep] : r.kept;
    w.begin_object();
    bool escaped = shown_path(path, text);
    w.member("path", text);
    if (escaped) w.member("escaped", true);
    write_path(w, "kept", kept);
    w.member("done", r.done);
    w.member("reason", r.reason);
    write_path(w, "moved_to", r.moved_to);
    w.member("freed", r.freed);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

}  // namespace zandle_web
