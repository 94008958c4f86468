/*
 * Turns the command line into checked options, and those options into the two JSON texts a library
 * scan takes; it also builds the help. One table of rows drives it: parse_args hands the arguments
 * to CLI11, then runs each row's function on every occurrence in typed order, filling an Options
 * object. After that check_combinations, with check_meaning near its end, refuses what cannot go
 * together and settles derived fields, and only then is a missing PATH filled in as the current
 * directory. Errors travel as optional strings, where an empty optional means success. dirs_json
 * and options_json belong together, since the second announces the escaping the first applies.
 */
#include "args.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "paths.h"
#include "report.h"

namespace zandle_cli {
namespace {

// Applies one occurrence of an option (its value; "" for a flag) to the
// options; returns a one-line message when the value is wrong.
using Apply = std::function<std::optional<std::string>(Options&, const std::string&)>;

// One row of the option table: what CLI11 parses and what --help shows.
struct Row {
  // The text "Scan" is more than a heading: parse_into compares against it to remember that a scan
  // option was given, which --from then refuses. Renaming the group would switch that check off.
  const char* group;  // the heading it is listed under in --help
  // With two names the short one comes first and the long one after the comma. shown_names and
  // long_name split there, and error messages use the long part.
  const char* names;  // CLI11 names: "-x,--exclude" or "--min-size"
  // This also decides how CLI11 parses the row: nullptr makes a plain flag, a leading '[' a value
  // that may be left out, anything else exactly one required value.
  const char* value;  // the value's name in --help; nullptr for a flag
  const char* help;   // one line
  // Runs once per occurrence, so a repeatable option appends to its field and a single-valued one
  // overwrites it.
  Apply apply;
};

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// A plain decimal integer >= 0 that fits in int64.
std::optional<int64_t> parse_count(const std::string& text) {
  // INT64_MAX has 19 digits, so longer text is refused before conversion; leading zeros count
  // towards the 19.
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (char c : text) {
    // strtoll alone would accept leading blanks and a sign. Checking every character first refuses
    // "-1", "+5" and "1.5", and means that no end pointer is needed below.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would make
  // a good number look too large.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  // Catches the 19-digit numbers above the limit, such as 9999999999999999999, which pass the
  // length test.
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Writes a JSON array of strings in list order; an empty list gives "[]".
std::string strings(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += json_string(list[i]);
  }
  return out + "]";
}

// Builds the function for an on/off row from a pointer to the member it sets. It can only switch
// the field on, so repeating the flag changes nothing and no later occurrence turns it off.
Apply flag(bool Options::*field) {
  return [field](Options& o, const std::string&) -> std::optional<std::string> {
    o.*field = true;
    return std::nullopt;
  };
}

// The same as flag() for switches in the nested output options, which a pointer to a member of
// Options cannot reach.
Apply output_flag(bool OutputOptions::*field) {
  return [field](Options& o, const std::string&) -> std::optional<std::string> {
    o.output.*field = true;
    return std::nullopt;
  };
}

std::string size_error(const std::string& v, const char* shown) {
  return "invalid size " + in_quotes(v) + " for " + shown +
         " (a number of bytes, with K, M, G or T for powers of 1024, KB, MB, GB or TB "
         "for powers of 1000)";
}

// field: an int64_t, or an optional one.
template <typename Field>
Apply size(Field Options::*field, const char* shown) {
  // The closure keeps the pointer shown, not a copy of the text, so callers must pass a string
  // that lives as long as the table; the rows pass literals. A refused value leaves the field as
  // it was.
  return [field, shown](Options& o, const std::string& v) -> std::optional<std::string> {
    auto n = parse_size(v);
    if (!n) return size_error(v, shown);
    o.*field = *n;
    return std::nullopt;
  };
}

// For counts where any int64 from 0 up will do. Options with a narrower range have functions of
// their own, such as set_max_files and set_max_depth.
Apply count(int64_t Options::*field, const char* shown) {
  return [field, shown](Options& o, const std::string& v) -> std::optional<std::string> {
    auto n = parse_count(v);
    if (!n) return "invalid number " + in_quotes(v) + " for " + shown;
    o.*field = *n;
    return std::nullopt;
  };
}

Apply pattern(std::vector<std::string> Options::*field, const char* shown) {
  return [field, shown](Options& o, const std::string& v) -> std::optional<std::string> {
    // Patterns go into the JSON options through strings() without the escaped form that roots get,
    // so bytes that are not UTF-8 have no way to travel and are refused here.
    if (!valid_utf8(v)) return std::string("pattern for ") + shown + " is not valid UTF-8";
    (o.*field).push_back(v);
    return std::nullopt;
  };
}

// Handles a positional PATH. It has no row in the table; parse_into calls it directly when the
// occurrence belongs to the PATH option.
std::optional<std::string> add_path(Options& o, const std::string& p) {
  if (p.empty()) return std::string("empty path");
  // Any bytes: a root travels in the request in the escaped form.
  o.paths.push_back(p);
  return std::nullopt;
}

// Shares o.keep with set_order, so of "--keep newest --order name" the second one decides.
std::optional<std::string> set_keep(Options& o, const std::string& v) {
  auto keep = zandle_actions::keep_from_name(v);
  if (!keep) {
    return "invalid value " + in_quotes(v) + " for --keep (" + zandle_actions::keep_names_listed() +
           ")";
  }
  o.keep = *keep;
  return std::nullopt;
}

// --order takes its own words and those of --keep: one choice, the last
// given wins.
std::optional<std::string> set_order(Options& o, const std::string& v) {
  // The words of --order are looked up first and those of --keep only if that finds nothing, so a
  // word known to both would take its --order meaning.
  auto order = zandle_actions::order_from_name(v);
  if (!order) order = zandle_actions::keep_from_name(v);
  if (!order) {
    return "invalid value " + in_quotes(v) + " for --order (name, time, ctime or depth; or " +
           zandle_actions::keep_names_listed() + ", as for --keep)";
  }
  o.keep = *order;
  return std::nullopt;
}

std::optional<std::string> set_format(Options& o, const std::string& v) {
  // A format added here also needs its name in format_name, which the error messages use, and in
  // the list in the message below.
  static const std::map<std::string, Format> kFormats = {
      {"text", Format::kText}, {"json", Format::kJson}, {"fdupes", Format::kFdupes},
      {"csv", Format::kCsv}, {"jsonl", Format::kJsonl}, {"sh", Format::kSh}};
  auto it = kFormats.find(v);
  if (it == kFormats.end()) {
    return "invalid value " + in_quotes(v) + " for --format (text, json, fdupes, csv, jsonl or sh)";
  }
  o.output.format = it->second;
  // Tells a format that was typed from the default one: --print0 alone switches to fdupes, while
  // --print0 with a typed --format text is refused.
  o.format_given = true;
  return std::nullopt;
}

std::optional<std::string> set_sort(Options& o, const std::string& v) {
  // sort_from_name writes the result into o.sort itself and reports by its return value whether
  // the word was known.
  if (!sort_from_name(v, o.sort)) {
    return "invalid value " + in_quotes(v) + " for --sort (waste, size, count or path)";
  }
  return std::nullopt;
}

std::optional<std::string> set_top(Options& o, const std::string& v) {
  auto n = parse_count(v);
  // Zero is refused because a view.top of 0 stands for "no limit" in the checks below.
  if (!n || *n < 1) return "invalid number " + in_quotes(v) + " for --top (1 or more)";
  o.output.view.top = static_cast<size_t>(*n);
  return std::nullopt;
}

std::optional<std::string> set_omit_first(Options& o, const std::string&) {
  o.output.view.omit_first = true;
  return std::nullopt;
}

std::optional<std::string> set_json(Options& o, const std::string&) {
  // Going through set_format records the format as typed, and makes --json and --format override
  // each other in the order given.
  return set_format(o, "json");
}

std::optional<std::string> set_files_from(Options& o, const std::string& v) {
  // An empty files_from means the option was not given, so an empty name would silently drop the
  // request.
  if (v.empty()) return std::string("empty file name for --files-from");
  o.files_from = v;
  return std::nullopt;
}

// Only a limit the library reads as it is written: it compares the file
// count with the limit's low 32 bits.
std::optional<std::string> set_max_files(Options& o, const std::string& v) {
  auto n = parse_count(v);
  if (!n || *n > INT32_MAX) {
    return "invalid number " + in_quotes(v) + " for --max-files (0 to 2147483647)";
  }
  o.max_files = *n;
  return std::nullopt;
}

std::optional<std::string> set_max_depth(Options& o, const std::string& v) {
  auto n = parse_count(v);
  // Zero is refused because options_json sends max_depth only when it is above 0; a 0 would be
  // read as no limit given.
  if (!n || *n < 1 || *n > INT32_MAX) {
    return "invalid number " + in_quotes(v) + " for --max-depth (1 to 2147483647)";
  }
  o.max_depth = *n;
  return std::nullopt;
}

std::optional<std::string> set_link(Options& o, const std::string& v) {
  auto a = zandle_actions::action_from_name(v);
  // action_from_name also knows removal, which is no kind of link. Without this test its word
  // would pass, and --link would carry a deleting action.
  if (!a || *a == zandle_actions::Action::kRemove) {
    return "invalid value " + in_quotes(v) + " for --link (hard, symbolic or reflink)";
  }
  o.link = *a;
  return std::nullopt;
}

// For options that hold one path. An empty string in these fields means "not given" to
// check_combinations, so an empty value is an error, and a repeated option replaces the earlier
// path.
Apply text(std::string Options::*field, const char* shown) {
  return [field, shown](Options& o, const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return std::string("empty path for ") + shown;
    o.*field = v;
    return std::nullopt;
  };
}

// For repeatable directories. Order is kept as typed, which --prefer depends on: its first
// directory holding a member wins.
Apply dirs(std::vector<std::string> Options::*field, const char* shown) {
  return [field, shown](Options& o, const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return std::string("empty directory for ") + shown;
    (o.*field).push_back(v);
    return std::nullopt;
  };
}

// What CLI11 gives an optional value that was not written ("--cache").
constexpr char kNoValue[] = "\x01";

std::optional<std::string> set_cache(Options& o, const std::string& v) {
  // kNoValue is a control character, so it is not confused with a path in ordinary use.
  // cache_default records that the path was chosen here and not by the user.
  o.cache_default = v == kNoValue || v.empty();
  o.cache = o.cache_default ? default_cache_path() : v;
  // Only the default can be empty at this point: default_cache_path returns "" when it finds no
  // absolute base directory.
  if (o.cache.empty()) {
    return std::string("--cache needs a PATH here: neither XDG_CACHE_HOME nor HOME is set");
  }
  return std::nullopt;
}

std::optional<std::string> set_no_cache(Options& o, const std::string&) {
  // Undoes an earlier --cache completely. Occurrences run in typed order, so "--no-cache --cache"
  // still ends with the cache on.
  o.cache.clear();
  o.cache_default = false;
  return std::nullopt;
}

// A row's value that may be left out, written --name[=VALUE].
bool optional_value(const Row& r) { return r.value && r.value[0] == '['; }

// Every option of the tool, in the order --help lists them. A new option is
// one more row here and, if it needs one, a field in Options.
const std::vector<Row>& rows() {
  // Built on the first call and never changed, so parse_into may hold pointers to its rows. Rows
  // of one group must stay adjacent: usage_text starts a new heading whenever the group differs
  // from that of the row before, and a stray row would print its heading twice.
  static const std::vector<Row> kRows = {
      {"Scan", "--min-size", "SIZE",
       "ignore files smaller than SIZE (default 1; 0 includes empty files)",
       size(&Options::min_size, "--min-size")},
      {"Scan", "--max-size", "SIZE", "ignore files larger than SIZE",
       size(&Options::max_size, "--max-size")},
      {"Scan", "-x,--exclude", "PATTERN",
       "skip every path that contains PATTERN (repeatable)",
       pattern(&Options::excludes, "--exclude")},
      {"Scan", "--name", "GLOB",
       "collect only files whose name matches GLOB (repeatable; see below for a /)",
       pattern(&Options::names, "--name")},
      {"Scan", "--exclude-glob", "GLOB",
       "skip what matches GLOB as --name matches, a directory not entered (repeatable)",
       pattern(&Options::exclude_globs, "--exclude-glob")},
      {"Scan", "-L,--follow-symlinks", nullptr,
       "follow symbolic links met inside the directories", flag(&Options::follow_symlinks)},
      {"Scan", "-1,--one-file-system", nullptr,
       "do not enter a directory on another file system than its PATH",
       flag(&Options::one_file_system)},
      {"Scan", "-A,--no-hidden", nullptr,
       "skip files and directories whose name starts with a dot", flag(&Options::skip_hidden)},
      {"Scan", "--max-depth", "N",
       "look only N levels below each PATH (1: its own entries only)",
       set_max_depth},
      {"Scan", "--max-files", "N", "stop collecting after N files (default 0: no limit)",
       set_max_files},
      {"Scan", "--files-from", "FILE",
       "also scan the paths listed in FILE, one per line (- for stdin)",
       set_files_from},
      {"Scan", "--null", nullptr, "the --files-from list is separated by NUL bytes",
       flag(&Options::null_input)},
      {"Scan", "-j,--threads", "N", "threads that hash and compare (default 0: one per CPU)",
       count(&Options::threads, "--threads")},
      {"Scan", "--cache", "[=PATH]",
       "keep what scans learn in PATH, reuse it (default ~/.cache/zandle/cache.db)",
       set_cache},
      {"Scan", "--no-cache", nullptr, "do not use a cache (the default; undoes --cache)",
       set_no_cache},

      {"Output", "--format", "FORMAT",
       "text (default), json, fdupes, csv, jsonl, or sh: the plan as a script",
       set_format},
      {"Output", "--json", nullptr, "the same as --format json: the library's results document",
       set_json},
      {"Output", "-0,--print0", nullptr,
       "fdupes with a NUL after each path and each group, for xargs -0",
       output_flag(&OutputOptions::print0)},
      {"Output", "--summary", nullptr,
       "only the totals: duplicates, wasted bytes, files scanned, skips",
       output_flag(&OutputOptions::summary)},
      {"Output", "--skipped", nullptr,
       "only the skipped paths: the reason, a tab, the path",
       output_flag(&OutputOptions::skipped)},
      {"Output", "-v,--verbose", nullptr, "text: also list every skipped path with its reason",
       output_flag(&OutputOptions::verbose)},
      {"Output", "-q,--quiet", nullptr, "no progress line and no warnings",
       flag(&Options::quiet)},
      {"Output", "--stats", nullptr, "say on stderr how long each stage of the scan took",
       flag(&Options::stats)},
      {"Output", "--exit-duplicates", nullptr, "exit with status 3 when duplicates were found",
       flag(&Options::exit_duplicates)},
      {"Output", "--sort", "BY",
       "order the groups by waste, size, count (each largest first) or path", set_sort},
      {"Output", "--top", "N", "show only the first N groups (after --sort)", set_top},
      {"Output", "-f,--omit-first", nullptr,
       "text and fdupes: leave out the first member of each group", set_omit_first},
      {"Output", "--facts", nullptr,
       "with --json: each file's identity and the roots, for --from",
       flag(&Options::facts)},
      {"Output", "--dirs", nullptr,
       "report directories whose whole contents equal another's, largest first",
       flag(&Options::dirs)},

      {"Reference", "--isolate", nullptr,
       "only groups with copies under two PATHs; never act within the kept one's PATH",
       flag(&Options::isolate)},
      {"Reference", "--reference", "DIR",
       "never act on members under DIR; only groups with one there (repeatable)",
       dirs(&Options::reference, "--reference")},
      {"Reference", "--unique-in", "DIR",
       "list the files under DIR with no copy under the --against directories",
       text(&Options::unique_in, "--unique-in")},
      {"Reference", "--against", "DIR", "a directory --unique-in compares with (repeatable)",
       dirs(&Options::against, "--against")},

      {"Removal", "--from", "FILE",
       "act on (or report) a scan saved by --json --facts instead of scanning",
       text(&Options::from, "--from")},
      {"Removal", "--delete", nullptr, "in every group, remove all members but one",
       flag(&Options::remove)},
      {"Removal", "--trash", nullptr,
       "like --delete, but move them to the trash (zandle undo LOG puts them back)",
       flag(&Options::trash)},
      {"Removal", "--keep", "WHICH",
       "the member that stays: first (default), newest, oldest, shortest, original",
       set_keep},
      {"Removal", "--order", "KEY",
       "keep the first by name, time, ctime or depth (or a --keep word)", set_order},
      {"Removal", "--reverse", nullptr, "keep the last in the order of --order or --keep instead",
       flag(&Options::reverse)},
      {"Removal", "--link", "KIND",
       "replace duplicates by hard, symbolic or reflink links to the one kept",
       set_link},
      {"Removal", "--relative", nullptr, "with --link symbolic: link by a relative path",
       flag(&Options::relative)},
      {"Removal", "--same-owner", nullptr,
       "with --link hard or symbolic: leave alone members whose owner, group or mode differ",
       flag(&Options::same_owner)},
      {"Removal", "--prefer", "DIR",
       "keep a member under DIR (repeatable: the first DIR holding one wins)",
       dirs(&Options::prefer, "--prefer")},
      {"Removal", "--protect", "DIR",
       "never remove or replace a member under DIR (repeatable)",
       dirs(&Options::protect, "--protect")},
      {"Removal", "--no-recompare", nullptr,
       "check size, times and inode before acting, but not the bytes",
       flag(&Options::no_recompare)},
      {"Removal", "--log", "FILE", "append one JSON line per change to FILE",
       text(&Options::log, "--log")},
      {"Removal", "--dry-run", nullptr, "print what --delete or --link would do, change nothing",
       flag(&Options::dry_run)},
      {"Removal", "-y,--yes", nullptr, "act (remove or link) without asking for confirmation",
       flag(&Options::yes)},
      {"Removal", "--interactive", nullptr,
       "ask for each group which copy stays, then act on that group", flag(&Options::interactive)},

      {"", "-h,--help", nullptr, "show this help and exit", flag(&Options::help)},
      {"", "-V,--version", nullptr, "show the version and exit", flag(&Options::version)},
  };
  return kRows;
}

const char* format_name(Format f) {
  // There is no default case, so compilers that check switches over enums can point out a format
  // added without a name.
  switch (f) {
    case Format::kText: return "text";
    case Format::kJson: return "json";
    case Format::kFdupes: return "fdupes";
    case Format::kCsv: return "csv";
    case Format::kJsonl: return "jsonl";
    case Format::kSh: return "sh";
  }
  return "";
}

// Options that would be accepted and then do nothing.
std::optional<std::string> check_meaning(const Options& o) {
  // True when the run produces a plan of changes, whether it is carried out, printed or written as
  // a script. --trash needs no mention, because check_combinations has already turned it into
  // remove.
  const bool plans =
      o.remove || o.link.has_value() || o.dry_run || o.output.format == Format::kSh;
  const std::pair<bool, const char*> for_actions[] = {
      {o.yes, "--yes"},
      {!o.log.empty(), "--log"},
      {!o.prefer.empty(), "--prefer"},
      {!o.protect.empty(), "--protect"},
      {o.no_recompare, "--no-recompare"},
      {o.reverse, "--reverse"},
  };
  // The first match in the order of the list is the one reported, so "--log x --yes" without an
  // action names --yes.
  for (const auto& [given, name] : for_actions) {
    if (given && !plans) {
      return std::string(name) +
             " needs --delete or --link (or --dry-run to see the plan, --format sh to write it)";
    }
  }
  if (plans && (o.output.summary || o.output.skipped)) {
    return std::string(o.output.summary ? "--summary" : "--skipped") +
           " cannot be combined with --delete, --link or --dry-run (the plan has the totals)";
  }
  // Equal limits pass: they collect files of exactly that size.
  if (o.max_size && o.min_size > *o.max_size) {
    return "--min-size (" + std::to_string(o.min_size) + " bytes) is above --max-size (" +
           std::to_string(*o.max_size) + " bytes): no file could be collected";
  }
  return std::nullopt;
}

// The combinations that cannot be honoured, said before anything runs.
std::optional<std::string> check_combinations(Options& o) {
  // The options are changed as well as checked: --trash sets remove, --print0 sets the format,
  // arranging sets the waste column and --unique-in fills the paths. Later tests read those
  // settled values, so the order of the blocks matters.
  OutputOptions& out = o.output;
  // Must come first. Every later test of o.remove then covers --trash too, and the clash with a
  // typed --delete can only be seen before remove is set here.
  if (o.trash) {
    if (o.remove) return std::string("--trash and --delete cannot be combined (--trash removes into the trash)");
    if (o.link) return std::string("--trash and --link cannot be combined");
    o.remove = true;  // a removal in every other respect
  }
  // o.link is an optional, and an empty one compares unequal to any value, so this refuses a
  // missing --link as well as --link reflink.
  if (o.same_owner && o.link != zandle_actions::Action::kHardLink &&
      o.link != zandle_actions::Action::kSymlink) {
    return std::string("--same-owner needs --link hard or --link symbolic");
  }
  // Settles the format before shown, script and plan_json are worked out from it below.
  if (out.print0) {
    if (o.format_given && out.format != Format::kFdupes) {
      return std::string("--print0 works only with --format fdupes");
    }
    out.format = Format::kFdupes;
  }
  const std::string shown = std::string("--format ") + format_name(out.format);
  const bool script = out.format == Format::kSh;
  if (script) {
    if (o.link == zandle_actions::Action::kReflink) {
      return std::string("--format sh cannot write reflinks (no shell command shares extents "
                         "in place)");
    }
    if (o.trash) {
      return std::string("--format sh cannot move files to the trash (write a script of "
                         "--delete, or run --trash itself)");
    }
    if (out.summary || out.skipped || o.dirs) {
      return std::string(out.summary ? "--summary" : out.skipped ? "--skipped" : "--dirs") +
             " cannot be combined with --format sh";
    }
    if (!o.log.empty()) {
      return std::string("--log cannot be combined with --format sh (the script changes the "
                         "files, not zandle)");
    }
  }
  // --dry-run writes its plan for programs in json and jsonl.
  const bool plan_json =
      o.dry_run && (out.format == Format::kJson || out.format == Format::kJsonl);
  // A plan written for programs has no summary or skipped form. Outside a dry run, --json
  // --summary gets past this point.
  if (plan_json && (out.summary || out.skipped)) {
    return std::string(out.summary ? "--summary" : "--skipped") + " cannot be combined with " +
           "--dry-run " + (out.format == Format::kJson ? "--json" : shown);
  }
  // Scripts and JSON plans are exempt because they are themselves ways to write a plan. What is
  // left is text, the one format that can go with a removal or a printed plan: "--delete --format
  // csv" stops here.
  if ((o.remove || o.dry_run) && !script && !plan_json) {
    if (out.format == Format::kJson) {
      return std::string("--json cannot be combined with --delete or --dry-run");
    }
    if (out.format != Format::kText) {
      return shown + " cannot be combined with --delete or --dry-run";
    }
  }
  // The same rule for --link, kept apart because --link may come without --delete or --dry-run,
  // which the block above tests for.
  if (o.link && out.format != Format::kText && !script && !plan_json) {
    return (out.format == Format::kJson ? std::string("--json") : shown) +
           " cannot be combined with --link";
  }
  if (o.remove && o.link) {
    return std::string("--delete and --link cannot be combined (--link replaces the duplicates)");
  }
  if (o.relative && o.link != zandle_actions::Action::kSymlink) return std::string("--relative needs --link symbolic");
  const bool text = out.format == Format::kText;
  // Leaves --summary with text, json and jsonl.
  if (out.summary && (out.format == Format::kFdupes || out.format == Format::kCsv)) {
    return "--summary cannot be combined with " + shown;
  }
  if (out.skipped && out.format == Format::kFdupes) {
    return "--skipped cannot be combined with " + shown;
  }
  // Each may be used alone in the formats that allow it; both at once are accepted only in text.
  if (out.summary && out.skipped && !text) {
    return "--summary and --skipped go together only with --format text";
  }
  // Anything other than the scan's own order, or a cut-off list, counts as arranged. When both
  // --sort and --top are given, messages name --top.
  const bool arranged = o.sort != SortBy::kScan || out.view.top > 0;
  const char* arranging = out.view.top > 0 ? "--top" : "--sort";
  out.view.waste = arranged;  // a figure to compare the groups by
  // A JSON plan is let through, as it is not the library's results document.
  if (arranged && out.format == Format::kJson && !plan_json) {
    return std::string(arranging) + " cannot be combined with --json (the library's document "
           "as it is; --format jsonl writes the groups)";
  }
  if (arranged && (out.summary || out.skipped)) {
    return std::string(arranging) + " cannot be combined with " +
           (out.summary ? "--summary" : "--skipped");
  }
  // Only the cut-off is refused for plans. --sort alone passes, because it leaves every group in
  // place and changes just their order.
  if (out.view.top > 0 && (o.remove || o.link.has_value() || o.dry_run || script)) {
    return std::string("--top cannot be combined with --delete, --link, --dry-run or "
                       "--format sh");
  }
  // Leaving out a member makes sense only where members are listed for reading, so besides the
  // formats this refuses plans, in which the first member may be the one that stays, and the views
  // that list no groups.
  if (out.view.omit_first) {
    if (out.format != Format::kText && out.format != Format::kFdupes) {
      return "--omit-first cannot be combined with " + shown;
    }
    if (o.remove || o.link.has_value() || o.dry_run) {
      return std::string("--omit-first cannot be combined with --delete, --link or --dry-run");
    }
    if (out.summary || out.skipped) {
      return std::string("--omit-first cannot be combined with ") +
             (out.summary ? "--summary" : "--skipped");
    }
  }
  if (o.dirs && (arranged || out.view.omit_first)) {
    return std::string("--dirs cannot be combined with ") +
           (out.view.omit_first ? "--omit-first" : arranging);
  }
  if (o.dirs && (o.remove || o.link.has_value() || o.dry_run)) {
    return std::string("--dirs is a report: it cannot be combined with --delete, --link or "
                       "--dry-run");
  }
  if (o.dirs && (out.summary || out.skipped)) {
    return std::string("--dirs cannot be combined with ") + (out.summary ? "--summary" : "--skipped");
  }
  // Either option alone is useless, so both are required together. The directories then become the
  // roots of an ordinary scan.
  if (!o.unique_in.empty() || !o.against.empty()) {
    if (o.unique_in.empty()) return std::string("--against needs --unique-in");
    if (o.against.empty()) return std::string("--unique-in needs --against DIR");
    // Has to run before the two lines that fill o.paths, which would otherwise look like PATHs the
    // user typed.
    if (!o.paths.empty() || !o.files_from.empty()) {
      return std::string("--unique-in scans its directory and those of --against: no PATH "
                         "or --files-from");
    }
    // Picks the first conflicting option in this fixed order, not in typed order, and stays
    // nullptr when there is none.
    const char* other = o.remove ? "--delete" : o.link ? "--link" : o.dry_run ? "--dry-run"
                        : o.dirs ? "--dirs" : o.isolate ? "--isolate"
                        : !o.reference.empty() ? "--reference" : out.summary ? "--summary"
                        : out.skipped ? "--skipped" : arranged ? arranging
                        : out.view.omit_first ? "--omit-first" : script ? "--format sh"
                                                                        : nullptr;
    if (other) return std::string("--unique-in cannot be combined with ") + other;
    // The directory being asked about is put first and those it is compared with follow in typed
    // order.
    o.paths.push_back(o.unique_in);
    o.paths.insert(o.paths.end(), o.against.begin(), o.against.end());
  }
  // A JSON plan is exempt, as it is for --sort above; only the library's own document cannot be
  // narrowed to some of its groups.
  if ((o.isolate || !o.reference.empty()) && !plan_json && out.format == Format::kJson) {
    return std::string(o.isolate ? "--isolate" : "--reference") +
           " cannot be combined with --json (the library's document as it is; --format jsonl "
           "writes the groups)";
  }
  if ((o.isolate || !o.reference.empty()) && o.dirs) {
    return std::string("--dirs cannot be combined with ") +
           (o.isolate ? "--isolate" : "--reference");
  }
  // o.keep holds the last choice of either --keep or --order, so this is tested after parsing and
  // not in the functions that set it.
  if (o.reverse && o.keep == zandle_actions::Keep::kOriginal) {
    return std::string("--reverse cannot be combined with --keep original");
  }
  if (o.interactive) {
    if (!o.remove && !o.link) return std::string("--interactive needs --delete or --link");
    // All three make the questions pointless: --yes answers them in advance, while a dry run and a
    // script change nothing themselves.
    if (o.yes || o.dry_run || script) {
      return std::string("--interactive cannot be combined with ") +
             (o.yes ? "--yes" : o.dry_run ? "--dry-run" : "--format sh") +
             " (it asks for each group)";
    }
  }
  if (o.null_input && o.files_from.empty()) return std::string("--null needs --files-from");
  if (!o.from.empty()) {
    if (!o.paths.empty() || !o.files_from.empty()) {
      return std::string("--from reads the roots of the saved scan: no PATH or --files-from");
    }
    // scan_option holds the first scan option typed, whatever its value. "--from scan.json
    // --min-size 1" is therefore refused even though 1 is the default.
    const char* other = !o.scan_option.empty() ? o.scan_option.c_str()
                        : o.facts               ? "--facts"
                        : !o.unique_in.empty()  ? "--unique-in"
                                                : nullptr;
    if (other) {
      return std::string(other) + " cannot be combined with --from (the saved scan is read, "
             "not made again)";
    }
  }
  // A dry run with --json writes the plan in place of the results document, so there would be
  // nowhere to put the facts.
  if (o.facts && (out.format != Format::kJson || plan_json)) {
    return std::string("--facts needs --json (the results document) and no --dry-run");
  }
  // Runs late because it relies on remove and the format being settled above, and so that a direct
  // conflict is reported before an option that merely has no effect.
  if (auto e = check_meaning(o)) return e;
  // A plain report may default to the current directory, but a run that changes files must name
  // its target. This works because parse_into adds the "." only after this function has returned.
  if ((o.remove || o.link) && o.paths.empty() && o.files_from.empty() && o.from.empty()) {
    return std::string(o.trash ? "--trash" : o.remove ? "--delete" : "--link") +
           " needs the PATH to work on (write . for the current directory)";
  }
  return std::nullopt;
}

// "-x,--exclude" as --help shows it: "-x, --exclude", or "    --min-size".
std::string shown_names(const Row& r) {
  std::string n = r.names;
  size_t comma = n.find(',');
  // The four spaces are as wide as "-x, ", so the long names line up in one column.
  if (comma == std::string::npos) return "    " + n;
  return n.substr(0, comma) + ", " + n.substr(comma + 1);
}

// The long name of a row ("--exclude").
std::string long_name(const Row& r) {
  std::string n = r.names;
  size_t comma = n.find(',');
  return comma == std::string::npos ? n : n.substr(comma + 1);
}

// The option a missing value belongs to: CLI11 only finds one missing at
// the very end of the command line, so it is the last argument as typed
// ("--min-size", or the last letter of "-qj").
std::string option_at_end(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  const std::string& a = args.back();
  // Anything from '=' on is cut off; without one, find gives npos and substr keeps the whole
  // argument.
  if (a.compare(0, 2, "--") == 0) return a.substr(0, a.find('='));
  return std::string("-") + a.back();
}

// The first "--flag=value" on the command line whose flag takes no value.
std::string flag_with_value(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    // What follows a bare "--" is a path even if it looks like an option.
    if (a == "--") break;
    if (a.compare(0, 2, "--") != 0 || a.find('=') == std::string::npos) continue;
    std::string name = a.substr(0, a.find('='));
    for (const Row& r : rows()) {
      // Rows with a value are passed over, the optional kind included, so "--cache=x" is never
      // blamed here while "--quiet=1" gives "--quiet".
      if (!r.value && long_name(r) == name) return name;
    }
  }
  return "";
}

// Works in three passes: CLI11 splits the arguments, each occurrence is applied to o, and the
// finished whole is checked. On an error it returns at once and o keeps whatever was applied
// before.
std::optional<std::string> parse_into(Options& o, const std::vector<std::string>& args) {
  CLI::App app{"", "zandle"};
  app.set_help_flag();        // --help is a row of the table, listed with the rest
  app.allow_extras(true);     // unknown options are reported below, in our words
  std::map<const CLI::Option*, const Row*> row_of;
  for (const Row& r : rows()) {
    // an optional value only as --name=VALUE: a PATH after it is a PATH
    CLI::Option* opt = optional_value(r) ? app.add_flag(r.names + std::string("{") + kNoValue + "}")
                       : r.value ? app.add_option(r.names)->type_name(r.value)->expected(1)
                                 : app.add_flag(r.names)->disable_flag_override();
    // Keeps every occurrence's value. CLI11's other policies reject or drop repeats, and the
    // replay below takes one stored result per occurrence.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // The address stays valid because the table is a static that never changes.
    row_of[opt] = &r;
  }
  std::vector<std::string> unused;
  // Gives CLI11 a list so that it accepts any number of PATHs. The vector itself is not read; the
  // loop below takes the paths from the option's results, in order with everything else.
  CLI::Option* paths = app.add_option("PATH", unused);

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch&) {
    // CLI11 throws the same exception for a flag that was given a value and for an option that
    // lacks one. The first case can be found by looking through the arguments, so it is tried
    // first and the other is what remains.
    std::string name = flag_with_value(args);
    if (!name.empty()) return "option " + in_quotes(name) + " takes no value";
    return "option " + in_quotes(option_at_end(args)) + " needs a value";
  } catch (const CLI::ParseError& e) {
    return std::string(e.what());
  }
  // Plain words have gone to PATH, so what is left over are options no row matches. "--foo=3" is
  // reported as '--foo'.
  for (const std::string& extra : app.remaining()) {
    if (extra == "--") continue;
    return "unknown option " + in_quotes(extra.substr(0, extra.find('=')));
  }

