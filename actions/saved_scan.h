// A results document saved to act on later: read, and refused unless it
// can be trusted as the record of what a scan saw.
//
// Part of the host-side actions library (see actions.h): the CLI's --from
// and the web page read a saved scan through here. A document serves only
// when it was written with "file_facts" (each member's identity as the
// library read it, and the scan's roots): the actions then check each file
// against those facts and compare the bytes with the kept copy, so that
// whatever changed since is left alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "results.h"

namespace zandle_actions {

// Reads a saved document. Its paths stay in the document's form (that of
// "non_utf8_names":"mark": the members a group's "escaped" lists are in
// the escaped form, the others as they are); Results::roots holds the
// roots decoded (they are in the escaped form, as "escaped_roots" writes
// them). Empty, with the reason in why,
// when it is not one to act on:
//   "not a results document of zandle" (not JSON, or no "groups" list),
//   "has no facts of its files (saved without --facts, or by an older
//    version); scan again with --json --facts",
//   "has no roots",
//   "the facts of GROUP do not match its files" (a count or a size that
//    was edited),
//   "PATH is outside the document's roots", "PATH contains ..".
std::optional<Results> read_saved(std::string_view text, std::string* why);

}  // namespace zandle_actions
