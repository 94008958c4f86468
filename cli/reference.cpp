/*
 * Handles the directories of reference mode, from checking them to printing the files that have no
 * copy elsewhere. The directories are first checked to exist, and reference directories outside
 * the scanned roots are added to the scan. Once there are results, the actions library picks out
 * the unique files and the chosen format decides how they are written. Text for people uses
 * escaped paths, CSV and JSON use marked ones, and the plain list writes the bytes as they are.
 */
#include "reference.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "actions.h"
#include "format.h"
#include "unique.h"

namespace zandle_cli {
namespace {

const char* plural(int64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string file_object(const zandle_actions::UniqueFile& f) {
  return "{\"path\":" + json_string(marked_path(f.path)) + ",\"size\":" + std::to_string(f.size) +
         "}";
}

std::string skip_object(const Skip& s) {
  return "{\"path\":" + json_string(marked_path(s.path)) + ",\"reason\":" +
         json_string(s.reason) + "}";
}

// Prints the unique files, with verbose each path not compared, then the closing counts. The
// counts of paths not compared, by reason, are printed without verbose too.
void write_text(std::FILE* out, const Options& o, const zandle_actions::UniqueReport& u) {
  int64_t bytes = 0;
  for (const auto& f : u.unique) {
    std::fprintf(out, "%s\n", shown_path(f.path).c_str());
    bytes += f.size;
  }
  if (o.output.verbose && !u.not_compared.empty()) {
    std::fputc('\n', out);
    for (const auto& s : u.not_compared) {
      std::fprintf(out, "Not compared %s: %s\n", shown_path(s.path).c_str(), s.reason.c_str());
    }
  }
  // The blank line sets the closing lines apart, so it is left out when nothing was listed above
  // them.
  if (!u.unique.empty() || (o.output.verbose && !u.not_compared.empty())) std::fputc('\n', out);
  std::string against;
  for (size_t i = 0; i < o.against.size(); ++i) {
    // Joins the directories as a sentence would: two give "a or b", three give "a, b or c".
    against += (i == 0 ? "" : i + 1 == o.against.size() ? " or " : ", ") + shown_path(o.against[i]);
  }
  const auto n = static_cast<int64_t>(u.unique.size());
  std::fprintf(out, "%lld %s under %s %s no copy under %s, %s (%lld bytes)\n",
               static_cast<long long>(n), plural(n, "file", "files"),
               shown_path(o.unique_in).c_str(), n == 1 ? "has" : "have", against.c_str(),
               human_size(bytes).c_str(), static_cast<long long>(bytes));
  if (!u.not_compared.empty()) {
    // The map adds up equal reasons and puts them in alphabetical order, so the line does not
    // depend on the order of the scan.
    std::map<std::string, int64_t> by_reason;
    for (const auto& s : u.not_compared) ++by_reason[s.reason];
    const auto k = static_cast<int64_t>(u.not_compared.size());
    std::fprintf(out, "%lld %s under %s %s not compared:", static_cast<long long>(k),
                 plural(k, "path", "paths"), shown_path(o.unique_in).c_str(),
                 k == 1 ? "was" : "were");
    const char* sep = " ";
    for (const auto& [reason, count] : by_reason) {
      std::fprintf(out, "%s%lld %s", sep, static_cast<long long>(count), reason.c_str());
      sep = ", ";
    }
    std::fputc('\n', out);
  }
}

}  // namespace

// Checks the directories in the order --reference, --unique-in, --against and stops at the first
// bad one, so one message is printed at most.
bool check_reference_dirs(const Options& o) {
  std::vector<std::pair<const char*, std::string>> dirs;
  for (const auto& d : o.reference) dirs.emplace_back("--reference", d);
  if (!o.unique_in.empty()) dirs.emplace_back("--unique-in", o.unique_in);
  for (const auto& d : o.against) dirs.emplace_back("--against", d);
  for (const auto& [option, d] : dirs) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes. st is filled only when the
    // call succeeds, hence the test of there before st_mode is read.
    const bool there = stat(d.c_str(), &st) == 0;
    if (!there || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "zandle: %s %s: %s\n", option, shown_path(d).c_str(),
                   there ? "not a directory" : std::strerror(errno));
      return false;
    }
  }
  return true;
}

void add_reference_roots(const Options& o, std::vector<std::string>& roots) {
  // Fixed before the loop, as roots grows in it: each directory is compared with the roots given
  // by the caller, not with reference directories appended here. With /a given, /r and /r/sub are
  // both appended.
  const size_t given = roots.size();
  for (const auto& d : o.reference) {
    bool under = false;
    for (size_t i = 0; i < given && !under; ++i) under = zandle_actions::path_under(d, roots[i]);
    if (!under) roots.push_back(d);
  }
}

int write_unique(std::FILE* out, const Options& o, const Results& r,
                 const std::vector<Root>& roots) {
  const Results& raw = r;  // the results' paths are their bytes
  std::vector<std::string> against;
  // The order of roots carries meaning: the first is the --unique-in directory, the rest are the
  // --against ones. An empty list makes at(0) below throw.
  for (size_t i = 1; i < roots.size(); ++i) against.push_back(roots[i].typed);
  const zandle_actions::UniqueReport u =
      zandle_actions::unique_in(raw, roots.at(0).typed, against, o.follow_symlinks);
  switch (o.output.format) {
    case Format::kText: write_text(out, o, u); break;
    case Format::kFdupes:
      for (const auto& f : u.unique) {
        // Written by length and unescaped, so a path keeps its exact bytes; with print0 a NUL ends
        // it, which keeps a path with a line break in one piece.
        std::fwrite(f.path.data(), 1, f.path.size(), out);
        std::fputc(o.output.print0 ? '\0' : '\n', out);
      }
      break;
    case Format::kCsv:
      // This format, like the plain list and the JSON lines, leaves out the paths not compared.
      std::fputs("size,path\r\n", out);
      for (const auto& f : u.unique) {
        std::fprintf(out, "%lld,%s\r\n", static_cast<long long>(f.size),
                     csv_field(marked_path(f.path)).c_str());
      }
      break;
    case Format::kJsonl:
      for (const auto& f : u.unique) std::fprintf(out, "%s\n", file_object(f).c_str());
      break;
    case Format::kJson: {
      std::fputs("{\"unique\":[", out);
      for (size_t i = 0; i < u.unique.size(); ++i) {
        std::fprintf(out, "%s%s", i ? "," : "", file_object(u.unique[i]).c_str());
      }
      std::fputs("],\"not_compared\":[", out);
      for (size_t i = 0; i < u.not_compared.size(); ++i) {
        std::fprintf(out, "%s%s", i ? "," : "", skip_object(u.not_compared[i]).c_str());
      }
      std::fputs("]}\n", out);
      break;
    }
    case Format::kSh: break;  // refused with --unique-in
  }
  return 0;
}

}  // namespace zandle_cli
