// Files with no copy elsewhere: what under one directory the scan found no
// copy of under the others (is a backup or an import complete?).
//
// Part of the host-side actions library (see actions.h). The copies are
// the scan's groups, confirmed byte for byte like any: nothing is compared
// here. The directory is listed (names and types only) to find its files
// that are in no group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results.h"

namespace zandle_actions {

struct UniqueFile {
  std::string path;
  int64_t size = 0;
};

struct UniqueReport {
  // Regular files under dir whose group has no member under an `against`
  // directory (or that are in no group), by path. A file made after the
  // scan is among them: no copy of it was seen.
  std::vector<UniqueFile> unique;
  // Paths under dir the scan passed over, with its reason: whether they
  // have a copy is not known.
  std::vector<Skip> not_compared;
};

// `results` with raw paths, from a scan of dir and the against
// directories; a file under both dir and an against directory (nested)
// belongs to the more specific of the two. follow_links as the scan did
// (-L): links to directories are entered, each directory once.
UniqueReport unique_in(const Results& results, const std::string& dir,
                       const std::vector<std::string>& against, bool follow_links);

}  // namespace zandle_actions
