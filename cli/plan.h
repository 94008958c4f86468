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

namespace zandle_cli {

// The action and the choice of the copy that stays, from the command line.
zandle_actions::Action action_of(const Options& o);
zandle_actions::Policy policy_of(const Options& o);

// Per group: a header, then each member with what happens to it ("keep",
// "delete", "link", "symlink", "reflink", "same" for a link of the kept
// file, "protect", "skip" with the reason); groups left alone say why.
void print_plan(std::FILE* out, const zandle_actions::Session& s, const zandle_actions::Plan& plan,
                zandle_actions::Action action);

// "Plan: remove 4 files from 2 groups, freeing 500 B (500 bytes)"
void print_plan_line(std::FILE* out, const zandle_actions::Plan& plan,
                     zandle_actions::Action action);

// Whether some member of a group with a kept copy cannot be acted on.
bool has_skips(const zandle_actions::Plan& plan);

// "Remove 4 files? [y/N] " or "Replace 4 files by hard links? [y/N] "
std::string question(const zandle_actions::Plan& plan, zandle_actions::Action action);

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
// (steps of plan.acts) with the outcome so far. Either may be empty.
struct ActWatch {
  std::function<void()> before_line;
  std::function<void(int64_t steps, int64_t total, const ActOutcome& so_far)> after_step;
};

// Carries out the plan's steps, one line on err for each member left
// alone ("zandle: left PATH alone: REASON"). Stops between two files once
// stop is set.
ActOutcome carry_out(zandle_actions::Session& s, const zandle_actions::Plan& plan,
                     zandle_actions::Action action, const zandle_actions::ActOptions& options,
                     const std::atomic<int>& stop, std::FILE* err, const ActWatch& watch = {});

// "Removed 4 files, freed 500 B (500 bytes)." with "; left alone 2 (1 is
// a symbolic link, 1 changed since the scan)" before the full stop when
// some were, and "; interrupted" when stopped by the user ("; stopped" at
// a change that could not be logged).
void print_outcome(std::FILE* out, const ActOutcome& done, zandle_actions::Action action);

}  // namespace zandle_cli
