// Acting on duplicates from the command line: the plan shown before the
// question, the verified actions of the actions library, and the summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "actions.h"
#include "args.h"
#include "paths.h"
#include "report.h"

namespace zandle_cli {

// The action and the choice of the copy that stays, from the command line.
zandle_actions::Action action_of(const Options& o);
zandle_actions::Policy policy_of(const Options& o);

// What a plan comes to, counted as it is shown a group at a time.
struct PlanTally {
  int64_t acts = 0;    // members to remove or replace
  int64_t frees = 0;   // bytes freed once they are
  int64_t groups = 0;  // groups with something to act on
  bool skips = false;  // a member of a group with a kept copy cannot be acted on
  Totals totals;       // the plan's count of duplicates
};

// Plans every group in turn and prints it: a header, then each member with
// what happens to it ("keep", "delete", "link", "symlink", "reflink",
// "same" for a link of the kept file, "protect", "skip" with the reason);
// groups left alone say why. Paths are shown as typed (through typed, over
// the session's raw paths). Only one group's plan is held at a time.
PlanTally print_plan(std::FILE* out, const zandle_actions::Session& s,
                     const zandle_actions::Policy& policy, zandle_actions::Action action,
                     const TypedPaths& typed);

// The same count of a plan made whole.
PlanTally tally_of(const zandle_actions::Plan& plan, const Results& r);

// "Plan: remove 4 files from 2 groups, freeing 500 B (500 bytes)"
void print_plan_line(std::FILE* out, const PlanTally& t, zandle_actions::Action action);
void print_plan_line(std::FILE* out, const zandle_actions::Plan& plan,
                     zandle_actions::Action action);

// "Remove 4 files? [y/N] " or "Replace 4 files by hard links? [y/N] "
std::string question(const PlanTally& t, zandle_actions::Action action);

struct ActOutcome {
  int64_t done = 0;
  int64_t freed = 0;
  std::map<std::string, int64_t> left_alone;  // reason -> count
  int64_t left_total = 0;
  int64_t log_failures = 0;  // changes whose log line could not be written
  bool interrupted = false;
  bool stopped = false;  // at a change that could not be logged
};

// Told how carry_out goes, for a progress line on the same terminal as
// err: before each line it writes there, and after each change tried
// (steps of all the plan's acts) with the outcome so far. Either may be
// empty.
struct ActWatch {
  std::function<void()> before_line;
  std::function<void(int64_t steps, int64_t total, const ActOutcome& so_far)> after_step;
};

// Carries out the plan's steps, one line on err for each member left
// alone ("zandle: left PATH alone: REASON"), its path as typed (through
// typed). Stops between two files once stop is set.
ActOutcome carry_out(zandle_actions::Session& s, const zandle_actions::Plan& plan,
                     zandle_actions::Action action, const zandle_actions::ActOptions& options,
                     const std::atomic<int>& stop, std::FILE* err, const ActWatch& watch = {},
                     const TypedPaths& typed = TypedPaths());

// The same, each group planned again as it comes (as print_plan showed it),
// so that no plan of every group is held; acts: the steps in all.
ActOutcome carry_out(zandle_actions::Session& s, const zandle_actions::Policy& policy,
                     int64_t acts, zandle_actions::Action action,
                     const zandle_actions::ActOptions& options, const std::atomic<int>& stop,
                     std::FILE* err, const ActWatch& watch, const TypedPaths& typed);

// "Removed 4 files, freed 500 B (500 bytes)." with "; left alone 2 (1 is
// a symbolic link, 1 changed since the scan)" before the full stop when
// some were, and "; interrupted" when stopped by the user ("; stopped" at
// a change that could not be logged).
void print_outcome(std::FILE* out, const ActOutcome& done, zandle_actions::Action action);

}  // namespace zandle_cli
