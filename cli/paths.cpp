#include "paths.h"

#include <sys/stat.h>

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

struct Rewrite {
  std::string passed_root, typed_root;      // the root's own path
  std::string passed_prefix, typed_prefix;  // paths below it
};

bool rewrite(std::string& path, const std::vector<Rewrite>& rules) {
  const Rewrite* best = nullptr;
  for (const Rewrite& w : rules) {
    if (path == w.passed_root) {
      path = w.typed_root;
      return true;
    }
    if (path.compare(0, w.passed_prefix.size(), w.passed_prefix) == 0 &&
        (!best || w.passed_prefix.size() > best->passed_prefix.size())) {
      best = &w;
    }
  }
  if (!best || best->passed_prefix == best->typed_prefix) return false;
  path = best->typed_prefix + path.substr(best->passed_prefix.size());
  return true;
}

}  // namespace

std::vector<Root> prepare_roots(const std::vector<std::string>& typed) {
  std::vector<Root> roots;
  for (const std::string& t : typed) {
    std::string p = without_trailing_slashes(t);
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(p.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      p += "/.";
    }
    roots.push_back({t, p});
  }
  return roots;
}

bool paths_as_typed(Results& r, const std::vector<Root>& roots) {
  std::vector<Rewrite> rules;
  for (const Root& root : roots) {
    if (root.typed == root.passed) continue;
    std::string stripped = without_trailing_slashes(root.typed);
    rules.push_back({escaped_path(root.passed), escaped_path(root.typed),
                     escaped_path(child_prefix(root.passed)),
                     escaped_path(child_prefix(stripped))});
  }
  if (rules.empty()) return false;
  bool changed = false;
  for (auto& g : r.groups) {
    for (auto& f : g.files) changed = rewrite(f, rules) || changed;
  }
  for (auto& s : r.skipped) changed = rewrite(s.path, rules) || changed;
  return changed;
}

std::string raw_path(const std::string& escaped) {
  return zandle_actions::decode_escaped_path(escaped);
}

std::string escaped_path(const std::string& raw) {
  return zandle_actions::encode_escaped_path(raw);
}

bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = zandle_actions::utf8_char_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace zandle_cli
