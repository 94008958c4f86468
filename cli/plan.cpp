#include "plan.h"

#include "report.h"

namespace zandle_cli {
namespace {

using zandle_actions::Action;
using zandle_actions::Step;

const char* plural(int64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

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

Action action_of(const Options& o) {
  return o.trash ? Action::kTrash : o.link.value_or(Action::kRemove);
}

zandle_actions::Policy policy_of(const Options& o) {
  zandle_actions::Policy p;
  p.keep = o.keep;
  p.reverse = o.reverse;
  p.prefer = o.prefer;
  p.protect = o.protect;
  p.same_owner = o.same_owner;
  return p;
}

void print_plan(std::FILE* out, const zandle_actions::Session& s, const zandle_actions::Plan& plan,
                Action action) {
  for (const auto& pg : plan.groups) {
    const Group& g = s.results().groups[pg.group];
    if (pg.distinct_files == g.files.size()) {
      print_group_header(out, g);
    } else {
      std::fprintf(out, "%zu paths of %zu %s, %s (%lld bytes) each:\n", g.files.size(),
                   pg.distinct_files, plural(static_cast<int64_t>(pg.distinct_files), "file", "files"),
                   human_size(g.size).c_str(), static_cast<long long>(g.size));
    }
    for (const auto& m : pg.members) {
      const std::string shown = shown_path(g.files[m.index]);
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
        case Step::kProtected: std::fprintf(out, "  %-7s %s\n", "protect", shown.c_str()); break;
        case Step::kSkip:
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
}

bool has_skips(const zandle_actions::Plan& plan) {
  for (const auto& pg : plan.groups) {
    for (const auto& m : pg.members) {
      if (pg.keep && m.step == Step::kSkip) return true;
    }
  }
  return false;
}

void print_plan_line(std::FILE* out, const zandle_actions::Plan& plan, Action action) {
  int64_t groups = 0;
  for (const auto& pg : plan.groups) groups += pg.acts > 0;
  const int64_t n = plan.acts;
  if (action == Action::kTrash) {
    std::fprintf(out, "Plan: move %lld %s from %lld %s to the trash, %s (%lld bytes)\n",
                 static_cast<long long>(n), plural(n, "file", "files"),
                 static_cast<long long>(groups), plural(groups, "group", "groups"),
                 human_size(plan.frees).c_str(), static_cast<long long>(plan.frees));
  } else if (action == Action::kRemove) {
    std::fprintf(out, "Plan: remove %lld %s from %lld %s, freeing %s (%lld bytes)\n",
                 static_cast<long long>(n), plural(n, "file", "files"),
                 static_cast<long long>(groups), plural(groups, "group", "groups"),
                 human_size(plan.frees).c_str(), static_cast<long long>(plan.frees));
  } else {
    std::fprintf(out, "Plan: replace %lld %s %s in %lld %s, freeing %s (%lld bytes)\n",
                 static_cast<long long>(n), plural(n, "file", "files"), by_what(action),
                 static_cast<long long>(groups), plural(groups, "group", "groups"),
                 human_size(plan.frees).c_str(), static_cast<long long>(plan.frees));
  }
}

std::string question(const zandle_actions::Plan& plan, Action action) {
  const std::string files = std::to_string(plan.acts) + (plan.acts == 1 ? " file" : " files");
  if (action == Action::kRemove) return "Remove " + files + "? [y/N] ";
  if (action == Action::kTrash) return "Move " + files + " to the trash? [y/N] ";
  return "Replace " + files + " " + by_what(action) + "? [y/N] ";
}

ActOutcome carry_out(zandle_actions::Session& s, const zandle_actions::Plan& plan, Action action,
                     const zandle_actions::ActOptions& options, const std::atomic<int>& stop,
                     std::FILE* err, const ActWatch& watch) {
  ActOutcome out;
  int64_t steps = 0;
  const auto line = [&] {
    if (watch.before_line) watch.before_line();
  };
  const auto left = [&](const std::string& path, const std::string& why, const std::string& moved) {
    line();
    std::fprintf(err, "zandle: left %s alone: %s", shown_path(path).c_str(), why.c_str());
    if (!moved.empty()) std::fprintf(err, "; it is now %s", shown_path(moved).c_str());
    std::fputc('\n', err);
    ++out.left_alone[why];
    ++out.left_total;
  };
  // What earlier runs that were stopped left is put right first, and the
  // holding directories of this run are removed at its end, each told.
  for (const auto& said : s.begin(zandle_actions::Session::steps_of(plan), action, options)) {
    std::fprintf(err, "zandle: %s\n", said.c_str());
  }
  struct Finish {
    zandle_actions::Session& s;
    std::FILE* err;
    ~Finish() {
      for (const auto& said : s.finish()) std::fprintf(err, "zandle: %s\n", said.c_str());
    }
  } finish{s, err};
  for (const auto& pg : plan.groups) {
    if (!pg.keep) continue;
    const Group& g = s.results().groups[pg.group];
    for (const auto& m : pg.members) {
      if (m.step == Step::kSkip) {
        left(g.files[m.index], m.why, "");
        continue;
      }
      if (m.step != Step::kAct) continue;
      if (stop.load()) {
        out.interrupted = true;
        return out;
      }
      zandle_actions::Outcome o = s.apply(pg.group, *pg.keep, m.index, action, options);
      if (!o.note.empty() && !o.log_failed) {
        line();
        std::fprintf(err, "zandle: warning: %s\n", o.note.c_str());
      }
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
                       shown_path(g.files[m.index]).c_str());
        }
        std::fprintf(err, "zandle: stopped %s %s: %s\n", o.done ? "after" : "before",
                     shown_path(g.files[m.index]).c_str(), o.note.c_str());
        out.stopped = true;
        return out;
      }
      if (!o.done) {
        std::string moved;
        if (!o.moved_to.empty()) {
          const std::string& p = g.files[m.index];
          size_t slash = p.find_last_of('/');
          moved = slash == std::string::npos || o.moved_to[0] == '/' ? o.moved_to
                                                                     : p.substr(0, slash + 1) + o.moved_to;
        }
        left(g.files[m.index], o.reason, moved);
      }
      if (watch.after_step) watch.after_step(++steps, plan.acts, out);
    }
  }
  return out;
}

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
    for (const auto& [why, n] : done.left_alone) {
      std::fprintf(out, "%s%lld %s", first ? "" : ", ", static_cast<long long>(n), why.c_str());
      first = false;
    }
    std::fputc(')', out);
  }
  std::fputs(done.interrupted ? "; interrupted.\n" : done.stopped ? "; stopped.\n" : ".\n", out);
}

}  // namespace zandle_cli
