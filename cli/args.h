// Command-line arguments of the zandle tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "actions.h"
#include "arrange.h"
#include "format.h"

namespace zandle_cli {

struct Options {
  std::vector<std::string> paths;  // "." when none is given and no --files-from
  std::string files_from;          // "": none; "-": standard input
  bool null_input = false;         // --files-from is NUL-separated
  int64_t min_size = 1;
  std::optional<int64_t> max_size;
  std::vector<std::string> excludes;
  std::vector<std::string> names;  // --name globs ("include")
  std::vector<std::string> exclude_globs;  // --exclude-glob ("exclude_glob")
  bool follow_symlinks = false;
  bool one_file_system = false;
  bool skip_hidden = false;  // -A, --no-hidden
  int64_t max_depth = 0;     // --max-depth; 0: no limit
  int64_t max_files = 0;  // 0: no limit
  int64_t threads = 0;    // 0: one per online processor
  OutputOptions output;
  bool format_given = false;
  bool exit_duplicates = false;
  bool dirs = false;  // --dirs: the report of equal directories
  SortBy sort = SortBy::kScan;  // --sort; --top is output.view.top
  bool quiet = false;
  bool stats = false;  // --stats: the stage times on stderr
  bool remove = false;  // --delete, or --trash (then trash is set too)
  bool trash = false;   // --trash: removal into the trash
  bool same_owner = false;  // --same-owner: links only where owner, group and mode agree
  bool dry_run = false;
  bool interactive = false;  // --interactive: the copy that stays asked per group
  bool isolate = false;                // --isolate
  std::vector<std::string> reference;  // --reference DIR
  std::string unique_in;               // --unique-in DIR; "" none
  std::vector<std::string> against;    // --against DIR
  bool facts = false;                  // --facts: --json with each file's identity and the roots
  std::string from;                    // --from FILE: a saved scan instead of a scan
  std::string scan_option;             // the first option of the Scan group given ("" none)
  bool yes = false;
  zandle_actions::Keep keep = zandle_actions::Keep::kFirst;  // --keep, --order
  bool reverse = false;                                      // --reverse
  // --link KIND: a link action (hard, symbolic, reflink); empty for none
  std::optional<zandle_actions::Action> link;
  bool relative = false;             // --relative: symbolic links point relatively
  std::vector<std::string> prefer;   // --prefer DIR, in order
  std::vector<std::string> protect;  // --protect DIR
  bool no_recompare = false;         // --no-recompare
  std::string log;                   // --log FILE; "" none
  std::string cache;                 // --cache[=PATH]: the cache file; "" none (--no-cache)
  bool cache_default = false;        // cache is the default file, whose directory is made
  bool help = false;
  bool version = false;
};

// The outcome of parsing: the options, or a one-line message saying what is
// wrong with the command line.
struct ParseResult {
  Options options;
  std::optional<std::string> error;
};

// args are the arguments after the program's name.
ParseResult parse_args(const std::vector<std::string>& args);

// "1024", "4K", "1M", "2G", "1T": powers of 1024 (also "4KiB"); "4KB",
// "1MB", "2GB", "1TB": powers of 1000. Letters in either case. Empty when
// the text is not a non-negative size that fits in 63 bits.
std::optional<int64_t> parse_size(const std::string& text);

// The cache file --cache names without a value: $XDG_CACHE_HOME/zandle/
// cache.db, else ~/.cache/zandle/cache.db; "" when neither is known.
std::string default_cache_path();

// The scan request texts for zandle_scan_start.
std::string dirs_json(const std::vector<std::string>& paths);
std::string options_json(const Options& o);

// The help: usage, every option on one line, exit statuses; with_ui: the
// ui command is built in.
std::string usage_text(bool with_ui);

// What follows a usage error: the usage line and where the help is.
const char* short_usage_text();

}  // namespace zandle_cli
