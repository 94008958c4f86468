// The web page's state machine: the scan thread, the action thread, and the
// requests that change what they work on (a new scan, the choice of what
// stays, the plan, the action). The read-only views are in views.cpp.
#include "app.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "preview.h"
#include "zandle.h"

namespace zandle_web {

namespace za = zandle_actions;
using Clock = std::chrono::steady_clock;

namespace {

// A root as the scan gets it: absolute, without a trailing slash, and
// resolved when written with "." or ".." components, so that every path of
// the results lies inside a root the removal guard accepts.
std::optional<std::string> normalize_root(const std::string& given, std::string& error) {
  if (given.empty()) {
    error = "an empty root";
    return std::nullopt;
  }
  std::string p = given;
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      error = "cannot read the working directory: " + std::string(std::strerror(errno));
      return std::nullopt;
    }
    p = std::string(cwd) + (std::strcmp(cwd, "/") == 0 ? "" : "/") + p;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  bool dotted = false;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i + 1);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i + 1, j - i - 1);
    if (comp == "." || comp == ".." || comp.empty()) dotted = true;
    i = j;
  }
  if (dotted && p != "/") {
    char real[PATH_MAX];
    if (!realpath(p.c_str(), real)) {
      error = "cannot resolve " + given + ": " + std::strerror(errno);
      return std::nullopt;
    }
    p = real;
  }
  return p;
}

}  // namespace

App::App(std::vector<std::string> roots) : default_roots_(std::move(roots)) {}

App::~App() { shutdown(); }

void App::shutdown() {
  cancel_.store(true);
  stop_.store(true);
  std::thread scan, act;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scan = std::move(scan_thread_);
    act = std::move(act_thread_);
  }
  if (scan.joinable()) scan.join();
  if (act.joinable()) act.join();
}

Reply App::start_scan(yyjson_val* body) {
  std::string error;
  std::vector<std::string> roots;
  std::vector<std::string> exclude, include;
  std::optional<int64_t> min_size, max_size, threads;
  bool follow = false, one_fs = false;
  if (!get_strings(body, "roots", roots, error) ||
      !get_int(body, "min_size", 0, INT64_MAX, min_size, error) ||
      !get_int(body, "max_size", 0, INT64_MAX, max_size, error) ||
      !get_strings(body, "exclude", exclude, error) ||
      !get_strings(body, "include", include, error) ||
      !get_bool(body, "follow_symlinks", follow, error) ||
      !get_bool(body, "one_file_system", one_fs, error) ||
      !get_int(body, "threads", 0, 64, threads, error)) {
    return error_reply(400, error);
  }
  if (roots.empty()) return error_reply(400, "name at least one directory to scan");
  std::vector<std::string> normal;
  for (const auto& r : roots) {
    auto n = normalize_root(r, error);
    if (!n) return error_reply(400, error);
    normal.push_back(*n);
  }
  for (const auto& e : exclude) {
    if (e.empty()) return error_reply(400, "an exclude pattern is empty");
  }
  if (min_size && max_size && *max_size < *min_size) {
    return error_reply(400, "\"max_size\" is below \"min_size\"");
  }

  JsonWriter dirs;
  write_strings(dirs, normal);
  JsonWriter opts;
  opts.begin_object();
  if (min_size) opts.member("min_size", *min_size);
  if (max_size) opts.member("max_size", *max_size);
  opts.member("follow_symlinks", follow);
  if (one_fs) opts.member("one_file_system", true);
  if (!exclude.empty()) {
    opts.key("exclude");
    write_strings(opts, exclude);
  }
  if (!include.empty()) {
    opts.key("include");
    write_strings(opts, include);
  }
  opts.member("threads", threads ? *threads : 0);
  opts.end_object();

  std::unique_lock<std::mutex> lock(mu_);
  if (scan_state_ == ScanState::kRunning) return error_reply(409, "a scan is running");
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  if (scan_thread_.joinable()) scan_thread_.join();  // ended: it is only waiting to be joined
  int id = zandle_scan_start(dirs.text().c_str(), opts.text().c_str());
  if (id < 0) return error_reply(400, std::string("cannot start the scan: ") + zandle_last_error());
  scan_state_ = ScanState::kRunning;
  scan_start_ = Clock::now();
  scan_error_.clear();
  progress_.store(0);
  reading_.store(false);
  cancel_.store(false);
  scan_thread_ = std::thread(&App::scan_worker, this, id, normal);
  return ok_json("{}");
}

Reply App::cancel_scan() {
  cancel_.store(true);
  return ok_json("{}");
}

