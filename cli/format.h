// The ways the tool writes a scan's results on standard output.
#pragma once

#include <cstdio>
#include <string>

#include "report.h"
#include "results.h"

namespace zandle_cli {

// kSh is not a report: the plan as a script (script.h).
enum class Format { kText, kJson, kFdupes, kCsv, kJsonl, kSh };

// The output options of the command line.
struct OutputOptions {
  Format format = Format::kText;
  bool print0 = false;   // fdupes: NUL after each path, another after each group
  bool summary = false;  // only the totals
  bool skipped = false;  // only the skipped paths with their reasons
  bool verbose = false;  // text: the skipped paths between the groups and the totals
  GroupView view;        // --top for every format but json; --omit-first for text and fdupes
};

// Paths in r are as the library writes them under "non_utf8_names":
// "escape". --format json writes the results document in the library's own
// shape and bytes (with the paths as r has them: as typed). The text report
// shows every path escaped for a terminal, fdupes writes the raw bytes,
// JSON, JSON lines and CSV the escaped form.
void write_results(std::FILE* out, const Results& r, const OutputOptions& o);

// --summary from a summary document ("summary_only"): as write_results
// writes it from the whole results.
void write_summary(std::FILE* out, const zandle_actions::Summary& s, const OutputOptions& o);

using zandle_actions::json_string;

}  // namespace zandle_cli
