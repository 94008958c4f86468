// The removal plan of --delete: which member of each group stays, and the
// removal of the others through the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "args.h"
#include "report.h"

namespace zandle_cli {

struct PlannedGroup {
  const Group* group;
  size_t keep;  // index of the member that stays
};

struct Plan {
  std::vector<PlannedGroup> groups;
  int64_t files = 0;  // members to remove
  int64_t bytes = 0;  // their sizes added up
};

// Only a member that is a regular file now (not a symbolic link) is chosen
// to stay: the first such one, or the newest or oldest by modification
// time, or the one with the shortest path. Ties go to the earlier member.
Plan make_plan(const Results& r, Keep keep);

void print_plan(std::FILE* out, const Plan& plan);

struct RemovalOutcome {
  int64_t removed = 0;
  int64_t bytes = 0;
  int64_t problems = 0;  // refused, failed, or left alone for safety
  bool interrupted = false;
};

// Removes the planned members with zandle_delete_file, reporting each
// refusal or failure on err with the library's message. Stops between two
// files once stop is set.
RemovalOutcome carry_out(const Plan& plan, const std::atomic<int>& stop,
                         std::FILE* err);

}  // namespace zandle_cli