void App::scan_worker(int id, std::vector<std::string> roots) {
  bool cancel_sent = false;
  int p = 0;
  std::string failure;
  while (true) {
    if (cancel_.load() && !cancel_sent) {
      zandle_cancel(id);
      cancel_sent = true;
    }
    p = zandle_scan_progress(id);
    if (p < 0) {
      failure = zandle_last_error();
      break;
    }
    progress_.store(p);
    if (p == ZANDLE_PROGRESS_DONE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  std::unique_ptr<za::Session> session;
  if (p == ZANDLE_PROGRESS_DONE && !cancel_.load()) {
    reading_.store(true);
    char* text = zandle_scan_results(id);
    if (!text) {
      failure = zandle_last_error();
    } else {
      auto results = za::parse_results(text);
      zandle_free_string(text);
      if (!results) {
        failure = "the results document cannot be read";
      } else {
        session = std::make_unique<za::Session>(std::move(*results), roots);
      }
    }
  }
  zandle_scan_close(id);

  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  scan_elapsed_ = std::chrono::duration<double>(Clock::now() - scan_start_).count();
  reading_.store(false);
  if (session) {
    session_ = std::move(session);
    member_of_.clear();
    const auto& gs = session_->results().groups;
    for (size_t g = 0; g < gs.size(); ++g) {
      for (size_t m = 0; m < gs[g].files.size(); ++m) member_of_.emplace(gs[g].files[m], std::make_pair(g, m));
    }
    ++generation_;
    policy_.keep_override.clear();
    ++choice_gen_;
    changed_ = false;
    plan_.reset();
    outcomes_.clear();
    act_state_ = ActState::kIdle;
    act_total_ = act_done_ = act_alone_ = act_freed_ = 0;
    filter_under_ = "\x01";  // matches no filter: make it anew
    refresh_view();
    scan_state_ = ScanState::kDone;
  } else if (cancel_.load() || failure == "cancelled") {
    scan_state_ = ScanState::kCancelled;
    scan_error_ = "cancelled";
  } else {
    scan_state_ = ScanState::kFailed;
    scan_error_ = failure.empty() ? "the scan failed" : failure;
  }
}

void App::refresh_view() {
  view_ = session_->plan(policy_, za::Action::kRemove);
  const auto& gs = session_->results().groups;
  order_.resize(gs.size());
  std::vector<int64_t> wasted(gs.size());
  for (size_t i = 0; i < gs.size(); ++i) {
    order_[i] = i;
    const auto& pg = view_.groups[i];
    wasted[i] = pg.distinct_files > 0 ? static_cast<int64_t>(pg.distinct_files - 1) * gs[i].size : 0;
  }
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
    if (wasted[a] != wasted[b]) return wasted[a] > wasted[b];
    return gs[a].size > gs[b].size;
  });
  filter_under_ = "\x01";
}

