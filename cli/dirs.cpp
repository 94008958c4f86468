/*
 * Gets the sets of equal directories from duplicate_dirs, given the results and the roots as
 * typed, and writes them in the chosen format. The fdupes form writes the bytes of a path
 * unchanged, while the other forms pass it through shown_path or marked_path first. object_of
 * builds the object that both JSON forms print for a set.
 */
#include "dirs.h"

#include "dir_groups.h"

namespace zandle_cli {
namespace {

using zandle_actions::DirGroup;

const char* plural(size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Quotes only when needed, doubling inner quotes: a,"b becomes "a,""b".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string object_of(const DirGroup& g) {
  std::string out = "{\"size\":" + std::to_string(g.size) +
                    ",\"files\":" + std::to_string(g.files) + ",\"dirs\":[";
  for (size_t i = 0; i < g.dirs.size(); ++i) {
    if (i) out += ',';
    out += json_string(marked_path(g.dirs[i]));
  }
  return out + "]}";
}

void write_text(std::FILE* out, const std::vector<DirGroup>& sets) {
  size_t duplicates = 0;
  for (const auto& g : sets) {
    std::fprintf(out, "%zu directories of %lld %s, %s (%lld bytes) each:\n", g.dirs.size(),
                 static_cast<long long>(g.files),
                 plural(static_cast<size_t>(g.files), "file", "files"), human_size(g.size).c_str(),
                 static_cast<long long>(g.size));
    for (const auto& d : g.dirs) std::fprintf(out, "  %s\n", shown_path(d).c_str());
    std::fputc('\n', out);
    // One directory of each set counts as the original, so a set of 3 adds 2. The subtraction is
    // unsigned and relies on a set never being empty.
    duplicates += g.dirs.size() - 1;
  }
  std::fprintf(out, "%zu duplicate %s in %zu %s\n", duplicates,
               plural(duplicates, "directory", "directories"), sets.size(),
               plural(sets.size(), "group", "groups"));
}

}  // namespace

void write_dirs(std::FILE* out, const Results& r, const std::vector<Root>& roots,
                const OutputOptions& o) {
  // The directories are listed by their bytes (the results' paths are).
  const Results& raw = r;
  std::vector<std::string> typed;
  for (const Root& root : roots) typed.push_back(root.typed);
  const std::vector<DirGroup> sets = zandle_actions::duplicate_dirs(raw, typed);

  switch (o.format) {
    case Format::kText: write_text(out, sets); break;
    case Format::kFdupes: {
      // A path cannot contain NUL, so with print0 even names holding line breaks stay separable.
      const char end = o.print0 ? '\0' : '\n';
      for (const auto& g : sets) {
        for (const auto& d : g.dirs) {
          std::fwrite(d.data(), 1, d.size(), out);
          std::fputc(end, out);
        }
        // The extra terminator leaves an empty record after each set, which is how a reader finds
        // where the set ends.
        std::fputc(end, out);
      }
      break;
    }
    case Format::kCsv:
      std::fputs("group,size,files,path\r\n", out);
      for (size_t i = 0; i < sets.size(); ++i) {
        for (const auto& d : sets[i].dirs) {
          // The set's number starts at 1 and repeats on each of its rows: sets of 2 and 3
          // directories give 1, 1, 2, 2, 2.
          std::fprintf(out, "%zu,%lld,%lld,%s\r\n", i + 1, static_cast<long long>(sets[i].size),
                       static_cast<long long>(sets[i].files), csv_field(marked_path(d)).c_str());
        }
      }
      break;
    case Format::kJsonl:
      for (const auto& g : sets) std::fprintf(out, "%s\n", object_of(g).c_str());
      break;
    case Format::kSh: break;  // refused with --dirs
    case Format::kJson: {
      std::fputs("{\"dir_groups\":[", out);
      // Without any sets the array stays empty and the document is still complete.
      for (size_t i = 0; i < sets.size(); ++i) {
        if (i) std::fputc(',', out);
        std::fputs(object_of(sets[i]).c_str(), out);
      }
      std::fputs("]}\n", out);
      break;
    }
  }
}

}  // namespace zandle_cli
