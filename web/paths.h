// Paths as the results write them: where one lies, and what its name is.
// Shared by the views and the preview.
#pragma once

#include <string>

#include "results.h"

namespace zandle_web {

// Well-formed UTF-8 (paths hold no NUL).
inline bool is_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = zandle_actions::utf8_char_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A path as the page shows it: itself when it is UTF-8, else the escaped
// form ("\xHH", "\\"); true in the second case.
inline bool shown_path(const std::string& raw, std::string& out) {
  if (is_utf8(raw)) {
    out = raw;
    return false;
  }
  out = zandle_actions::encode_escaped_path(raw);
  return true;
}

// `path` is `dir` or lies below it, both as the results write them.
inline bool is_under(const std::string& path, const std::string& dir) {
  if (dir.empty()) return true;
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

inline std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

inline std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace zandle_web
