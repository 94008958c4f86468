/*
 * Turns a sort name into an order, works out the bytes a group wastes and reorders the groups of a
 * Results in place. sort_groups makes one integer key per group, sorts a list of indices and then
 * moves the groups into that order. Sorting by path compares first members instead of keys.
 */
#include "arrange.h"

#include <algorithm>
#include <numeric>

#include "actions.h"

namespace zandle_cli {
namespace {

const std::string& first_path(const Group& g) {
  static const std::string kNone;
  return g.files.empty() ? kNone : g.files.front();
}

}  // namespace

bool sort_from_name(const std::string& name, SortBy& by) {
  if (name == "waste") {
    by = SortBy::kWaste;
  } else if (name == "size") {
    by = SortBy::kSize;
  } else if (name == "count") {
    by = SortBy::kCount;
  } else if (name == "path") {
    by = SortBy::kPath;
  } else {
    return false;
  }
  return true;
}

int64_t group_waste(const Group& g) {
  size_t files = g.files.size();
  // An entry equal to its own index stands for a distinct file: same_file {0, 0, 2} with size 100
  // counts two files and wastes 100. Without an entry per member, each path counts as a file.
  if (g.same_file.size() == g.files.size()) {
    files = 0;
    for (size_t i = 0; i < g.same_file.size(); ++i) files += g.same_file[i] == i;
  }
  return files > 1 ? static_cast<int64_t>(files - 1) * g.size : 0;
}

void sort_groups(Results& r, SortBy by) {
  if (by == SortBy::kScan) return;
  // Must come before the keys, since group_waste reads same_file.
  if (by == SortBy::kWaste && r.wasted_once < 0) zandle_actions::mark_hard_links(r, false);
  // Keys first: a group's waste is not to be counted again per comparison.
  std::vector<int64_t> key(r.groups.size());
  for (size_t i = 0; i < r.groups.size(); ++i) {
    const Group& g = r.groups[i];
    switch (by) {
      case SortBy::kWaste: key[i] = group_waste(g); break;
      case SortBy::kSize: key[i] = g.size; break;
      case SortBy::kCount: key[i] = static_cast<int64_t>(g.files.size()); break;
      case SortBy::kPath:
      case SortBy::kScan: key[i] = 0; break;
    }
  }
  std::vector<size_t> order(r.groups.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (by == SortBy::kPath) return first_path(r.groups[a]) < first_path(r.groups[b]);
    return key[a] > key[b];
  });
  std::vector<Group> sorted;
  sorted.reserve(order.size());
  // Each index occurs once in order, so no group is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(r.groups[i]));
  r.groups = std::move(sorted);
}

}  // namespace zandle_cli
