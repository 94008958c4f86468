// A session's steps carried out: one at a time (apply), or as a run
// (begin .. finish) whose next steps are checked ahead, with the log of
// changes and the sweep of what earlier runs left.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "actions.h"
#include "engine.h"
#include "log.h"
#include "sweep.h"

namespace zandle_actions {

struct Session::Running {
  explicit Running(const std::vector<std::string>& roots) : engine(roots) {}
  Engine engine;
  ChangeLog log;
  std::string log_error;  // set once a change could not be logged: nothing more changes
  std::unique_ptr<Ahead> ahead;
  bool in_run = false;
  bool swept = false;  // once per session: a host may run group by group
};

void Session::RunningDelete::operator()(Running* r) const noexcept { delete r; }

Session::~Session() {
  if (run_ && run_->in_run) finish();
}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

bool Session::set_log(const std::string& path) {
  if (!run_) run_ = std::unique_ptr<Running, RunningDelete>(new Running(roots_));
  if (path.empty()) {
    run_->log = ChangeLog();
    return true;
  }
  ChangeLog log;
  if (!log.open(path)) return false;
  run_->log = std::move(log);
  return true;
}

std::vector<Session::PlannedStep> Session::steps_of(const Plan& plan) {
  std::vector<PlannedStep> steps;
  for (const auto& pg : plan.groups) {
    if (!pg.keep) continue;
    for (const auto& m : pg.members) {
      if (m.step == Step::kAct) steps.push_back({pg.group, *pg.keep, m.index});
    }
  }
  return steps;
}

std::vector<std::string> Session::begin(const std::vector<PlannedStep>& next, Action action,
                                        const ActOptions& options) {
  if (!run_) run_ = std::unique_ptr<Running, RunningDelete>(new Running(roots_));
  if (run_->in_run) finish();
  std::vector<std::string> lines;
  if (!run_->swept) lines = sweep_leftovers(roots_);
  run_->swept = true;
  run_->in_run = true;
  run_->engine.keep_dirs(true);
  std::vector<Ahead::Pair> pairs;
  for (const auto& s : next) {
    if (s.group >= ids_.size() || s.keep >= ids_[s.group].size() || s.member >= ids_[s.group].size())
      continue;
    const auto& k = ids_[s.group][s.keep];
    const auto& d = ids_[s.group][s.member];
    if (!k || !d) continue;
    const auto& files = results_.groups[s.group].files;
    pairs.push_back({s.group, s.keep, s.member, files[s.keep], files[s.member], *k, *d});
  }
  // Small files: the checks are a few system calls, and two threads keep
  // ahead of the changes; large ones: their bytes are the work.
  int64_t bytes = 0;
  for (const auto& p : pairs) bytes += p.dup_id.size;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const bool large = !pairs.empty() && bytes / static_cast<int64_t>(pairs.size()) > (1 << 20);
  const unsigned threads = std::min(hw, large ? 8u : 2u);
  if (pairs.size() > 1 && options.recompare) {
    run_->ahead = std::make_unique<Ahead>(run_->engine, std::move(pairs), action, options, threads);
  }
  return lines;
}

void Session::set_swept() {
  if (!run_) run_ = std::unique_ptr<Running, RunningDelete>(new Running(roots_));
  run_->swept = true;
}

std::vector<std::string> Session::finish() {
  if (!run_) return {};
  run_->ahead.reset();
  run_->in_run = false;
  run_->engine.keep_dirs(false);
  return run_->engine.release();
}

Outcome Session::apply(size_t group, size_t keep, size_t member, Action action,
                       const ActOptions& options) {
  const Group& g = results_.groups.at(group);
  auto& ids = ids_.at(group);
  Outcome o;
  if (keep >= ids.size() || member >= ids.size()) {
    o.reason = "no such member";
    return o;
  }
  if (!ids[member]) {
    o.reason = unusable(group, member);
    return o;
  }
  if (!ids[keep]) {
    o.reason = "kept copy gone since the scan";
    return o;
  }
  if (!run_) run_ = std::unique_ptr<Running, RunningDelete>(new Running(roots_));
  Running& r = *run_;
  if (!r.log_error.empty()) {
    o.reason = "the log cannot be written";
    o.log_failed = true;
    o.note = r.log_error;
    return o;
  }
  if (r.log.is_open()) {
    std::string error;
    if (!r.log.make_room(&error)) {
      r.log_error = error;
      o.reason = "the log cannot be written";
      o.log_failed = true;
      o.note = error;
      return o;
    }
  }
  // The pair checked ahead, if it still is as it was checked; else now.
  std::unique_ptr<Checked> c = r.ahead ? r.ahead->take(group, keep, member, action, options) : nullptr;
  if (!c || !Engine::still_fresh(*c, *ids[keep], *ids[member])) {
    c = std::make_unique<Checked>(
        r.engine.check(g.files[keep], *ids[keep], g.files[member], *ids[member], action, options));
  }
  Identity keep_after = *ids[keep], dup_after = *ids[member];
  const Identity dup_before = *ids[member];
  o = r.engine.change(*c, action, options, &keep_after, &dup_after);
  if (r.ahead) {
    r.ahead->dispose(std::move(c));
  } else {
    c.reset();
  }
  if (!o.done) return o;
  // Our own change touched these two files: every member that is a link
  // of one of them now has their new state (ctime, links).
  for (auto& id : ids) {
    if (!id) continue;
    if (id->same_inode(keep_after)) {
      *id = keep_after;
    } else if (id->same_inode(dup_before)) {
      *id = dup_after;
    }
  }
  if (action != Action::kReflink) {
    // The path now names the kept file, a link to it, or nothing.
    if (action == Action::kHardLink) {
      ids[member] = keep_after;
    } else {
      forget(group, member, action == Action::kSymlink);
    }
  }
  if (r.log.is_open()) {
    ChangeLog::Change line;
    line.action = action;
    line.path = g.files[member];
    line.kept = g.files[keep];
    line.size = dup_before.size;
    line.inode = dup_before.ino;
    line.hash = g.hash;
    line.before = dup_before;
    line.trash = o.trashed_to;
    line.info = o.trash_info;
    std::string error;
    if (!r.log.change_line(line, roots_, &error)) {
      o.log_failed = true;
      o.note = error;
      r.log_error = error;
    }
  }
  return o;
}

}  // namespace zandle_actions
