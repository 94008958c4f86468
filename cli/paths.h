// Paths between the command line, the library and the output: the roots as
// typed and as passed to the library, and a path's raw bytes.
#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace zandle_cli {

struct Root {
  std::string typed;   // as the user wrote it
  std::string passed;  // as the library is asked to walk it
};

// The roots as the library should walk them: trailing slashes dropped (so
// that "t1/" gives "t1/a", not "t1//a"), and a symbolic link to a directory
// entered (through "link/.", since the library does not follow a root that
// is a link). Everything else is passed as typed.
std::vector<Root> prepare_roots(const std::vector<std::string>& typed);

// Writes every path of r that lies under a root the way that root was
// typed ("t1link/a/x", not "t1link/./a/x"). Returns whether any changed.
bool paths_as_typed(Results& r, const std::vector<Root>& roots);

// The raw bytes of a path that the library wrote in its escaped form.
std::string raw_path(const std::string& escaped);

// The library's escaped form of a path's bytes: a backslash doubled, a byte
// that is not part of well-formed UTF-8 as "\xHH".
std::string escaped_path(const std::string& raw);

bool valid_utf8(const std::string& s);

}  // namespace zandle_cli