  // Each occurrence in the order it was typed, so that the first mistake is
  // the one reported and a later value overrides an earlier one.
  std::map<const CLI::Option*, size_t> next;
  for (const CLI::Option* opt : app.parse_order()) {
    // The counter starts at 0 for each option and steps through its results in parallel with
    // parse_order. For "--keep newest -q --keep oldest" it reads results 0 and 1 of --keep, and
    // oldest is applied last.
    const std::string& value = opt->results()[next[opt]++];
    std::optional<std::string> e;
    if (opt == paths) {
      e = add_path(o, value);
    } else {
      const Row& row = *row_of.at(opt);
      e = row.apply(o, value);
      // Remembers only the first scan option that was applied without error; check_combinations
      // names it if --from was given too.
      if (!e && o.scan_option.empty() && std::string(row.group) == "Scan") {
        o.scan_option = long_name(row);
      }
    }
    if (e) return e;
  }
  if (auto e = check_combinations(o)) return e;
  // Placed after the checks so that they can still see that no PATH was typed. A --files-from list
  // or a saved scan brings its own roots and gets no default.
  if (o.paths.empty() && o.files_from.empty() && o.from.empty()) o.paths.push_back(".");
  return std::nullopt;
}

}  // namespace

// Look at error before using options: after a failure they may be half filled and their
// combinations unchecked.
ParseResult parse_args(const std::vector<std::string>& args) {
  ParseResult r;
  r.error = parse_into(r.options, args);
  return r;
}

