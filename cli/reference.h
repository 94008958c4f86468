// Reference mode on the command line: --isolate, --reference DIR and
// --unique-in DIR --against DIR...
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "paths.h"
#include "report.h"

namespace zandle_cli {

// The directories of --reference, --unique-in and --against exist and are
// directories; false, with the message printed, when one is not.
bool check_reference_dirs(const Options& o);

// A --reference directory under none of the roots is scanned too, after
// them.
void add_reference_roots(const Options& o, std::vector<std::string>& roots);

// --unique-in: the files under that directory with no copy under the
// --against ones, in the format of o.output; r as the report has it (paths
// as typed), roots as typed. Returns the exit status.
int write_unique(std::FILE* out, const Options& o, const Results& r,
                 const std::vector<Root>& roots);

}  // namespace zandle_cli
