// What the walk and the threads that list ahead of it must agree on: the
// identity of a directory, and the request's rules about which entries are
// passed over before their status is read. dup_posix's own; the walk itself
// (dup_posix.cpp) is the only one that decides.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dup_internal.h"

namespace zandle {
namespace walk {

// A directory (or file) by device and inode.
struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno& o) const { return dev == o.dev && ino == o.ino; }
};
struct DevInoHash {
  size_t operator()(const DevIno& k) const noexcept {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(k.dev));
  }
};

inline bool dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// fnmatch(3) over the path below a root, where "**/" stands for any number
// of whole directories (none included) and every other wildcard stays within
// one component.
bool match_below_root(const char* pat, const char* rel);

// A glob of "include" or "exclude_glob" against an entry: one without "/"
// against its name, one with "/" against its path below the root.
bool any_glob_matches(const std::vector<std::string>& globs, const char* name, const char* rel);

// An "exclude" text occurs in the path.
bool path_excluded(const dup_scan_slot& slot, const std::string& path);

// Whether an entry named `name`, at `path` (rel: below the root), is passed
// over by its name alone: not UTF-8 where that is skipped, excluded, hidden,
// or a path longer than the system takes. The walk records why; a thread
// listing ahead only needs to know.
bool passed_over_by_name(const dup_scan_slot& slot, const char* name, size_t name_len,
                         const std::string& path, const char* rel);

}  // namespace walk
}  // namespace zandle