// Splits an optional suffix, in either case, from a whole number and multiplies: "10K" gives 10 *
// 1024 = 10240 and "2mb" gives 2000000. Fractions, signs and blanks are refused by parse_count.
std::optional<int64_t> parse_size(const std::string& text) {
  struct Suffix {
    const char* text;
    int64_t unit;
  };
  static const Suffix kSuffixes[] = {
      {"kib", int64_t{1} << 10}, {"mib", int64_t{1} << 20}, {"gib", int64_t{1} << 30},
      {"tib", int64_t{1} << 40}, {"kb", 1000},              {"mb", 1000000},
      {"gb", 1000000000},        {"tb", 1000000000000},     {"k", int64_t{1} << 10},
      {"m", int64_t{1} << 20},   {"g", int64_t{1} << 30},   {"t", int64_t{1} << 40},
  };
  std::string lower;
  // Lowers ASCII letters by hand, so the locale has no say. The length does not change, so a
  // position in lower is also valid in text.
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string digits = text;
  int64_t unit = 1;
  for (const Suffix& s : kSuffixes) {
    size_t n = std::char_traits<char>::length(s.text);
    // Strictly longer, so at least one character is left for the number. A bare "K" matches no
    // suffix and fails as a number.
    if (lower.size() > n && lower.compare(lower.size() - n, n, s.text) == 0) {
      digits = text.substr(0, text.size() - n);
      unit = s.unit;
      break;
    }
  }
  auto v = parse_count(digits);
  // Tests by division because the product itself could overflow. For T the limit is INT64_MAX /
  // 2^40 = 8388607, so "8388607T" passes and "8388608T", which would be 2^63, is refused.
  if (!v || *v > INT64_MAX / unit) return std::nullopt;
  return *v * unit;
}

