// --dirs: the report of directories whose whole contents equal another's.
#pragma once

#include <cstdio>
#include <vector>

#include "format.h"
#include "paths.h"
#include "report.h"

namespace zandle_cli {

// r with its paths as typed (the library's escaped form), roots as typed.
// Writes the sets of equal directories in the format of o: text (a header
// per set, its directories, the count), fdupes (one directory per line, a
// blank line after each set), csv, json or jsonl.
void write_dirs(std::FILE* out, const Results& r, const std::vector<Root>& roots,
                const OutputOptions& o);

}  // namespace zandle_cli
