#include "plan.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "zandle.h"

namespace zandle_cli {
namespace {

std::optional<struct timespec> mtime_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mtim;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The member that stays must be a regular file itself: not a link followed
// by the walk, not one that has gone since the scan.
size_t choose(const Group& g, Keep keep) {
  std::optional<size_t> best;
  std::optional<struct timespec> best_time;
  for (size_t i = 0; i < g.files.size(); ++i) {
    auto t = mtime_of(g.files[i]);
    if (!t) continue;
    bool better = !best;
    if (best) {
      switch (keep) {
        case Keep::kFirst: break;
        case Keep::kNewest: better = later(*t, *best_time); break;
        case Keep::kOldest: better = later(*best_time, *t); break;
        case Keep::kShortest: better = g.files[i].size() < g.files[*best].size(); break;
      }
    }
    if (better) {
      best = i;
      best_time = t;
    }
  }
  return best.value_or(0);  // none qualifies: the removal leaves the group alone
}

std::string canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(realpath(path.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

}  // namespace

Plan make_plan(const Results& r, Keep keep) {
  Plan plan;
  for (const auto& g : r.groups) {
    if (g.files.size() < 2) continue;
    plan.groups.push_back({&g, choose(g, keep)});
    auto n = static_cast<int64_t>(g.files.size()) - 1;
    plan.files += n;
    plan.bytes += n * g.size;
  }
  return plan;
}

void print_plan(std::FILE* out, const Plan& plan) {
  for (const auto& pg : plan.groups) {
    print_group_header(out, *pg.group);
    for (size_t i = 0; i < pg.group->files.size(); ++i) {
      std::fprintf(out, "  %-7s %s\n", i == pg.keep ? "keep" : "delete",
                   shown_path(pg.group->files[i]).c_str());
    }
    std::fputc('\n', out);
  }
}

RemovalOutcome carry_out(const Plan& plan, const std::atomic<int>& stop,
                         std::FILE* err) {
  RemovalOutcome out;
  for (const auto& pg : plan.groups) {
    const Group& g = *pg.group;
    const std::string& kept = g.files[pg.keep];
    // The copy that stays must still be there, or every copy would go.
    if (!mtime_of(kept)) {
      std::fprintf(err, "zandle: %s is gone or no longer a regular file; its group is left "
                        "alone\n", shown_path(kept).c_str());
      out.problems += static_cast<int64_t>(g.files.size()) - 1;
      continue;
    }
    const std::string kept_real = canonical(kept);
    for (size_t i = 0; i < g.files.size(); ++i) {
      if (i == pg.keep) continue;
      if (stop.load()) {
        out.interrupted = true;
        return out;
      }
      const std::string& path = g.files[i];
      // Two spellings of one directory entry: removing it would lose the kept copy.
      if (!kept_real.empty() && canonical(path) == kept_real) {
        std::fprintf(err, "zandle: not removed: %s: same file as the one kept\n",
                     shown_path(path).c_str());
        ++out.problems;
        continue;
      }
      if (zandle_delete_file(path.c_str()) == 1) {
        ++out.removed;
        out.bytes += g.size;
      } else {
        std::fprintf(err, "zandle: not removed: %s: %s\n", shown_path(path).c_str(),
                     zandle_last_error());
        ++out.problems;
      }
    }
  }
  return out;
}

}  // namespace zandle_cli
