// Duplicate directories: the directories whose whole contents, names and
// bytes, recursively, equal another's, derived from a scan's groups.
//
// Part of the host-side actions library (see actions.h), so that the CLI
// and the web page report the same sets. Nothing is read again: a file's
// bytes are known by the group it was confirmed in. Each directory that
// holds a member is listed (names and types only) to learn what else it
// holds; an entry the scan did not compare - a file in no group, a path it
// skipped, a device or a pipe - makes its directory, and every directory
// above it, unlike any other. Files of no bytes are equal to each other,
// symbolic links are equal when they hold the same target text.
// Report only: nothing here changes a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results.h"

namespace zandle_actions {

// Directories of equal contents.
struct DirGroup {
  int64_t size = 0;   // bytes of the files below one of them
  int64_t files = 0;  // regular files below one of them
  std::vector<std::string> dirs;  // in byte order of their paths
};

// `results` and `roots` with every path as raw bytes (decoded from the
// library's escaped form); roots as the scan was given them. Only
// directories at or below a root are looked at. A set whose members'
// parents all are one set, and who all have the same name, says nothing
// that the parents' set does not, and is left out. Paths of one directory
// (a followed link, a bind mount) count once. Largest first, then the
// most members, then by the first path.
std::vector<DirGroup> duplicate_dirs(const Results& results,
                                     const std::vector<std::string>& roots);

}  // namespace zandle_actions