Reply App::preview(const std::string& path) {
  za::Identity want;
  int64_t size = 0;
  {
    std::lock_guard<std::mutex> slock(sess_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = session_ ? member_of_.find(path) : member_of_.end();
    if (it == member_of_.end()) return error_reply(404, "not a member of the results");
    const auto& id = session_->identity(it->second.first, it->second.second);
    if (!id) return error_reply(404, "not a regular file at the scan");
    want = *id;
    size = session_->results().groups[it->second.first].size;
  }
  return read_preview(path, want, size);
}

Reply App::set_keep(yyjson_val* body) {
  std::string error;
  std::optional<int64_t> group, member;
  if (!get_int(body, "group", 0, INT64_MAX, group, error) ||
      !get_int(body, "member", 0, INT64_MAX, member, error)) {
    return error_reply(400, error);
  }
  if (!group || !member) return error_reply(400, "\"group\" and \"member\" are needed");
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  const auto& gs = session_->results().groups;
  size_t g = static_cast<size_t>(*group), m = static_cast<size_t>(*member);
  if (g >= gs.size() || m >= gs[g].files.size()) return error_reply(404, "no such member");
  policy_.keep_override[g] = m;
  ++choice_gen_;
  refresh_view();
  JsonWriter w;
  w.begin_object();
  write_choice(w);
  w.end_object();
  return ok_json(w.take());
}

Reply App::set_policy(yyjson_val* body) {
  std::string error, keep = keep_name_;
  za::Policy p;
  if (!get_string(body, "keep", keep, error) || !get_strings(body, "prefer", p.prefer, error) ||
      !get_strings(body, "protect", p.protect, error)) {
    return error_reply(400, error);
  }
  auto k = za::keep_from_name(keep);
  if (!k) return error_reply(400, "\"keep\" must be first, newest, oldest or shortest");
  p.keep = *k;
  std::string error2;
  for (auto* list : {&p.prefer, &p.protect}) {
    for (auto& d : *list) {
      auto n = normalize_root(d, error2);
      if (!n) return error_reply(400, error2);
      d = *n;
    }
  }
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  policy_ = std::move(p);  // a choice over all groups replaces the ones made by hand
  keep_name_ = za::keep_name(policy_.keep);
  ++choice_gen_;
  if (session_) refresh_view();
  JsonWriter w;
  w.begin_object();
  write_choice(w);
  w.end_object();
  return ok_json(w.take());
}

Reply App::make_plan(yyjson_val* body) {
  std::string error, action = "remove";
  za::ActOptions options;
  if (!get_string(body, "action", action, error) ||
      !get_bool(body, "relative", options.relative, error)) {
    return error_reply(400, error);
  }
  auto a = za::action_from_name(action);
  if (!a) return error_reply(400, "\"action\" must be remove, hard, symbolic or reflink");
  std::lock_guard<std::mutex> slock(sess_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return error_reply(404, "no results yet");
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  plan_ = session_->plan(policy_, *a);
  plan_action_ = *a;
  plan_options_ = options;
  plan_choice_gen_ = choice_gen_;
  ++plan_id_;
  plan_rows_.clear();
  int64_t alone = 0, groups_acted = 0;
  for (size_t g : order_) {
    const auto& pg = plan_->groups[g];
    if (pg.acts > 0) ++groups_acted;
    if (!pg.keep) ++alone;
    if (pg.acts > 0 || !pg.keep) plan_rows_.push_back(g);
  }
  JsonWriter w;
  w.begin_object();
  w.member("plan", plan_id_);
  w.member("action", za::action_name(*a));
  w.member("relative", options.relative);
  w.member("acts", plan_->acts);
  w.member("frees", plan_->frees);
  w.member("groups", groups_acted);
  w.member("alone", alone);
  w.end_object();
  return ok_json(w.take());
}

Reply App::act(yyjson_val* body) {
  std::string error;
  std::optional<int64_t> id;
  if (!get_int(body, "plan", 1, INT64_MAX, id, error)) return error_reply(400, error);
  if (!id) return error_reply(400, "\"plan\" is needed: the plan that was shown");
  std::lock_guard<std::mutex> lock(mu_);
  if (!plan_ || static_cast<uint64_t>(*id) != plan_id_) {
    return error_reply(409, "this is not the plan that was shown last");
  }
  if (plan_choice_gen_ != choice_gen_) {
    return error_reply(409, "the choice of what stays changed since this plan was made");
  }
  if (act_state_ == ActState::kRunning) return error_reply(409, "an action is running");
  if (scan_state_ == ScanState::kRunning) return error_reply(409, "a scan is running");
  if (act_thread_.joinable()) act_thread_.join();
  act_state_ = ActState::kRunning;
  act_total_ = plan_->acts;
  outcomes_.clear();
  act_done_ = act_alone_ = act_freed_ = 0;
  stop_.store(false);
  changed_ = true;
  act_thread_ = std::thread(&App::action_worker, this);
  return ok_json("{}");
}

void App::action_worker() {
  // The plan is not changed while the action runs (a new plan, scan or
  // choice is refused meanwhile), so it is read without mu_.
  const za::Plan& plan = *plan_;
  const za::Action action = plan_action_;
  const za::ActOptions options = plan_options_;
  bool stopped = false;
  for (size_t g : plan_rows_) {
    const auto& pg = plan.groups[g];
    if (!pg.keep) continue;
    for (const auto& pm : pg.members) {
      if (pm.step != za::Step::kAct) continue;
      if (stop_.load()) {
        stopped = true;
        break;
      }
      std::unique_lock<std::mutex> slock(sess_mu_);
      za::Outcome o = session_->apply(g, *pg.keep, pm.index, action, options);
      const auto& files = session_->results().groups[g].files;
      OutcomeRow row{g, files[pm.index], files[*pg.keep], o};
      std::lock_guard<std::mutex> lock(mu_);
      if (o.done) {
        ++act_done_;
        act_freed_ += o.freed;
      } else {
        ++act_alone_;
      }
      outcomes_.push_back(std::move(row));
    }
    if (stopped) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  act_state_ = stopped ? ActState::kStopped : ActState::kDone;
}

Reply App::stop_action() {
  stop_.store(true);
  return ok_json("{}");
}

}  // namespace zandle_web