// Writes the roots as a JSON array, in order. The text must be sent with the options from
// options_json, whose escaped_roots tells the library how to read it.
std::string dirs_json(const std::vector<std::string>& paths) {
  // A path of printable ASCII other than '"' and '\\' is the same in
  // every form; only the others go through the escapes.
  const auto plain = [](const std::string& p) {
    for (const char c : p) {
      // Holds whether char is signed or not: a byte of 0x80 or more is either negative, and so
      // below 0x20, or above 0x7e. A backslash counts as special because the escaped form doubles
      // it.
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
  };
  // Two brackets, then for each path its bytes, two quotes and a comma. "a" and "bc" reserve 2 + 4
  // + 5 = 11 for the 10 characters written. Escaped paths may need more, and the string then grows
  // by itself.
  size_t bytes = 2;
  for (const std::string& p : paths) bytes += p.size() + 3;
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    if (plain(paths[i])) {
      out += '"';
      out += paths[i];
      out += '"';
    } else {
      // Two layers in this order: escaped_path turns any bytes into text, then json_string quotes
      // that text, so the backslashes the first one adds are escaped again for JSON.
      out += json_string(escaped_path(paths[i]));  // under "escaped_roots"
    }
  }
  out += ']';
  return out;
}

// Expects options that parse_args accepted. Limits and filters that were not set are left out of
// the object instead of being sent with a made-up value.
std::string options_json(const Options& o) {
  std::string out = "{\"min_size\":" + std::to_string(o.min_size) +
                    ",\"follow_symlinks\":" + (o.follow_symlinks ? "true" : "false") +
                    ",\"max_files\":" + std::to_string(o.max_files) +
                    ",\"threads\":" + std::to_string(o.threads) + ",\"exclude\":" +
                    strings(o.excludes);
  // Files that cannot be read are counted, not lost; names that are not
  // UTF-8 are walked and written in the library's escaped form, and only
  // they (a UTF-8 name is written as it is); the roots travel in that
  // form, so that any name can be one.
  out += ",\"report_unreadable\":true,\"non_utf8_names\":\"mark\",\"escaped_roots\":true";
  if (o.max_size) out += ",\"max_size\":" + std::to_string(*o.max_size);
  if (o.one_file_system) out += ",\"one_file_system\":true";
  if (o.skip_hidden) out += ",\"skip_hidden\":true";
  // Zero means that --max-depth was not given; set_max_depth accepts nothing below 1.
  if (o.max_depth > 0) out += ",\"max_depth\":" + std::to_string(o.max_depth);
  if (!o.names.empty()) out += ",\"include\":" + strings(o.names);
  if (!o.exclude_globs.empty()) out += ",\"exclude_glob\":" + strings(o.exclude_globs);
  // Files to change are checked against the library's own look at them
  // when it read the bytes, not against a look taken after the scan. (A
  // dry run or a script changes nothing: a look now serves its plan, and
  // the facts would triple the document.)
  // --facts saves them with the document, to act on later (--from).
  if (((o.remove || o.link) && !o.dry_run && o.output.format != Format::kSh) || o.facts) {
    out += ",\"file_facts\":true";
  }
  if (!o.cache.empty()) out += ",\"cache\":" + json_string(o.cache);
  return out + "}";
}

