// The results document as the tool sees it, and its human-readable report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "results.h"

namespace zandle_cli {

// The document as read by the actions library, which every host shares.
using zandle_actions::Group;
using zandle_actions::parse_results;
using zandle_actions::Results;
using zandle_actions::Skip;

// "0 B", "512 B", "1.5 KiB", "23.4 MiB": powers of 1024.
std::string human_size(int64_t bytes);

// A path's bytes as shown to a person: a backslash is doubled, control
// characters and bytes that are not UTF-8 are escaped (\n, \t, \xNN), so
// that every path stays on its own line and "a\nb" differs from a name
// with a real line break. The report's paths come from the library in its
// escaped form: show them as shown_path(raw_path(p)).
std::string shown_path(const std::string& raw);

// "3 files, 1.2 KiB (1234 bytes) each:"; with waste "3 files, 1.2 KiB
// (1234 bytes) each, 2.4 KiB wasted:".
void print_group_header(std::FILE* out, const Group& g, bool waste = false);

// How much of the groups a report shows (--top, --omit-first); the totals
// are always those of every group.
struct GroupView {
  size_t top = 0;           // 0: every group, else only the first top of them
  bool omit_first = false;  // leave each group's first member out
  bool waste = false;       // each header says what its group wastes
};

// One block per group (header with size and count, members one per line,
// blank line after), then with verbose the skipped paths, then the summary.
void print_report(std::FILE* out, const Results& r, bool verbose, const GroupView& view = {});

// "Skipped PATH: reason" for every skipped path, by path, and a blank line.
void print_skipped(std::FILE* out, const Results& r);

// The totals every output gives: paths of one file (device and inode)
// count as one file, and a group counts when it holds two files or more.
struct Totals {
  int64_t duplicate_files = 0;  // over the groups that count: files - 1
  int64_t groups = 0;           // groups that count
  int64_t wasted_bytes = 0;     // (files - 1) * size
  bool links = false;           // hard links made these differ from a count of paths
};

// The totals of r by its groups' same_file marks (mark_hard_links); a group
// without them counts each path as a file.
Totals totals_of(const Results& r);

// The closing lines: duplicates and wasted bytes, files scanned, paths
// skipped by reason; the totals those of r, or t.
void print_summary(std::FILE* out, const Results& r);
void print_summary(std::FILE* out, const Results& r, const Totals& t);
// The same from the totals and the counts alone (a summary document).
void print_summary(std::FILE* out, const Totals& t, int64_t scanned,
                   const std::map<std::string, int64_t>& skipped_by_reason);

}  // namespace zandle_cli
