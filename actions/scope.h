// Reference mode: which groups a scan of several roots is about, and the
// roots as places that copies are in.
//
// Part of the host-side actions library (see actions.h): the plan applies
// these rules (Policy::isolate, Policy::reference), and a host's report
// drops the same groups with select_groups, so that what is shown and what
// is acted on agree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "actions.h"

namespace zandle_actions {

// The roots of a scan as places. A path is in the most specific root that
// holds it (with roots a and a/new, a/new/x is in a/new); roots that name
// one directory (a, ./a, a link to it) are one place.
class Places {
 public:
  explicit Places(const std::vector<std::string>& roots);
  // The place of a path: the index of the first root of that place; empty
  // when no root holds it.
  std::optional<size_t> place_of(const std::string& path) const;

 private:
  std::vector<std::string> roots_;
  std::vector<std::string> canonical_;  // realpath of each root, or the root itself
  std::vector<size_t> first_of_;        // root -> the first root of its place
};

// Why the policy's reference rules leave a group alone, "" when they do
// not: "all members under one root" (isolate: fewer than two places hold
// its members), "no member under a reference directory".
std::string out_of_scope(const std::vector<std::string>& files, const Places& places,
                         const Policy& policy);

// Drops the groups out_of_scope leaves alone, and counts wasted_bytes as
// (members - 1) * size over the rest, as the library counts it. Paths in
// the library's escaped form when `escaped`.
void select_groups(Results& r, const std::vector<std::string>& roots, const Policy& policy,
                   bool escaped);

}  // namespace zandle_actions