// Only works out a name and creates nothing. An XDG_CACHE_HOME of /tmp/c gives
// /tmp/c/zandle/cache.db.
std::string default_cache_path() {
  // XDG: a relative XDG_CACHE_HOME is to be ignored
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/zandle/cache.db";
  const char* home = std::getenv("HOME");
  // HOME must be absolute too; otherwise the cache would depend on the directory the tool was
  // started in.
  if (home && home[0] == '/') return std::string(home) + "/.cache/zandle/cache.db";
  return "";
}

constexpr char kUsageLine[] = "Usage: zandle [OPTIONS] [PATH...]\n";

const char* short_usage_text() {
  // Static so that the returned pointer stays valid for the rest of the program.
  static const std::string kText =
      std::string(kUsageLine) + "Try 'zandle --help' for the options.\n";
  return kText.c_str();
}

// Goes over the table twice: first to find the widest left column, then to print each row padded
// to it.
std::string usage_text(bool with_ui) {
  std::string out =
      std::string(kUsageLine) +
      "Find files with identical content under each PATH (default: the current\n"
      "directory) and, if asked, remove all copies but one. SIZE is a number of\n"
      "bytes, with K, M, G, T for powers of 1024 or KB, MB, GB, TB for powers of 1000.\n";
  size_t width = 0;
  for (const Row& r : rows()) {
    // Must add up the same pieces as left is built from in the second loop. An optional value has
    // no space before it, since it is written "--cache[=PATH]".
    size_t w = shown_names(r).size() +
               (r.value ? (optional_value(r) ? 0 : 1) + std::char_traits<char>::length(r.value) : 0);
    width = std::max(width, w);
  }
  // A start value that no row uses as its group. An empty string would hide the change if the
  // table began with the rows that have no heading.
  std::string group = "-";
  for (const Row& r : rows()) {
    if (group != r.group) {
      group = r.group;
      // The last rows, help and version, have an empty group: they are set off by a blank line
      // without a heading.
      out += group.empty() ? "\n" : "\n" + group + ":\n";
    }
    std::string left = shown_names(r);
    if (r.value) left += std::string(optional_value(r) ? "" : " ") + r.value;
    // width is the maximum over the same strings, so the unsigned subtraction cannot wrap. With "
    // --exclude-glob GLOB" the widest at 23, "-x, --exclude PATTERN" at 21 gets 23 - 21 + 2 = 4
    // spaces.
    out += "  " + left + std::string(width - left.size() + 2, ' ') + r.help + "\n";
  }
  out +=
      "\n"
      "A --name GLOB with a / is matched against the path below the PATH, **/ standing\n"
      "for any directories. Formats: text for people (names escaped); json, the\n"
      "library's document; fdupes, the paths as raw bytes, a blank line after each\n"
      "group; csv with a group,size,path header; jsonl, one object per group. JSON and\n"
      "CSV write a name that is not UTF-8 escaped (\\xFF, a backslash doubled).\n"
      "With --dry-run, json and jsonl write the plan (each member's step); sh writes\n"
      "the plan as a shell script that checks each file before it acts.\n"
      "\n"
      "Exit status: 0 done; 1 the scan failed, every PATH was missing or unreadable,\n"
      "or a change was refused or failed; 2 bad usage; 3 duplicates were found and\n"
      "the option --exit-duplicates was given; 130 interrupted.\n";
  out += "\nzandle undo [--dry-run] LOG puts back what a --log recorded, where it can (see\n"
         "zandle undo --help); to scan a directory named undo, write ./undo.\n";
  // The caller decides whether the ui command is mentioned; the rest of the text is the same
  // either way.
  if (with_ui) {
    out += "\nzandle ui [OPTIONS] [DIR...] serves the local web page (see zandle ui --help);\n"
           "to scan a directory named ui, write ./ui.\n";
  }
  return out;
}

}  // namespace zandle_cli
