/*
 * Writes scan results, or only their totals, as text, fdupes lines, CSV, JSON or JSON Lines.
 * write_results picks the writer by format, and the summary and skipped flags then choose what the
 * text and JSON writers print. Both JSON forms share the builders for groups, skipped paths and
 * totals, so their objects agree. Groups come out in the order they have in r, so any sorting must
 * be done beforehand.
 */
#include "format.h"

#include <algorithm>
#include <map>
#include <vector>

#include "paths.h"

namespace zandle_cli {
namespace {

std::string num(int64_t n) { return std::to_string(n); }

// A member's facts as the library writes them ("file_facts").
std::string facts_object(const zandle_actions::FileFacts& f) {
  return "{\"dev\":" + std::to_string(f.dev) + ",\"ino\":" + std::to_string(f.ino) +
         ",\"nlink\":" + std::to_string(f.nlink) + ",\"size\":" + num(f.size) +
         ",\"mtime_ns\":" + num(f.mtime_ns) + ",\"ctime_ns\":" + num(f.ctime_ns) +
         ",\"mode\":" + std::to_string(f.mode) + ",\"uid\":" + std::to_string(f.uid) +
         ",\"gid\":" + std::to_string(f.gid) + "}";
}

// A group as the library writes it under "non_utf8_names":"mark": a name
// that is not UTF-8 in the escaped form, and its index in "escaped".
std::string group_object(const Group& g) {
  std::string out = "{\"hash\":" + json_string(g.hash) + ",\"size\":" + num(g.size) +
                    ",\"files\":[";
  std::string escaped;
  for (size_t i = 0; i < g.files.size(); ++i) {
    if (i) out += ',';
    const bool plain = valid_utf8(g.files[i]);
    zandle_actions::append_json_string(out, plain ? g.files[i] : escaped_path(g.files[i]));
    // The indices are zero-based positions in "files": if the second and fourth names are not
    // UTF-8, this collects 1,3. The key is left out when nothing was collected.
    if (!plain) escaped += (escaped.empty() ? "" : ",") + std::to_string(i);
  }
  out += "]";
  if (!escaped.empty()) out += ",\"escaped\":[" + escaped + "]";
  if (!g.facts.empty()) {
    out += ",\"facts\":[";
    for (size_t i = 0; i < g.facts.size(); ++i) {
      if (i) out += ',';
      out += facts_object(g.facts[i]);
    }
    out += ']';
  }
  return out + "}";
}

std::string skip_object(const Skip& s) {
  // "escaped" appears only when the path had to be escaped, so a reader must take its absence as
  // false.
  const bool plain = valid_utf8(s.path);
  return "{\"path\":" + json_string(plain ? s.path : escaped_path(s.path)) +
         ",\"reason\":" + json_string(s.reason) + (plain ? "}" : ",\"escaped\":true}");
}

// The totals of --summary as one JSON object.
// The totals as JSON members: hard links of one file counted once.
std::string totals_members(const Totals& t) {
  return "\"duplicate_files\":" + num(t.duplicate_files) + ",\"groups\":" + num(t.groups) +
         ",\"wasted_bytes\":" + num(t.wasted_bytes);
}

std::string summary_object(const Totals& t, int64_t scanned,
                           const std::map<std::string, int64_t>& by_reason) {
  std::string out = "{" + totals_members(t) + ",\"scanned_files\":" + num(scanned) +
                    ",\"skipped\":{";
  const char* sep = "";
  // The map iterates in key order, so the reasons come out sorted and equal input gives equal
  // output.
  for (const auto& [reason, count] : by_reason) {
    out += sep + json_string(reason) + ":" + num(count);
    sep = ",";
  }
  return out + "}}";
}

std::string summary_object(const Results& r) {
  std::map<std::string, int64_t> by_reason;
  // A reason seen for the first time starts at zero, so the increment needs no check.
  for (const auto& s : r.skipped) ++by_reason[s.reason];
  return summary_object(totals_of(r), r.scanned_files, by_reason);
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its
// quotes doubled.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The skipped paths in path order, as -v lists them.
std::vector<const Skip*> skipped_by_path(const Results& r) {
  // The pointers refer into r.skipped, so r must outlive the list and stay unchanged while it is
  // used. Sorting pointers avoids copying the entries.
  std::vector<const Skip*> sorted;
  for (const auto& s : r.skipped) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Skip* a, const Skip* b) { return a->path < b->path; });
  return sorted;
}

void write_text(std::FILE* out, const Results& r, const OutputOptions& o) {
  // In text, skipped is tested first and a summary may follow the list. The JSON writers test
  // summary first and then print nothing else.
  if (o.skipped) {
    for (const Skip* s : skipped_by_path(r)) {
      std::fprintf(out, "%s\t%s\n", s->reason.c_str(), shown_path(s->path).c_str());
    }
    if (o.summary) print_summary(out, r);
    return;
  }
  if (o.summary) {
    print_summary(out, r);
    return;
  }
  print_report(out, r, o.verbose, o.view);
}

// The groups that --top lets through.
size_t shown_groups(const Results& r, const OutputOptions& o) {
  // A top of 0 means no limit. The minimum keeps callers inside the vector: a top of 5 with 3
  // groups gives 3.
  return o.view.top ? std::min(o.view.top, r.groups.size()) : r.groups.size();
}

void write_fdupes(std::FILE* out, const Results& r, const OutputOptions& o) {
  const char end = o.print0 ? '\0' : '\n';
  for (size_t k = 0; k < shown_groups(r, o); ++k) {
    const Group& g = r.groups[k];
    // With omit_first the first member is left out, so a group of 3 prints 2 paths. The terminator
    // that closes the group is written either way.
    for (size_t i = o.view.omit_first ? 1 : 0; i < g.files.size(); ++i) {
      const std::string& raw = g.files[i];
      // Written by length and without escaping, so the output holds the exact bytes of the path.
      std::fwrite(raw.data(), 1, raw.size(), out);
      std::fputc(end, out);
    }
    std::fputc(end, out);
  }
}

void write_csv(std::FILE* out, const Results& r, const OutputOptions& o) {
  if (o.skipped) {
    // "escaped": 1 when the path is in the escaped form (not UTF-8).
    std::fputs("reason,path,escaped\r\n", out);
    for (const Skip* s : skipped_by_path(r)) {
      // Marking comes before quoting, so the quoting also covers whatever characters the marked
      // form contains. The last column is tested on the original path, not on the marked one.
      std::fprintf(out, "%s,%s,%d\r\n", csv_field(s->reason).c_str(),
                   csv_field(marked_path(s->path)).c_str(), valid_utf8(s->path) ? 0 : 1);
    }
    return;
  }
  std::fputs("group,size,path,escaped\r\n", out);
  for (size_t i = 0; i < shown_groups(r, o); ++i) {
    const Group& g = r.groups[i];
    for (const auto& f : g.files) {
      // The group number is the position in r plus one, repeated on each row of the group.
      std::fprintf(out, "%zu,%lld,%s,%d\r\n", i + 1, static_cast<long long>(g.size),
                   csv_field(marked_path(f)).c_str(), valid_utf8(f) ? 0 : 1);
    }
  }
}

void write_jsonl(std::FILE* out, const Results& r, const OutputOptions& o) {
  if (o.summary) {
    std::fprintf(out, "%s\n", summary_object(r).c_str());
  } else if (o.skipped) {
    for (const Skip* s : skipped_by_path(r)) std::fprintf(out, "%s\n", skip_object(*s).c_str());
  } else {
    for (size_t k = 0; k < shown_groups(r, o); ++k) {
      std::fprintf(out, "%s\n", group_object(r.groups[k]).c_str());
    }
  }
}

// The results document in the library's own shape and bytes, written a
// group at a time rather than built whole (a large tree's document is tens
// of megabytes).
void write_document(std::FILE* out, const Results& r) {
  std::fputs("{\"groups\":[", out);
  for (size_t i = 0; i < r.groups.size(); ++i) {
    if (i) std::fputc(',', out);
    std::fputs(group_object(r.groups[i]).c_str(), out);
  }
  // The strings from num live until the end of the whole call, so their c_str pointers are valid
  // while fprintf reads them.
  std::fprintf(out, "],\"wasted_bytes\":%s,\"scanned_files\":%s,\"skipped\":[",
               num(r.wasted_bytes).c_str(), num(r.scanned_files).c_str());
  for (size_t i = 0; i < r.skipped.size(); ++i) {
    if (i) std::fputc(',', out);
    std::fputs(skip_object(r.skipped[i]).c_str(), out);
  }
  std::fputs("]", out);
  // "roots" and "cache" are optional members: each is left out entirely when there is nothing to
  // write, rather than written empty.
  if (!r.roots.empty()) {
    std::fputs(",\"roots\":[", out);
    for (size_t i = 0; i < r.roots.size(); ++i) {
      if (i) std::fputc(',', out);
      std::fputs(json_string(r.roots[i]).c_str(), out);
    }
    std::fputs("]", out);
  }
  // Inserted as it stands, without quoting or escaping, so cache_json must already be a complete
  // JSON value.
  if (!r.cache_json.empty()) std::fprintf(out, ",\"cache\":%s", r.cache_json.c_str());
  // The library's "wasted_bytes" counts paths; what removal can free
  // counts each file once.
  std::fprintf(out, ",\"counted_once\":{%s}}", totals_members(totals_of(r)).c_str());
}

void write_json(std::FILE* out, const Results& r, const OutputOptions& o) {
  if (o.summary) {
    std::fprintf(out, "%s\n", summary_object(r).c_str());
  } else if (o.skipped) {
    // The separator is empty before the first entry, so no skipped paths give [] and two give one
    // comma.
    std::string text = "[";
    const char* sep = "";
    for (const Skip* s : skipped_by_path(r)) {
      text += sep + skip_object(*s);
      sep = ",";
    }
    std::fprintf(out, "%s]\n", text.c_str());
  } else {
    write_document(out, r);
    // write_document ends at the closing brace, so the line break is added here.
    std::fputc('\n', out);
  }
}

}  // namespace

