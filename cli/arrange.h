// The order of the report's groups: --sort and --top.
#pragma once

#include "report.h"

namespace zandle_cli {

enum class SortBy {
  kScan,   // as the library gives them: smallest files first
  kWaste,  // most bytes wasted first (hard links of one file counted once)
  kSize,   // largest files first
  kCount,  // most members first
  kPath,   // by the first member's path
};

// "waste", "size", "count", "path"; false for anything else.
bool sort_from_name(const std::string& name, SortBy& by);

// Orders r's groups; ties keep the library's order. kWaste looks at each
// member (see mark_hard_links) when r does not know its hard links yet.
void sort_groups(Results& r, SortBy by);

// The bytes a group wastes: (files - 1) * size, a file being one inode
// when r knows its hard links.
int64_t group_waste(const Group& g);

}  // namespace zandle_cli
