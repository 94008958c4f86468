/*
 * Maps root paths between the spelling the user typed and the one the library walks. prepare_roots
 * builds the pairs, and a TypedPaths made from those pairs turns walked paths back, one at a time
 * or across a whole Results. Its rules are filled in the constructor and only read afterwards. The
 * small functions at the end convert a path's bytes to and from the escaped form.
 */
#include "paths.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.h"
#include "results.h"

namespace zandle_cli {
namespace {

// "a/b//" -> "a/b"; "//" -> "/".
std::string without_trailing_slashes(const std::string& p) {
  size_t end = p.find_last_not_of('/');
  if (end == std::string::npos) return p.empty() ? p : "/";
  return p.substr(0, end + 1);
}

// The prefix that paths below a root start with: "root/", or "/" for "/".
std::string child_prefix(const std::string& root) { return root == "/" ? root : root + "/"; }

}  // namespace

std::vector<Root> prepare_roots(std::vector<std::string> typed,
                                const std::vector<LinkHint>& hints) {
  std::vector<Root> roots;
  roots.reserve(typed.size());
  for (size_t i = 0; i < typed.size(); ++i) {
    std::string& t = typed[i];
    std::string p = without_trailing_slashes(t);
    const LinkHint hint = i < hints.size() ? hints[i] : LinkHint::kUnknown;
    struct stat st;
    const bool link = hint == LinkHint::kLink ||
                      (hint == LinkHint::kUnknown && lstat(p.c_str(), &st) == 0 &&
                       S_ISLNK(st.st_mode));
    // stat follows the link, so a dangling link or one to a plain file keeps its own path; for a
    // directory, "link/" becomes "link" and then "link/.".
    if (link && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) p += "/.";
    roots.push_back({std::move(t), std::move(p)});
  }
  return roots;
}

TypedPaths::TypedPaths(const std::vector<Root>& roots, bool escaped) {
  const auto form = [escaped](const std::string& raw) {
    return escaped ? escaped_path(raw) : raw;
  };
  bool any = false;
  for (const Root& root : roots) any = any || root.typed != root.passed;
  // With no rules, rewrite returns at once. If one root differs, all of them get rules, so that a
  // nested root passed as typed ends the search before an outer root's rule is reached.
  if (!any) return;
  for (const Root& root : roots) {
    const std::string stripped = without_trailing_slashes(root.typed);
    Rule rule{form(child_prefix(root.passed)), form(child_prefix(stripped)),
              form(root.typed)};
    // For a root given twice, emplace keeps the first spelling.
    exact_.emplace(form(root.passed), rule.typed_root);
    rules_.push_back(std::move(rule));
  }
  std::sort(rules_.begin(), rules_.end(),
            [](const Rule& a, const Rule& b) { return a.passed_prefix < b.passed_prefix; });
}

bool TypedPaths::rewrite(std::string& path) const {
  if (rules_.empty()) return false;
  auto exact = exact_.find(path);
  if (exact != exact_.end()) {
    const bool changed = path != exact->second;
    path = exact->second;
    return changed;
  }
  // The longest prefix ending in "/" that is a root's: the directories of
  // the path, deepest first.
  for (size_t end = path.rfind('/'); end != std::string::npos;
       end = end == 0 ? std::string::npos : path.rfind('/', end - 1)) {
    const std::string_view prefix(path.data(), end + 1);
    auto it = std::lower_bound(rules_.begin(), rules_.end(), prefix,
                               [](const Rule& r, std::string_view p) { return r.passed_prefix < p; });
    if (it == rules_.end() || it->passed_prefix != prefix) continue;
    if (it->passed_prefix == it->typed_prefix) return false;
    path = it->typed_prefix + path.substr(end + 1);
    return true;
  }
  return false;
}

bool paths_as_typed(Results& r, const std::vector<Root>& roots) {
  const TypedPaths typed(roots, false);
  if (typed.none()) return false;
  bool changed = false;
  for (auto& g : r.groups) {
    // rewrite stands left of || so that it still runs once changed is true.
    for (auto& f : g.files) changed = typed.rewrite(f) || changed;
  }
  for (auto& s : r.skipped) changed = typed.rewrite(s.path) || changed;
  return changed;
}

void paths_as_typed_skipped(Results& r, const std::vector<Root>& roots) {
  const TypedPaths typed(roots, false);
  for (auto& s : r.skipped) typed.rewrite(s.path);
}

std::string raw_path(const std::string& escaped) {
  return zandle_actions::decode_escaped_path(escaped);
}

std::string marked_path(const std::string& raw) {
  return valid_utf8(raw) ? raw : escaped_path(raw);
}

std::string escaped_path(const std::string& raw) {
  return zandle_actions::encode_escaped_path(raw);
}

bool valid_utf8(const std::string& s) { return zandle_base::utf8_valid(s); }

}  // namespace zandle_cli
