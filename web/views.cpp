// The read-only views of the web page: the state, the groups with the
// current choice, the chart, the skipped paths, the plan and the outcomes.
// Each takes the locks it needs and changes nothing.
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

constexpr int64_t kMaxPage = 1000;
constexpr size_t kChartBars = 16;

const char* scan_state_name(int s) {
  static const char* const names[] = {"idle", "running", "done", "failed", "cancelled"};
  return names[s];
}

}  // namespace

void App::write_choice(JsonWriter& w) const {
  w.key("choice").begin_object();
  w.member("keep", keep_name_);
  w.key("prefer");
  write_strings(w, policy_.prefer);
  w.key("protect");
  write_strings(w, policy_.protect);
  w.member("overrides", static_cast<int64_t>(policy_.keep_override.size()));
  w.member("generation", choice_gen_);
  w.end_object();
}

Reply App::state() {
  std::lock_guard<std::mutex> lock(mu_);
  JsonWriter w;
  w.begin_object();
  w.key("roots");
  write_strings(w, default_roots_);
  w.key("scan").begin_object();
  w.member("state", scan_state_name(static_cast<int>(scan_state_)));
  int p = progress_.load();
  w.member("progress", p);
  const char* stage = reading_.load()                ? "reading"
                      : p < ZANDLE_PROGRESS_GROUPING ? "collecting"
                      : p < ZANDLE_PROGRESS_RESULTS  ? "grouping"
                                                     : "writing";
  w.member("stage", stage);
  double elapsed = scan_state_ == ScanState::kRunning
                       ? std::chrono::duration<double>(Clock::now() - scan_start_).count()
                       : scan_elapsed_;
  w.member("elapsed", elapsed);
  w.member("error", scan_error_);
  w.end_object();
  w.key("results");
  if (session_) {
    const za::Results& r = session_->results();
    int64_t files = 0;
    for (const auto& g : r.groups) files += static_cast<int64_t>(g.files.size());
    w.begin_object();
    w.member("generation", generation_);
    w.member("groups", static_cast<int64_t>(r.groups.size()));
    w.member("files", files);
    w.member("wasted", view_.wasted);
    w.member("frees", view_.frees);
    w.member("acts", view_.acts);
    w.member("scanned", r.scanned_files);
    w.member("skipped", static_cast<int64_t>(r.skipped.size()));
    w.key("roots");
    write_strings(w, session_->roots());
    w.member("changed", changed_);
    w.end_object();
  } else {
    w.null();
  }
  write_choice(w);
  w.key("action").begin_object();
  static const char* const act_names[] = {"idle", "running", "done", "stopped"};
  w.member("state", act_names[static_cast<int>(act_state_)]);
  w.member("name", za::action_name(plan_action_));
  w.member("total", act_total_);
  w.member("steps", static_cast<int64_t>(outcomes_.size()));
  w.member("done", act_done_);
  w.member("left_alone", act_alone_);
  w.member("freed", act_freed_);
  w.end_object();
  w.end_object();
  return ok_json(w.take());
}

