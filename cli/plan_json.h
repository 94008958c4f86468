// --dry-run --format json|jsonl: the plan for programs.
#pragma once

#include <cstdio>

#include "actions.h"
#include "format.h"
#include "report.h"

namespace zandle_cli {

// Per group {"hash","size","keep":PATH or null,"why_alone" (when left
// alone),"frees","members":[{"path","step","why" (when said),"frees" (of
// an "act")}]}, the steps being the actions library's words ("keep", "act",
// "same", "protect", "skip"). As one line per group (lines), or as one
// document {"action","groups":[...],"acts","frees","wasted"}. Paths are
// written as `shown` has them (the form of the other JSON outputs): the
// session's results, group for group and member for member.
void write_plan_json(std::FILE* out, const Results& shown, const zandle_actions::Plan& plan,
                     zandle_actions::Action action, bool lines);

}  // namespace zandle_cli
