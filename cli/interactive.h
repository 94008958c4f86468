// --interactive: a person picks, group by group, the copy that stays.
#pragma once

#include <atomic>
#include <cstdio>

#include "actions.h"
#include "plan.h"

namespace zandle_cli {

// For each group the policy's plan would act on: lists its members on out
// with what the plan would do, asks on the terminal tty which one stays
// (a number; Enter for the planned one; s skips the group; q quits), then
// plans the group again around that choice and carries it out before the
// next question. Nothing of a group changes before its answer. Stops at q,
// at the end of input and once stop is set (interrupted).
ActOutcome act_per_group(zandle_actions::Session& s, const zandle_actions::Policy& policy,
                         zandle_actions::Action action, const zandle_actions::ActOptions& options,
                         int tty, const std::atomic<int>& stop, std::FILE* out, std::FILE* err);

}  // namespace zandle_cli
