/*
 * Turns a duplicate-file plan into printed text, totals and finally changes on disk. Groups are
 * either planned one by one from a Session, printed and dropped, or read from a ready Plan; both
 * ways feed the same PlanTally through add_group. The tally then supplies the summary line and the
 * question. carry_out has a matching overload for each way, and both run the groups through
 * carry_out_group inside a Run, which brackets the work with the session's begin and finish.
 * Planning on demand relies on the session's results, the policy and the action being the same
 * when printing and when acting.
 */
#include "plan.h"

#include "report.h"

namespace zandle_cli {
namespace {

using zandle_actions::Action;
using zandle_actions::Step;

const char* plural(int64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// There is no default label, so a compiler that checks enum switches can point out a new Action
// here. Callers pad the word to seven columns, the length of "symlink", "reflink" and "protect"; a
// longer word would push its path out of line.
const char* verb(Action a) {
  switch (a) {
    case Action::kRemove: return "delete";
    case Action::kHardLink: return "link";
    case Action::kSymlink: return "symlink";
    case Action::kReflink: return "reflink";
    case Action::kTrash: return "trash";
  }
  return "";
}

// "by hard links", for the plan's and the question's wording.
const char* by_what(Action a) {
  // Removing and trashing have no such phrase: print_plan_line and question word those two before
  // they get to this call.
  switch (a) {
    case Action::kHardLink: return "by hard links";
    case Action::kSymlink: return "by symbolic links";
    case Action::kReflink: return "by reflinks";
    case Action::kRemove:
    case Action::kTrash: break;
  }
  return "";
}

}  // namespace

// The trash wins over a link option when both are set, and with neither the action is removal.
Action action_of(const Options& o) {
  return o.trash ? Action::kTrash : o.link.value_or(Action::kRemove);
}

// The action is not part of the policy, so callers have to hand action_of's result along
// separately, and the same pair to printing and to carrying out.
zandle_actions::Policy policy_of(const Options& o) {
  zandle_actions::Policy p;
  p.keep = o.keep;
  p.reverse = o.reverse;
  p.isolate = o.isolate;
  p.reference = o.reference;
  p.prefer = o.prefer;
  p.protect = o.protect;
  p.same_owner = o.same_owner;
  return p;
}

namespace {

void print_group(std::FILE* out, const Group& g, const zandle_actions::PlannedGroup& pg,
                 Action action, const TypedPaths& typed) {
  // When some paths share a file, the header gives both counts, as in "5 paths of 3 files", since
  // the number of paths alone would overstate the copies.
  if (pg.distinct_files == g.files.size()) {
    print_group_header(out, g);
  } else {
    std::fprintf(out, "%zu paths of %zu %s, %s (%lld bytes) each:\n", g.files.size(),
                 pg.distinct_files, plural(static_cast<int64_t>(pg.distinct_files), "file", "files"),
                 human_size(g.size).c_str(), static_cast<long long>(g.size));
  }
  for (const auto& m : pg.members) {
    const std::string shown = shown_path(typed(g.files[m.index]));
    switch (m.step) {
      case Step::kKeep: std::fprintf(out, "  %-7s %s\n", "keep", shown.c_str()); break;
      case Step::kAct:
        // A link gives the path the kept file's owner and mode: shown.
        std::fprintf(out, "  %-7s %s%s%s%s\n", verb(action), shown.c_str(),
                     m.differs.empty() ? "" : " (", m.differs.c_str(), m.differs.empty() ? "" : ")");
        break;
      case Step::kSameFile:
        std::fprintf(out, "  %-7s %s (%s)\n", "same", shown.c_str(),
                     m.why.empty() ? "a hard link of the kept file" : m.why.c_str());
        break;
      case Step::kProtected:
        if (m.why.empty()) {
          std::fprintf(out, "  %-7s %s\n", "protect", shown.c_str());
        } else {
          std::fprintf(out, "  %-7s %s (%s)\n", "protect", shown.c_str(), m.why.c_str());
        }
        break;
      case Step::kSkip:
        // Without a kept file nothing in the group is acted on, so its members get a plain "-" and
        // the reason is printed once below them.
        if (pg.keep) {
          std::fprintf(out, "  %-7s %s: %s\n", "skip", shown.c_str(), m.why.c_str());
        } else {
          std::fprintf(out, "  %-7s %s\n", "-", shown.c_str());
        }
        break;
    }
  }
  if (!pg.keep) std::fprintf(out, "  (left alone: %s)\n", pg.why_alone.c_str());
  std::fputc('\n', out);
}

// Adds one group to the running totals. For four members that pg.files() counts as three files of
// 100 bytes, links is set, duplicate_files grows by 2 and wasted_bytes by 200, because one copy
// has to stay. The acts and frees come from the plan itself and can be lower than these, as
// protected or skipped members still count as duplicates.
void add_group(PlanTally& t, const zandle_actions::PlannedGroup& pg, int64_t size) {
  t.acts += pg.acts;
  t.frees += pg.frees;
  // Adds one only for a group with something to do, so the plan line does not count groups left
  // alone.
  t.groups += pg.acts > 0;
  // In a group without a kept file a skipped member does not count here; the whole group is left
  // alone.
  for (const auto& m : pg.members) t.skips = t.skips || (pg.keep && m.step == Step::kSkip);
  const auto files = static_cast<int64_t>(pg.files());
  t.totals.links = t.totals.links || files != static_cast<int64_t>(pg.members.size());
  // Paths that all lead to one file waste nothing, so such a group stays out of the duplicate
  // totals, though its links flag is already set.
  if (files < 2) return;
  t.totals.duplicate_files += files - 1;
  ++t.totals.groups;
  t.totals.wasted_bytes += (files - 1) * size;
}

}  // namespace

PlanTally tally_of(const zandle_actions::Plan& plan, const Results& r) {
  PlanTally t;
  // pg.group is the index into r.groups, so r must be the results that the plan was made from.
  for (const auto& pg : plan.groups) add_group(t, pg, r.groups[pg.group].size);
  return t;
}

PlanTally print_plan(std::FILE* out, const zandle_actions::Session& s,
                     const zandle_actions::Policy& policy, Action action, const TypedPaths& typed) {
  PlanTally t;
  for (size_t g = 0; g < s.results().groups.size(); ++g) {
    // The planned group lives for one pass of the loop, so memory does not grow with a whole plan;
    // the tally is what remains for the summary and the question.
    const zandle_actions::PlannedGroup pg = s.plan_group(policy, action, g);
    print_group(out, s.results().groups[g], pg, action, typed);
    add_group(t, pg, s.results().groups[g].size);
  }
  return t;
}

void print_plan_line(std::FILE* out, const PlanTally& t, Action action) {
  const int64_t n = t.acts, groups = t.groups;
  // Trashing is worded without "freeing", and the size is given as the amount moved.
  if (action == Action::kTrash) {
    std::fprintf(out, "Plan: move %lld %s from %lld %s to the trash, %s (%lld bytes)\n",
                 static_cast<long long>(n), plural(n, "file", "files"),
                 static_cast<long long>(groups), plural(groups, "group", "groups"),
                 human_size(t.frees).c_str(), static_cast<long long>(t.frees));
  } else if (action == Action::kRemove) {
    std::fprintf(out, "Plan: remove %lld %s from %lld %s, freeing %s (%lld bytes)\n",
                 static_cast<long long>(n), plural(n, "file", "files"),
                 static_cast<long long>(groups), plural(groups, "group", "groups"),
                 human_size(t.frees).c_str(), static_cast<long long>(t.frees));
  } else {
    std::fprintf(out, "Plan: replace %lld %s %s in %lld %s, freeing %s (%lld bytes)\n",
                 static_cast<long long>(n), plural(n, "file", "files"), by_what(action),
                 static_cast<long long>(groups), plural(groups, "group", "groups"),
                 human_size(t.frees).c_str(), static_cast<long long>(t.frees));
  }
}

// Fills in just the three fields that the summary line reads; the tally's other fields keep their
// defaults.
void print_plan_line(std::FILE* out, const zandle_actions::Plan& plan, Action action) {
  PlanTally t;
  for (const auto& pg : plan.groups) {
    t.acts += pg.acts;
    t.groups += pg.acts > 0;
  }
  t.frees = plan.frees;
  print_plan_line(out, t, action);
}

std::string question(const PlanTally& t, Action action) {
  const std::string files = std::to_string(t.acts) + (t.acts == 1 ? " file" : " files");
  if (action == Action::kRemove) return "Remove " + files + "? [y/N] ";
  if (action == Action::kTrash) return "Move " + files + " to the trash? [y/N] ";
  return "Replace " + files + " " + by_what(action) + "? [y/N] ";
}

namespace {

// One group's steps, as planned; the outcome so far in out. False once the
// run must stop (interrupted, or a change that could not be logged).
bool carry_out_group(zandle_actions::Session& s, const zandle_actions::PlannedGroup& pg,
                     Action action, const zandle_actions::ActOptions& options,
                     const std::atomic<int>& stop, std::FILE* err, const ActWatch& watch,
                     const TypedPaths& typed, int64_t total, int64_t& steps, ActOutcome& out) {
  if (!pg.keep) return true;
  const auto line = [&] {
    if (watch.before_line) watch.before_line();
  };
  // Reports one path that stays as it is and counts it under its reason, for print_outcome. It
  // serves both members the plan skipped and steps that failed when tried. The path is rewritten
  // to the typed spelling for display only.
  const auto left = [&](const std::string& path, const std::string& why, const std::string& moved) {
    line();
    std::fprintf(err, "zandle: left %s alone: %s", shown_path(typed(path)).c_str(), why.c_str());
    if (!moved.empty()) std::fprintf(err, "; it is now %s", shown_path(typed(moved)).c_str());
    std::fputc('\n', err);
    ++out.left_alone[why];
    ++out.left_total;
  };
  const Group& g = s.results().groups[pg.group];
  for (const auto& m : pg.members) {
    if (m.step == Step::kSkip) {
      left(g.files[m.index], m.why, "");
      continue;
    }
    if (m.step != Step::kAct) continue;
    // The flag is read before each change, so a step already under way finishes and is counted
    // before the run ends.
    if (stop.load()) {
      out.interrupted = true;
      return false;
    }
    const std::string shown = shown_path(typed(g.files[m.index]));
    zandle_actions::Outcome o = s.apply(pg.group, *pg.keep, m.index, action, options);
    // When logging failed, the note is the reason for stopping and is printed below instead, so it
    // does not appear twice.
    if (!o.note.empty() && !o.log_failed) {
      line();
      std::fprintf(err, "zandle: warning: %s\n", o.note.c_str());
    }
    // Counted before the log check, because a change that was made but not logged still belongs in
    // the totals.
    if (o.done) {
      ++out.done;
      out.freed += o.freed;
    }
    if (o.log_failed) {
      // No change goes unrecorded: the run stops at the first that could
      // not be logged.
      ++out.log_failures;
      line();
      if (o.done) {
        std::fprintf(err, "zandle: warning: %s was changed but cannot be added to the log\n",
                     shown.c_str());
      }
      std::fprintf(err, "zandle: stopped %s %s: %s\n", o.done ? "after" : "before",
                   shown.c_str(), o.note.c_str());
      out.stopped = true;
      return false;
    }
    if (!o.done) {
      std::string moved;
      // A bare name in moved_to is taken as lying beside the file: for "a/b/x" and "y" the message
      // says "a/b/y". An absolute path, or a file path without a slash, leaves moved_to as it is.
      if (!o.moved_to.empty()) {
        const std::string& p = g.files[m.index];
        size_t slash = p.find_last_of('/');
        moved = slash == std::string::npos || o.moved_to[0] == '/'
                    ? o.moved_to
                    : p.substr(0, slash + 1) + o.moved_to;
      }
      left(g.files[m.index], o.reason, moved);
    }
    // Failed steps advance the count too, while planned skips do not, so steps can reach total,
    // which counts the planned acts.
    if (watch.after_step) watch.after_step(++steps, total, out);
  }
  return true;
}

// A run of the session's engine: what earlier runs that were stopped left
// is put right first, and the holding directories of this run are removed
// at its end, each told.
class Run {
 public:
  Run(zandle_actions::Session& s, const std::vector<zandle_actions::Session::PlannedStep>& next,
      Action action, const zandle_actions::ActOptions& options, std::FILE* err)
      : s_(s), err_(err) {
    for (const auto& said : s.begin(next, action, options)) {
      std::fprintf(err, "zandle: %s\n", said.c_str());
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    // As a destructor this also runs when the loop breaks off early, so finish follows an
    // interrupted or stopped run as well. Copying is deleted because a second object would call
    // finish again.
    for (const auto& said : s_.finish()) std::fprintf(err_, "zandle: %s\n", said.c_str());
  }

 private:
  zandle_actions::Session& s_;
  std::FILE* err_;
};

}  // namespace

ActOutcome carry_out(zandle_actions::Session& s, const zandle_actions::Plan& plan, Action action,
                     const zandle_actions::ActOptions& options, const std::atomic<int>& stop,
                     std::FILE* err, const ActWatch& watch, const TypedPaths& typed) {
  ActOutcome out;
  int64_t steps = 0;
  // Must come before the first apply and stay alive until the last one, hence a named local
  // outside the loop.
  Run run(s, zandle_actions::Session::steps_of(plan), action, options, err);
  for (const auto& pg : plan.groups) {
    if (!carry_out_group(s, pg, action, options, stop, err, watch, typed, plan.acts, steps, out)) {
      break;
    }
  }
  return out;
}

ActOutcome carry_out(zandle_actions::Session& s, const zandle_actions::Policy& policy,
                     int64_t acts, Action action, const zandle_actions::ActOptions& options,
                     const std::atomic<int>& stop, std::FILE* err, const ActWatch& watch,
                     const TypedPaths& typed) {
  // The steps in the order they come, for the engine to check ahead; each
  // group is then planned again as it was shown: nothing in it changed.
  std::vector<zandle_actions::Session::PlannedStep> next;
  // acts should be the total from the printed plan; it sizes this list and is the total that
  // after_step receives.
  next.reserve(static_cast<size_t>(acts));
  for (size_t group = 0; group < s.results().groups.size(); ++group) {
    const zandle_actions::PlannedGroup pg = s.plan_group(policy, action, group);
    for (const auto& m : pg.members) {
      // The same test as in carry_out_group, so the list announced to the engine matches the steps
      // that are then applied.
      if (pg.keep && m.step == Step::kAct) next.push_back({group, *pg.keep, m.index});
    }
  }
  ActOutcome out;
  int64_t steps = 0;
  Run run(s, next, action, options, err);
  for (size_t group = 0; group < s.results().groups.size(); ++group) {
    const zandle_actions::PlannedGroup pg = s.plan_group(policy, action, group);
    if (!carry_out_group(s, pg, action, options, stop, err, watch, typed, acts, steps, out)) break;
  }
  return out;
}

// Builds one line from pieces, so the newline comes only with the ending. The three link actions
// share the word "Linked".
void print_outcome(std::FILE* out, const ActOutcome& done, Action action) {
  if (action == Action::kTrash) {
    std::fprintf(out, "Moved %lld %s to the trash, %s (%lld bytes)", static_cast<long long>(done.done),
                 plural(done.done, "file", "files"), human_size(done.freed).c_str(),
                 static_cast<long long>(done.freed));
  } else {
    std::fprintf(out, "%s %lld %s, freed %s (%lld bytes)",
                 action == Action::kRemove ? "Removed" : "Linked", static_cast<long long>(done.done),
                 plural(done.done, "file", "files"), human_size(done.freed).c_str(),
                 static_cast<long long>(done.freed));
  }
  if (done.left_total) {
    std::fprintf(out, "; left alone %lld (", static_cast<long long>(done.left_total));
    bool first = true;
    // Reasons are listed with their counts, as in "; left alone 3 (2 reason one, 1 reason two)";
    // the counts add up to left_total.
    for (const auto& [why, n] : done.left_alone) {
      std::fprintf(out, "%s%lld %s", first ? "" : ", ", static_cast<long long>(n), why.c_str());
      first = false;
    }
    std::fputc(')', out);
  }
  std::fputs(done.interrupted ? "; interrupted.\n" : done.stopped ? "; stopped.\n" : ".\n", out);
}

}  // namespace zandle_cli
