// Paths as strings: the ".." test, the "below" test and the split into a
// directory and a name. Nothing here looks at the file system.
#pragma once

#include <string>
#include <string_view>

namespace zandle_base {

// True when a component of the path is exactly "..": what such a path
// names depends on links the caller may not have looked at.
inline bool has_dotdot(std::string_view path) noexcept {
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const bool starts = i == 0 || path[i - 1] == '/';
    if (starts && path[i] == '.' && path[i + 1] == '.' &&
        (i + 2 == path.size() || path[i + 2] == '/')) {
      return true;
    }
  }
  return false;
}

// True when `path` is `dir` or lies below it, compared as written (no link
// resolved, no "." dropped). Trailing slashes of dir do not count; "/"
// holds every absolute path.
inline bool is_below(std::string_view path, std::string_view dir) noexcept {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// Whether a scanned root, canonical, lets a change reach the canonical
// path: the path is below it, except that a root of "/" admits only "/"
// itself, so that a scan of the whole system opens no file to a change.
inline bool root_admits(std::string_view root, std::string_view path) noexcept {
  return root == "/" ? path == "/" : is_below(path, root);
}

// A path as the directory that holds its last component and that
// component's name: "a/b" is "a" and "b", "/b" is "/" and "b", "b" is "."
// and "b". A trailing slash is part of no name: "a/" is "a" and "".
struct split_path {
  std::string dir, name;
  explicit split_path(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) {
      dir = ".";
      name = std::string(path);
    } else {
      dir = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
      name = std::string(path.substr(slash + 1));
    }
  }
};

}  // namespace zandle_base
