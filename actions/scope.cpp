/*
 * Decides which groups a policy covers when a scan has several roots. Places resolves the roots
 * once and gives roots that name one directory the same index; out_of_scope uses those indexes to
 * count the places a group spans, then looks for a member under a reference directory.
 * select_groups applies that verdict to a whole result and recounts its wasted bytes from the
 * groups that stay.
 */
#include "scope.h"

#include <cstdlib>
#include <memory>

#include "base/path.h"

namespace zandle_actions {
namespace {

std::string canonical(const std::string& p) {
  // realpath allocates the string when given a null buffer, so it is freed with free. A root that
  // cannot be resolved stands for itself as spelled.
  std::unique_ptr<char, decltype(&std::free)> r(realpath(p.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : p;
}

}  // namespace

Places::Places(const std::vector<std::string>& roots) : roots_(roots) {
  for (size_t i = 0; i < roots_.size(); ++i) {
    canonical_.push_back(canonical(roots_[i]));
    size_t first = i;
    for (size_t j = 0; j < i; ++j) {
      // The earliest match is itself the first of its place, so one lookup is enough. Roots a, ./a
      // and b give first_of_ 0, 0, 2.
      if (canonical_[j] == canonical_[i]) {
        first = first_of_[j];
        break;
      }
    }
    first_of_.push_back(first);
  }
}

std::optional<size_t> Places::place_of(const std::string& path) const {
  // Below a root as spelled (the scan's own paths are), else as resolved.
  std::optional<size_t> best;
  for (size_t i = 0; i < roots_.size(); ++i) {
    if (zandle_base::is_below(path, roots_[i]) &&
        (!best || canonical_[i].size() > canonical_[*best].size())) {
      best = i;
    }
  }
  // path_under may resolve links with system calls, so it is tried only when no root matches as
  // spelled.
  if (!best) {
    for (size_t i = 0; i < roots_.size(); ++i) {
      if (path_under(path, roots_[i]) &&
          (!best || canonical_[i].size() > canonical_[*best].size())) {
        best = i;
      }
    }
  }
  if (!best) return std::nullopt;
  return first_of_[*best];
}

std::string out_of_scope(const std::vector<std::string>& files, const Places& places,
                         const Policy& policy) {
  if (policy.isolate) {
    std::optional<size_t> first;
    bool two = false;
    for (const auto& f : files) {
      std::optional<size_t> p = places.place_of(f);
      // A member under no root counts for no place, so it can neither make a group span two places
      // nor stop it from doing so.
      if (!p) continue;
      if (first && *first != *p) two = true;
      if (!first) first = p;
    }
    if (!two) return "all members under one root";
  }
  // Reached only by a group that passed the isolate rule or was not subject to it; with both rules
  // set, a group must satisfy both.
  if (!policy.reference.empty()) {
    bool any = false;
    for (const auto& f : files) {
      for (const auto& d : policy.reference) any = any || path_under(f, d);
    }
    if (!any) return "no member under a reference directory";
  }
  return "";
}

void select_groups(Results& r, const std::vector<std::string>& roots, const Policy& policy,
                   bool escaped) {
  // With neither rule set the result stays untouched, including the wasted_bytes it came with.
  if (!policy.isolate && policy.reference.empty()) return;
  const Places places(roots);
  std::vector<Group> kept;
  r.wasted_bytes = 0;
  for (auto& g : r.groups) {
    std::vector<std::string> raw;
    // The decoded copies serve the comparison only; a kept group is moved over with its paths in
    // their original form.
    for (const auto& f : g.files) raw.push_back(escaped ? decode_escaped_path(f) : f);
    if (!out_of_scope(raw, places, policy).empty()) continue;
    // One copy has to remain, so three files of 100 bytes add 200.
    r.wasted_bytes += static_cast<int64_t>(g.files.size() - 1) * g.size;
    kept.push_back(std::move(g));
  }
  r.groups = std::move(kept);
}

}  // namespace zandle_actions