// Prints totals that were already counted, without needing a Results. It fills the same Totals
// that write_results gets from totals_of, so both routes share one layout.
void write_summary(std::FILE* out, const zandle_actions::Summary& s, const OutputOptions& o) {
  Totals t;
  t.duplicate_files = s.duplicate_files;
  t.groups = s.groups;
  t.wasted_bytes = s.wasted_bytes;
  // Set when the totals differ from the listed ones in groups or in bytes: 1 group and 200 bytes
  // against a listed 2 and 300 sets it, equal pairs do not.
  t.links = s.groups != s.listed_groups || s.wasted_bytes != s.listed_wasted_bytes;
  if (o.format == Format::kText) {
    print_summary(out, t, s.scanned_files, s.skipped);
  } else {
    // Each format other than text gets the JSON object here, CSV and fdupes included.
    std::fprintf(out, "%s\n", summary_object(t, s.scanned_files, s.skipped).c_str());
  }
}

void write_results(std::FILE* out, const Results& r, const OutputOptions& o) {
  switch (o.format) {
    case Format::kText: write_text(out, r, o); break;
    case Format::kJson: write_json(out, r, o); break;
    case Format::kFdupes: write_fdupes(out, r, o); break;
    case Format::kCsv: write_csv(out, r, o); break;
    case Format::kJsonl: write_jsonl(out, r, o); break;
    // Nothing is written for this format here.
    case Format::kSh: break;
  }
}

}  // namespace zandle_cli
