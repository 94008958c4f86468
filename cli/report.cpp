/*
 * Turns results into the text report and holds the formatting helpers that the other outputs
 * share. Counting goes through the same_file marks, so several hard links of one file count as one
 * file in headers and totals alike. The report prints the groups a view selects, but its summary
 * is computed over all groups. Paths go through one escaping function, which keeps each on its own
 * line.
 */
#include "report.h"

#include <algorithm>
#include <map>

#include "paths.h"
#include "results.h"

namespace zandle_cli {
namespace {

const char* plural(int64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

size_t distinct_files(const Group& g) {
  // Marks that do not match the members one for one are not used, and each path counts as a file.
  if (g.same_file.size() != g.files.size()) return g.files.size();
  size_t n = 0;
  // same_file[i] is the index of the member that stands for i's file, and that member names
  // itself. Marks 0, 0, 2 give two files: member 1 is a link of member 0.
  for (size_t i = 0; i < g.same_file.size(); ++i) n += g.same_file[i] == i;
  return n;
}

void print_group_header(std::FILE* out, const Group& g, bool waste) {
  const size_t files = distinct_files(g);
  if (files == g.files.size()) {
    std::fprintf(out, "%zu files, %s (%lld bytes) each", g.files.size(),
                 human_size(g.size).c_str(), static_cast<long long>(g.size));
  } else {
    std::fprintf(out, "%zu paths of %zu %s, %s (%lld bytes) each", g.files.size(), files,
                 plural(static_cast<int64_t>(files), "file", "files"), human_size(g.size).c_str(),
                 static_cast<long long>(g.size));
  }
  if (waste) {
    // One file has to stay, so three paths of two 500-byte files waste 500 bytes. The test keeps
    // the result at 0 for fewer than two files.
    const int64_t w = files > 1 ? static_cast<int64_t>(files - 1) * g.size : 0;
    std::fprintf(out, ", %s wasted", human_size(w).c_str());
  }
  std::fputs(":\n", out);
}

std::string human_size(int64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes);
  size_t u = 0;
  // The bound on u stops at the last unit, so a larger number is shown in EiB rather than read
  // past the table.
  while (v >= 1024 && u + 1 < sizeof kUnits / sizeof kUnits[0]) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  // 1023.96 KiB would print as "1024.0 KiB": show the next unit instead
  if (v >= 1023.95 && u + 1 < sizeof kUnits / sizeof kUnits[0]) {
    v /= 1024;
    ++u;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

// Walks the path one UTF-8 character at a time; a length of 0 marks a byte that starts no valid
// character. Doubling the backslash keeps a name that contains the two characters \n apart from
// one with a real line break.
std::string shown_path(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  auto hex = [&out](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
  };
  for (size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    size_t n = zandle_actions::utf8_char_len(raw, i);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n == 0 || c < 0x20 || c == 0x7F ||
               (c == 0xC2 && static_cast<unsigned char>(raw[i + 1]) < 0xA0)) {
      // not UTF-8, or a control character (C0, DEL, C1)
      for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) {
        hex(static_cast<unsigned char>(raw[i + k]));
      }
    } else {
      out.append(raw, i, n);
    }
    // An invalid byte has length 0 but still moves on by one, or the loop would not end.
    i += std::max<size_t>(n, 1);
  }
  return out;
}

void print_report(std::FILE* out, const Results& r, bool verbose, const GroupView& view) {
  const size_t listed = view.top ? std::min(view.top, r.groups.size()) : r.groups.size();
  for (size_t k = 0; k < listed; ++k) {
    const Group& g = r.groups[k];
    print_group_header(out, g, view.waste);
    // The header above still counts the omitted member, and a hard link below may still name it.
    for (size_t i = view.omit_first ? 1 : 0; i < g.files.size(); ++i) {
      const std::string shown = shown_path(g.files[i]);
      if (i < g.same_file.size() && g.same_file[i] != i) {
        std::fprintf(out, "  %s (a hard link of %s)\n", shown.c_str(),
                     shown_path(g.files[g.same_file[i]]).c_str());
      } else {
        std::fprintf(out, "  %s\n", shown.c_str());
      }
    }
    std::fputc('\n', out);
  }
  if (listed < r.groups.size()) {
    std::fprintf(out, "Showing %zu of %zu groups.\n", listed, r.groups.size());
  }
  if (verbose) print_skipped(out, r);
  print_summary(out, r);
}

void print_skipped(std::FILE* out, const Results& r) {
  if (r.skipped.empty()) return;
  // Sorts pointers, which leaves the results untouched and copies no strings; the stable sort
  // keeps entries of one path in their original order.
  std::vector<const Skip*> sorted;
  for (const auto& s : r.skipped) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Skip* a, const Skip* b) { return a->path < b->path; });
  for (const Skip* s : sorted) {
    std::fprintf(out, "Skipped %s: %s\n", shown_path(s->path).c_str(),
                 s->reason.c_str());
  }
  std::fputc('\n', out);
}

Totals totals_of(const Results& r) {
  Totals t;
  int64_t by_path = 0;
  for (const auto& g : r.groups) {
    const auto files = static_cast<int64_t>(distinct_files(g));
    // Added before groups with a single file are passed over, so that their extra paths count here
    // too. A group marked 0, 0 adds 1 to by_path and nothing to duplicate_files, which sets links
    // below.
    by_path += static_cast<int64_t>(g.files.size()) - 1;
    if (files < 2) continue;
    t.duplicate_files += files - 1;
    ++t.groups;
    // Three files of 500 bytes add 1000 bytes, as one copy stays.
    t.wasted_bytes += (files - 1) * g.size;
  }
  t.links = t.duplicate_files != by_path;
  return t;
}

void print_summary(std::FILE* out, const Results& r) { print_summary(out, r, totals_of(r)); }

void print_summary(std::FILE* out, const Results& r, const Totals& t) {
  std::map<std::string, int64_t> by_reason;
  for (const auto& s : r.skipped) ++by_reason[s.reason];
  print_summary(out, t, r.scanned_files, by_reason);
}

// The other overloads end here, so the closing lines read the same whether they come from full
// results or from counts alone.
void print_summary(std::FILE* out, const Totals& t, int64_t scanned,
                   const std::map<std::string, int64_t>& skipped_by_reason) {
  std::fprintf(out, "%lld duplicate %s in %lld %s, %s wasted (%lld bytes)%s\n",
               static_cast<long long>(t.duplicate_files), plural(t.duplicate_files, "file", "files"),
               static_cast<long long>(t.groups), plural(t.groups, "group", "groups"),
               human_size(t.wasted_bytes).c_str(), static_cast<long long>(t.wasted_bytes),
               t.links ? ", hard links counted once" : "");

  std::fprintf(out, "%lld %s scanned", static_cast<long long>(scanned),
               plural(scanned, "file", "files"));
  // The number of skipped paths is the sum over the reasons, so it agrees with the list printed
  // after it.
  int64_t skipped = 0;
  for (const auto& [reason, count] : skipped_by_reason) skipped += count;
  if (skipped == 0) {
    std::fputs(", nothing skipped\n", out);
  } else {
    std::fprintf(out, ", %lld %s skipped:", static_cast<long long>(skipped),
                 plural(skipped, "path", "paths"));
    const char* sep = " ";
    for (const auto& [reason, count] : skipped_by_reason) {
      std::fprintf(out, "%s%lld %s", sep, static_cast<long long>(count), reason.c_str());
      sep = ", ";
    }
    std::fputc('\n', out);
  }
}

}  // namespace zandle_cli