Reply App::groups(int64_t offset, int64_t limit, const std::string& under) {
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  const auto& gs = session_->results().groups;
  if (filter_under_ != under) {
    filtered_.clear();
    for (size_t g : order_) {
      bool in = under.empty();
      for (size_t m = 0; !in && m < gs[g].files.size(); ++m) in = is_under(gs[g].files[m], under);
      if (in) filtered_.push_back(g);
    }
    filter_under_ = under;
  }
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  w.member("generation", generation_);
  w.member("choice", choice_gen_);
  w.member("total", static_cast<int64_t>(filtered_.size()));
  w.member("offset", offset);
  w.key("groups").begin_array();
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(filtered_.size()); ++i) {
    size_t g = filtered_[static_cast<size_t>(i)];
    const za::Group& grp = gs[g];
    const za::PlannedGroup& pg = view_.groups[g];
    w.begin_object();
    w.member("index", static_cast<int64_t>(g));
    w.member("hash", grp.hash);
    w.member("size", grp.size);
    w.member("wasted",
             pg.distinct_files > 0 ? static_cast<int64_t>(pg.distinct_files - 1) * grp.size : 0);
    w.member("frees", pg.frees);
    w.key("keep");
    if (pg.keep) w.value(static_cast<int64_t>(*pg.keep));
    else w.null();
    w.member("why_alone", pg.why_alone);
    w.member("override", policy_.keep_override.count(g) > 0);
    const char* hint = "";
    w.key("members").begin_array();
    for (size_t m = 0; m < grp.files.size(); ++m) {
      const std::string& path = grp.files[m];
      const auto& id = session_->identity(g, m);
      if (!*hint && id) hint = preview_hint(path, grp.size);
      w.begin_object();
      w.member("path", path);
      w.member("dir", dir_of(path));
      w.member("name", name_of(path));
      w.key("mtime");
      if (id) w.value(static_cast<double>(id->mtime_ns) / 1e9);
      else w.null();
      const za::PlannedMember* pm = m < pg.members.size() ? &pg.members[m] : nullptr;
      w.member("step", pm ? za::step_name(pm->step) : "skip");
      w.member("why", pm ? pm->why : std::string());
      w.member("inode_of", static_cast<int64_t>(pm ? pm->inode_of : -1));
      w.end_object();
    }
    w.end_array();
    w.member("preview", hint);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

Reply App::chart(const std::string& under_in) {
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  const auto& roots = session_->roots();
  std::string under = under_in;
  if (under.empty() && roots.size() == 1) under = roots[0];
  // bytes freed by the current choice, by the next path component below
  // `under` (by root at the top when there are several)
  std::map<std::string, std::pair<int64_t, bool>> bars;  // path -> bytes, is a directory
  int64_t total = 0;
  const auto& gs = session_->results().groups;
  for (size_t g = 0; g < gs.size(); ++g) {
    const auto& pg = view_.groups[g];
    for (const auto& pm : pg.members) {
      if (pm.step != za::Step::kAct || pm.frees <= 0) continue;
      const std::string& path = gs[g].files[pm.index];
      std::string bar;
      bool dir = true;
      if (under.empty()) {
        auto r = session_->root_of(path);
        bar = r ? roots[*r] : dir_of(path);
      } else if (is_under(path, under) && path != under) {
        size_t start = under == "/" ? 1 : under.size() + 1;
        size_t slash = path.find('/', start);
        dir = slash != std::string::npos;
        bar = dir ? path.substr(0, slash) : path;
      } else {
        continue;
      }
      auto& b = bars[bar];
      b.first += pm.frees;
      b.second = dir;
      total += pm.frees;
    }
  }
  std::vector<std::pair<std::string, std::pair<int64_t, bool>>> sorted(bars.begin(), bars.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second.first != b.second.first) return a.second.first > b.second.first;
    return a.first < b.first;
  });
  JsonWriter w;
  w.begin_object();
  w.member("under", under);
  w.key("up");
  bool top = under.empty() || (roots.size() == 1 && under == roots[0]);
  if (top) {
    w.null();
  } else {
    bool is_root = std::find(roots.begin(), roots.end(), under) != roots.end();
    w.value(is_root ? std::string() : dir_of(under));
  }
  w.member("total", total);
  w.key("bars").begin_array();
  int64_t rest = 0, rest_n = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i >= kChartBars) {
      rest += sorted[i].second.first;
      ++rest_n;
      continue;
    }
    w.begin_object();
    w.member("path", sorted[i].first);
    w.member("name", under.empty() ? sorted[i].first : name_of(sorted[i].first));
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
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  const auto& sk = session_->results().skipped;
  std::map<std::string, int64_t> reasons;
  for (const auto& s : sk) ++reasons[s.reason];
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  w.member("total", static_cast<int64_t>(sk.size()));
  w.key("reasons").begin_object();
  for (const auto& r : reasons) w.member(r.first, r.second);
  w.end_object();
  w.key("items").begin_array();
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(sk.size()); ++i) {
    const auto& s = sk[static_cast<size_t>(i)];
    w.begin_object().member("path", s.path).member("reason", s.reason).end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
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
  w.member("total", static_cast<int64_t>(plan_rows_.size()));
  w.key("groups").begin_array();
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(plan_rows_.size()); ++i) {
    size_t g = plan_rows_[static_cast<size_t>(i)];
    const auto& pg = plan_->groups[g];
    w.begin_object();
    w.member("index", static_cast<int64_t>(g));
    w.member("size", gs[g].size);
    w.member("frees", pg.frees);
    w.member("why_alone", pg.why_alone);
    w.key("members").begin_array();
    for (const auto& pm : pg.members) {
      w.begin_object();
      w.member("path", gs[g].files[pm.index]);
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

Reply App::outcomes(int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  limit = std::min(limit, kMaxPage);
  JsonWriter w;
  w.begin_object();
  w.member("total", static_cast<int64_t>(outcomes_.size()));
  w.key("reasons").begin_object();
  std::map<std::string, int64_t> reasons;
  for (const auto& r : outcomes_) {
    if (!r.outcome.done) ++reasons[r.outcome.reason];
  }
  for (const auto& r : reasons) w.member(r.first, r.second);
  w.end_object();
  w.key("items").begin_array();
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(outcomes_.size()); ++i) {
    const auto& r = outcomes_[static_cast<size_t>(i)];
    w.begin_object();
    w.member("path", r.path);
    w.member("kept", r.kept);
    w.member("done", r.outcome.done);
    w.member("reason", r.outcome.reason);
    w.member("moved_to", r.outcome.moved_to);
    w.member("freed", r.outcome.freed);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return ok_json(w.take());
}

}  // namespace zandle_web
