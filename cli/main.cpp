// zandle: find duplicate files and remove chosen copies, through the
// library's public interface only.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "args.h"
#include "base/path.h"
#include "base/spread.h"
#include "dirs.h"
#include "format.h"
#include "interactive.h"
#include "paths.h"
#include "plan.h"
#include "plan_json.h"
#include "progress.h"
#include "reference.h"
#include "saved.h"
#include "scope.h"
#include "report.h"
#include "scan.h"
#include "undo_cmd.h"
#include "script.h"
#include "zandle.h"

namespace {

using namespace zandle_cli;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDuplicates = 3;
constexpr int kExitInterrupted = 130;
#ifdef ZANDLE_UI_PROGRAM
constexpr bool kWithUi = true;
#else
constexpr bool kWithUi = false;
#endif

// The signal may arrive on any thread of the process - the library's
// workers included - so the flag is a lock-free atomic, not a
// sig_atomic_t, which is only safe for a handler on the reading thread.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

extern "C" void on_sigint(int) { g_interrupted.store(1); }

// Without SA_RESTART, so that a sleep or a read at the prompt returns at
// once and the main loop can cancel. A second Ctrl-C ends the process the
// usual way, should the cancel ever take too long.
void catch_sigint() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

// The live progress line on stderr, redrawn in place when its text changes.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { clear(); }

  void show(int progress, double elapsed, const zandle_actions::ScanStatus* status) {
    if (!enabled_) return;
    const char* phase = progress < ZANDLE_PROGRESS_GROUPING  ? "collecting files"
                        : progress < ZANDLE_PROGRESS_RESULTS ? "grouping"
                                                             : "writing";
    char text[192];
    int n = std::snprintf(text, sizeof text, "zandle: %s %3d%%  %s", phase, progress,
                          duration(elapsed).c_str());
    // The status of the stage the progress value is in (a look may be a
    // tenth of a second old).
    const bool walking = progress < ZANDLE_PROGRESS_GROUPING;
    const bool grouping = !walking && progress < ZANDLE_PROGRESS_RESULTS;
    const bool fits = status && (walking ? status->stage == "walk"
                                         : grouping && (status->stage == "partial" ||
                                                        status->stage == "contents"));
    if (fits && n > 0 && static_cast<size_t>(n) < sizeof text) {
      const std::string more = detail(*status);
      std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s", more.c_str());
    }
    if (shown_ == text) return;
    // pad over the end of a longer previous line
    std::string line = "\r" + std::string(text);
    if (shown_.size() > line.size() - 1) line.append(shown_.size() - (line.size() - 1), ' ');
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = text;
  }

  void clear() {
    if (shown_.empty()) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_.size()), "");
    std::fflush(stderr);
    shown_.clear();
  }

 private:
  // "3.4s", or "1:02" from a minute on.
  static std::string duration(double seconds) {
    char buf[32];
    if (seconds < 60) {
      std::snprintf(buf, sizeof buf, "%.1fs", seconds);
    } else {
      auto s = static_cast<long>(seconds);
      std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
  }

  // What the stage has done: the files collected; for the stages that read,
  // the bytes and files read of how many, and the time left at the rate so
  // far once it can be told.
  static std::string detail(const zandle_actions::ScanStatus& s) {
    if (s.stage == "walk") {
      return s.files_done > 0 ? "  " + std::to_string(s.files_done) + " files" : "";
    }
    if ((s.stage != "partial" && s.stage != "contents") || s.bytes_total < 0) return "";
    std::string out = std::string(s.stage == "partial" ? "  first bytes: " : "  contents: ") +
                      human_size(s.bytes_done) + " of " + human_size(s.bytes_total);
    if (s.files_total >= 0) {
      out += ", " + std::to_string(s.files_done) + " of " + std::to_string(s.files_total) +
             " files";
    }
    const double spent = static_cast<double>(s.stage_time_ns()) / 1e9;
    if (spent >= 1 && s.bytes_done > 0 && s.bytes_total > s.bytes_done) {
      const double left = spent * static_cast<double>(s.bytes_total - s.bytes_done) /
                          static_cast<double>(s.bytes_done);
      out += ", about " + duration(left) + " left";
    }
    return out;
  }

  bool enabled_;
  std::string shown_;
};

// --stats: the time each stage of the scan took, on stderr.
void print_stage_times(const std::vector<int64_t>& stage_ns) {
  if (stage_ns.empty()) return;
  std::string line = "zandle: stage times:";
  for (size_t i = 0; i < stage_ns.size() && i < 5; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %.3fs", i ? "," : "", zandle_actions::kStageNames[i],
                  static_cast<double>(stage_ns[i]) / 1e9);
    line += buf;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The terminal to ask on: stdin when it is one, else the controlling
// terminal. -1 when there is none.
int open_terminal() {
  if (isatty(STDIN_FILENO)) return dup(STDIN_FILENO);
  return open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
}

enum class Answer { kYes, kNo, kInterrupted };

Answer ask(int tty, const std::string& question) {
  int out = isatty(STDERR_FILENO) ? STDERR_FILENO : tty;
  if (write(out, question.data(), question.size()) < 0) return Answer::kNo;
  std::string line;
  char c;
  while (true) {
    // A Ctrl-C that comes just before the read would not end it: wait in
    // short steps and look at the flag between them.
    if (g_interrupted) return Answer::kInterrupted;
    struct pollfd pfd = {tty, POLLIN, 0};
    int ready = poll(&pfd, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    ssize_t n = read(tty, &c, 1);
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    if (n < 0 && g_interrupted) return Answer::kInterrupted;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  size_t i = line.find_first_not_of(" \t");
  bool yes = i != std::string::npos && (line[i] == 'y' || line[i] == 'Y');
  return yes ? Answer::kYes : Answer::kNo;
}

// Files are to change now (not --format sh, which writes a script instead).
bool acting(const Options& o) {
  return (o.remove || o.link.has_value()) && o.output.format != Format::kSh;
}

// A plan is made: to act, to show it, or to write it as a script.
bool planning(const Options& o) {
  return acting(o) || o.dry_run || o.output.format == Format::kSh;
}

zandle_actions::ActOptions act_options(const Options& o) {
  zandle_actions::ActOptions options;
  options.recompare = !o.no_recompare;
  options.relative = o.relative;
  return options;
}

// --interactive: the question is asked per group, on the terminal.
int act_interactively(const Options& o, zandle_actions::Session& session,
                      zandle_actions::Action action) {
  int tty = open_terminal();
  if (tty < 0) {
    std::fputs("zandle: --interactive needs a terminal to ask on; nothing changed\n", stderr);
    return kExitUsage;
  }
  if (!o.log.empty() && !session.set_log(o.log)) {
    std::fprintf(stderr, "zandle: cannot open the log %s: %s; nothing changed\n",
                 shown_path(o.log).c_str(), std::strerror(errno));
    close(tty);
    return kExitFailed;
  }
  ActOutcome done = act_per_group(session, policy_of(o), action, act_options(o), tty,
                                  g_interrupted, stdout, stderr);
  close(tty);
  print_outcome(stdout, done, action);
  if (done.interrupted) return kExitInterrupted;
  return done.left_total || done.log_failures ? kExitFailed : kExitOk;
}

// r holds the library's paths in its escaped form, below the roots as
// passed; the actions work on their bytes, and each path is shown as its
// root was typed. found: the plan counts duplicates.
int act_on_duplicates(const Options& o, Results r, const std::vector<Root>& roots,
                      const std::vector<std::string>& passed, bool& found) {
  paths_as_typed_skipped(r, roots);
  zandle_actions::Session session(std::move(r), passed, o.follow_symlinks);
  session.set_swept();  // before the scan
  const zandle_actions::Action action = action_of(o);
  const zandle_actions::Policy policy = policy_of(o);
  if (o.interactive) return act_interactively(o, session, action);
  if (o.dry_run && (o.output.format == Format::kJson || o.output.format == Format::kJsonl)) {
    const zandle_actions::Plan plan = session.plan(policy, action);
    found = tally_of(plan, session.results()).totals.groups > 0;
    // The paths as typed, in the library's escaped form, as --json has them.
    const TypedPaths typed(roots, false);
    Results shown;
    for (const auto& g : session.results().groups) {
      Group copy;
      copy.hash = g.hash;
      copy.size = g.size;
      for (const auto& f : g.files) copy.files.push_back(marked_path(typed(f)));
      shown.groups.push_back(std::move(copy));
    }
    write_plan_json(stdout, shown, plan, action, o.output.format == Format::kJsonl);
    return kExitOk;
  }
  if (o.output.format == Format::kSh) {
    const zandle_actions::Plan plan = session.plan(policy, action);
    found = tally_of(plan, session.results()).totals.groups > 0;
    ScriptOptions script;
    script.recompare = !o.no_recompare;
    script.relative = o.relative;
    write_script(stdout, session, plan, action, script);
    return kExitOk;
  }
  const TypedPaths typed(roots, false);
  const PlanTally plan = print_plan(stdout, session, policy, action, typed);
  found = plan.totals.groups > 0;
  if (o.output.verbose) print_skipped(stdout, session.results());
  print_summary(stdout, session.results(), plan.totals);
  print_plan_line(stdout, plan, action);
  if (o.dry_run) {
    std::puts(action == zandle_actions::Action::kRemove ? "Dry run: nothing removed."
                                                        : "Dry run: nothing changed.");
    return kExitOk;
  }
  if (plan.acts == 0 && !plan.skips) return kExitOk;

  if (!o.yes && plan.acts > 0) {
    std::fflush(stdout);
    int tty = open_terminal();
    if (tty < 0) {
      std::fputs("zandle: no terminal to confirm the removal on; nothing removed "
                 "(use --yes)\n", stderr);
      return kExitUsage;
    }
    Answer a = ask(tty, question(plan, action));
    close(tty);
    if (a == Answer::kInterrupted) {
      std::fputc('\n', stderr);  // end the prompt's line
      return kExitInterrupted;
    }
    if (a == Answer::kNo) {
      std::puts(action == zandle_actions::Action::kRemove ? "Nothing removed." : "Nothing changed.");
      return kExitOk;
    }
  }

  if (!o.log.empty() && !session.set_log(o.log)) {
    std::fprintf(stderr, "zandle: cannot open the log %s: %s; nothing changed\n",
                 shown_path(o.log).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  const zandle_actions::ActOptions options = act_options(o);
  std::fflush(stdout);
  StatusLine line(!o.quiet && isatty(STDERR_FILENO));
  ActOutcome done = carry_out(session, policy, plan.acts, action, options, g_interrupted, stderr,
                              action_progress(line, action), typed);
  line.clear();
  print_outcome(stdout, done, action);
  if (done.interrupted) return kExitInterrupted;
  return done.left_total || done.log_failures ? kExitFailed : kExitOk;
}

// The roots as the library is to get them when files are to change: one
// written with a "." or ".." component in its canonical form, so that the
// plan holds no path the guard refuses.
std::vector<std::string> roots_for_action(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    bool dots = false;
    size_t pos = 0;
    while (pos <= p.size()) {
      size_t slash = p.find('/', pos);
      if (slash == std::string::npos) slash = p.size();
      std::string c = p.substr(pos, slash - pos);
      dots = dots || c == "." || c == "..";
      pos = slash + 1;
    }
    std::unique_ptr<char, decltype(&std::free)> real(dots ? realpath(p.c_str(), nullptr) : nullptr,
                                                     &std::free);
    out.push_back(real ? std::string(real.get()) : p);
  }
  return out;
}

// A --prefer directory or a --protect path that is not there would quietly
// choose or protect nothing: refused before the scan. (--protect takes a
// file too.)
bool check_dirs(const Options& o) {
  for (const auto* list : {&o.prefer, &o.protect}) {
    const bool prefer = list == &o.prefer;
    for (const auto& d : *list) {
      struct stat st;
      const char* why = nullptr;
      if (stat(d.c_str(), &st) != 0) {
        why = std::strerror(errno);
      } else if (prefer && !S_ISDIR(st.st_mode)) {
        why = "not a directory";
      }
      if (why) {
        std::fprintf(stderr, "zandle: %s %s: %s\n", prefer ? "--prefer" : "--protect",
                     shown_path(d).c_str(), why);
        return false;
      }
    }
  }
  return true;
}

// A path made absolute against the working directory, its "." components
// and repeated slashes dropped (no link resolved).
std::string lexical(const std::string& p) {
  std::string abs = p;
  if (p.empty() || p[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    abs = std::string(cwd ? cwd.get() : "") + "/" + p;
  }
  std::string out;
  size_t pos = 0;
  while (pos <= abs.size()) {
    size_t slash = abs.find('/', pos);
    if (slash == std::string::npos) slash = abs.size();
    const std::string c = abs.substr(pos, slash - pos);
    if (!c.empty() && c != ".") out += "/" + c;
    pos = slash + 1;
  }
  return out.empty() ? "/" : out;
}

bool overlap(const std::string& a, const std::string& b) {
  return zandle_base::is_below(a, b) || zandle_base::is_below(b, a);
}

// A --prefer or --protect path that shares nothing with any root (neither
// below one nor holding one) would choose or protect nothing: refused. As
// written first; then, for a path spelled through links, canonical.
bool check_dirs_meet_roots(const Options& o, const std::vector<Root>& roots) {
  for (const auto* list : {&o.prefer, &o.protect}) {
    for (const auto& d : *list) {
      const std::string dir = lexical(d);
      bool meets = false;
      for (size_t i = 0; i < roots.size() && !meets; ++i) meets = overlap(dir, lexical(roots[i].passed));
      std::unique_ptr<char, decltype(&std::free)> real(meets ? nullptr : realpath(d.c_str(), nullptr),
                                                       &std::free);
      for (size_t i = 0; real && i < roots.size() && !meets; ++i) {
        std::unique_ptr<char, decltype(&std::free)> root(realpath(roots[i].passed.c_str(), nullptr),
                                                         &std::free);
        meets = root && overlap(real.get(), root.get());
      }
      if (!meets && !roots.empty()) {
        std::fprintf(stderr, "zandle: %s %s: below none of the paths scanned\n",
                     list == &o.prefer ? "--prefer" : "--protect", shown_path(d).c_str());
        return false;
      }
    }
  }
  return true;
}

// A root that gave nothing to scan, and why.
struct RootProblem {
  std::string path;  // as typed: bytes
  std::string why;
};

// The paths listed in --files-from, one per line (or NUL-separated), empty
// entries passed over, read as a stream: the list is never held whole. A
// listed path that does not exist, or that the request cannot carry, goes
// to problems instead. The exit status, with a message printed, when the
// list cannot be read or is no list of paths: a line longer than any path
// (PATH_MAX), a NUL in a list of lines, a long run of empty entries.
std::optional<int> read_list(const Options& o, std::vector<std::string>& paths,
                             std::vector<RootProblem>& problems, std::vector<LinkHint>& hints) {
  const bool from_stdin = o.files_from == "-";
  const std::string list = shown_path(o.files_from);
  int fd = from_stdin ? STDIN_FILENO : open(o.files_from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "zandle: cannot read the list of --files-from %s: %s\n", list.c_str(),
                 std::strerror(errno));
    return kExitUsage;
  }
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) close(fd);
    }
  } closer{fd, !from_stdin};
  const char sep = o.null_input ? '\0' : '\n';
  // The entries are looked at in batches, each spread over the processors
  // (one lstat by full path each is most of the cost of a long list), and
  // kept or refused in the list's order.
  constexpr size_t kBatch = 65536;
  std::vector<std::string> batch;
  std::vector<int> looked;  // per entry of the batch: errno, or -1 - its hint
  const auto look = [&] {
    looked.assign(batch.size(), 0);
    zandle_base::spread(batch.size(), [&](size_t i) {
      const std::string& path = batch[i];
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
        looked[i] = errno;
        return;
      }
      // With a trailing slash, lstat looked through a link.
      const LinkHint hint = path.back() == '/'    ? LinkHint::kUnknown
                            : S_ISLNK(st.st_mode) ? LinkHint::kLink
                            : S_ISREG(st.st_mode) ? LinkHint::kRegular
                                                  : LinkHint::kOther;
      looked[i] = -1 - static_cast<int>(hint);
    });
    for (size_t i = 0; i < batch.size(); ++i) {
      if (looked[i] >= 0) {
        problems.push_back({std::move(batch[i]), std::strerror(looked[i])});
      } else {
        paths.push_back(std::move(batch[i]));
        hints.push_back(static_cast<LinkHint>(-1 - looked[i]));
      }
    }
    batch.clear();
  };
  const auto take = [&](const std::string& path) {
    batch.push_back(path);
    if (batch.size() == kBatch) look();
  };
  const auto refuse = [&](uint64_t entry, const char* what) -> int {
    std::fprintf(stderr, "zandle: --files-from %s: entry %llu %s: not a list of paths\n",
                 list.c_str(), static_cast<unsigned long long>(entry), what);
    return kExitUsage;
  };
  std::string path;   // the entry being read
  uint64_t entry = 1;  // its number, from 1
  uint64_t empty_run = 0;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (g_interrupted) return kExitInterrupted;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "zandle: cannot read the list of --files-from %s: %s\n", list.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
    if (n == 0) break;
    for (const char* p = buf; p < buf + n;) {
      const char* end = static_cast<const char*>(std::memchr(p, sep, static_cast<size_t>(buf + n - p)));
      const char* stop = end ? end : buf + n;
      if (!o.null_input && std::memchr(p, '\0', static_cast<size_t>(stop - p))) {
        return refuse(entry, "holds a NUL byte (for a NUL-separated list add --null)");
      }
      path.append(p, static_cast<size_t>(stop - p));
      if (path.size() >= PATH_MAX) return refuse(entry, "is longer than any path (PATH_MAX)");
      if (!end) break;
      p = end + 1;
      if (path.empty()) {
        if (++empty_run >= PATH_MAX) return refuse(entry, "ends a long run of empty entries");
      } else {
        empty_run = 0;
        take(path);
        path.clear();
      }
      ++entry;
    }
  }
  if (!path.empty()) take(path);
  look();
  return std::nullopt;
}

// The words for a root, as typed, that the library passed over.
const char* root_problem(const std::string& reason, const std::string& typed) {
  struct stat st;
  if (reason == "root_missing" && lstat(typed.c_str(), &st) != 0 && errno == ENOENT) {
    return "does not exist";
  }
  if (reason == "root_missing" || reason == "opendir_failed") return "cannot be read";
  if (reason == "not_directory") return "not a directory or regular file";
  if (reason == "symlink") {
    if (stat(typed.c_str(), &st) != 0) return "a symbolic link to nothing (dangling)";
    if (S_ISREG(st.st_mode)) return "a symbolic link to a file, not followed (name the file)";
    return "a symbolic link, not to a directory";
  }
  return nullptr;
}

// An --exclude text that the spelling of a root already holds excludes
// everything below it (-x tmp with a root in /tmp): said before the scan.
void warn_excluded_roots(const Options& o, const std::vector<Root>& roots) {
  if (o.quiet || o.excludes.empty()) return;
  for (const Root& r : roots) {
    const std::string below = r.passed == "/" ? r.passed : r.passed + "/";
    for (const auto& text : o.excludes) {
      if (below.find(text) == std::string::npos) continue;
      std::fprintf(stderr, "zandle: warning: --exclude %s matches %s itself: everything below "
                   "it is excluded\n", shown_path(text).c_str(), shown_path(r.typed).c_str());
      break;
    }
  }
}

// What can be refused before the scan: better now than after a long one.
// The exit status of the refusal, or none.
std::optional<int> refused_before_scan(const Options& o) {
  if (acting(o) && !o.dry_run && !o.yes) {
    int tty = open_terminal();
    if (tty < 0) {
      std::fprintf(stderr, "zandle: %s asks for confirmation on a terminal and there is none; "
                   "add --yes to %s without asking, or --dry-run\n",
                   o.trash ? "--trash" : o.remove ? "--delete" : "--link",
                   o.trash ? "trash" : o.remove ? "remove" : "replace");
      return kExitUsage;
    }
    close(tty);
  }
  if (planning(o) && !check_dirs(o)) return kExitUsage;
  if (!check_reference_dirs(o)) return kExitUsage;
  if (acting(o) && !o.dry_run && !o.log.empty()) {
    int fd = open(o.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "zandle: cannot open the log %s: %s\n", shown_path(o.log).c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
    close(fd);
  }
  return std::nullopt;
}

// The default cache's directory, made as the XDG base directory rules ask
// (mode 0700, parents as needed). A failure is left to the scan, which then
// says that the cache cannot be created.
void make_cache_dir(const std::string& cache) {
  std::string dir = cache.substr(0, cache.rfind('/'));
  for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
    mkdir(dir.substr(0, dir.find('/', at + 1)).c_str(), 0700);
  }
}

// Says what became of the roots that gave nothing to scan: the listed
// problems and each root the library passed over. False when every root
// was missing or unreadable (the scan then failed); else the warnings are
// printed unless quiet, and the scan's results stand.
// The reason a root was passed over, by its path as passed.
using RootReasons = std::unordered_map<std::string, std::string>;

// A root's own entry is the first skip with its path (a list of many roots
// meets a long skip list: one pass over each).
RootReasons reasons_of(const Results& results) {
  RootReasons first;
  for (const auto& s : results.skipped) first.emplace(s.path, s.reason);
  return first;
}

// The same looked at here, as the walk would judge each root, for a
// summary, which lists no paths (a root known to be a regular file is
// looked at no more).
RootReasons reasons_of(const std::vector<Root>& roots, const std::vector<LinkHint>& hints) {
  RootReasons out;
  for (size_t i = 0; i < roots.size(); ++i) {
    const Root& r = roots[i];
    if (i < hints.size() && hints[i] == LinkHint::kRegular) continue;
    struct stat st;
    const char* reason = nullptr;
    if (lstat(r.passed.c_str(), &st) != 0) {
      reason = "root_missing";
    } else if (S_ISLNK(st.st_mode)) {
      reason = "symlink";  // a link to a directory is passed through "link/."
    } else if (S_ISDIR(st.st_mode)) {
      DIR* d = opendir(r.passed.c_str());
      if (d) closedir(d);
      if (!d) reason = "opendir_failed";
    } else if (!S_ISREG(st.st_mode)) {
      reason = "not_directory";
    }
    if (reason) out.emplace(r.passed, reason);
  }
  return out;
}

bool report_roots(const Options& o, const RootReasons& first_reason, int64_t scanned_files,
                  const std::vector<Root>& roots, std::vector<RootProblem> problems,
                  size_t n_roots) {
  size_t failed_roots = problems.size();
  for (const Root& r : roots) {
    auto it = first_reason.find(r.passed);
    if (it == first_reason.end()) continue;
    const std::string& reason = it->second;
    if (const char* why = root_problem(reason, r.typed)) {
      problems.push_back({r.typed, why});
      ++failed_roots;  // it gave nothing to scan
    }
  }
  if (n_roots > 0 && failed_roots == n_roots) {
    for (const auto& p : problems) {
      std::fprintf(stderr, "zandle: %s: %s\n", shown_path(p.path).c_str(), p.why.c_str());
    }
    return false;
  }
  if (!o.quiet) {
    for (const auto& p : problems) {
      std::fprintf(stderr, "zandle: warning: %s: %s, skipped\n", shown_path(p.path).c_str(),
                   p.why.c_str());
    }
    if (o.max_files > 0 && scanned_files >= o.max_files) {
      std::fprintf(stderr, "zandle: warning: stopped at --max-files %lld; the results may be "
                   "incomplete\n", static_cast<long long>(o.max_files));
    }
  }
  return true;
}

// What the results are for: the plan and the actions (on the library's
// paths below `passed`), or a report (with the paths as typed below
// `roots`). Returns the exit status.
int use_results(const Options& o, Results results, const std::vector<Root>& roots,
                const std::vector<std::string>& passed) {
  int status = kExitOk;
  bool found = false;  // duplicates, hard links of one file counted once
  if (planning(o)) {
    status = act_on_duplicates(o, std::move(results), roots, passed, found);
  } else {
    paths_as_typed(results, roots);
    if (o.facts) {  // the roots the saved document names: as typed, like its paths
      results.roots.clear();
      for (const Root& r : roots) results.roots.push_back(escaped_path(r.typed));
    }
    // The totals count the hard links of one file once.
    const bool totals = o.output.format == Format::kText || o.output.format == Format::kJson ||
                        o.output.summary || o.exit_duplicates;
    if (totals) zandle_actions::mark_hard_links(results, false);
    if (!o.unique_in.empty()) {
      status = write_unique(stdout, o, results, roots);
    } else if (o.dirs) {
      write_dirs(stdout, results, roots, o.output);
    } else {
      write_results(stdout, results, o.output);
    }
    found = totals_of(results).groups > 0;
  }
  if (status == kExitOk && o.exit_duplicates && found) status = kExitDuplicates;
  return status;
}

// --from: a saved scan stands in for the scan, its roots for the PATHs.
int run_saved(const Options& o) {
  std::string why;
  std::optional<Results> saved = load_saved(o.from, &why);
  if (!saved) {
    std::fprintf(stderr, "zandle: --from %s: %s\n", shown_path(o.from).c_str(), why.c_str());
    return kExitUsage;
  }
  zandle_actions::decode_marked(*saved);  // the tool works on the files' bytes
  catch_sigint();
  const std::vector<std::string> passed = saved->roots;
  std::vector<Root> roots;
  for (const auto& r : passed) roots.push_back({r, r});
  if (o.isolate && roots.size() < 2) {
    std::fputs("zandle: --isolate needs two roots or more to compare\n", stderr);
    return kExitUsage;
  }
  if (acting(o) && !o.dry_run) {
    for (const auto& said : zandle_actions::sweep_leftovers(passed)) {
      std::fprintf(stderr, "zandle: %s\n", shown_path(said).c_str());
    }
  }
  sort_groups(*saved, o.sort);
  zandle_actions::select_groups(*saved, passed, policy_of(o), false);
  return use_results(o, std::move(*saved), roots, passed);
}

// Only the totals are written: the scan can give them instead of its
// groups, and nothing needs the groups.
bool totals_only(const Options& o) {
  return o.output.summary && !o.output.skipped && !planning(o) && !o.dirs &&
         o.unique_in.empty() && !o.isolate && o.reference.empty();
}

// The scan of the roots (as passed), with the progress line on a terminal;
// summary: the totals alone.
ScanOutcome scan_roots(const Options& o, const std::vector<std::string>& passed, bool summary) {
  ScanOutcome scan;
  if (passed.empty()) {
    // An empty list: nothing to scan is not a failure.
    scan.status = ScanOutcome::Status::kDone;
    if (summary) {
      scan.summary = zandle_actions::Summary();
    } else {
      scan.results = Results();
    }
    return scan;
  }
  const bool line = !o.quiet && isatty(STDERR_FILENO);
  ProgressLine progress(line);
  if (o.cache_default) make_cache_dir(o.cache);
  // The status of a running scan for the line, its stage times for --stats.
  std::string request = options_json(o);
  const bool status = line || o.stats;
  if (status) request.insert(request.size() - 1, ",\"status\":true");
  if (summary) request.insert(request.size() - 1, ",\"summary_only\":true");
  return run_scan(dirs_json(passed), request, g_interrupted,
                  [&progress](int p, double elapsed, const zandle_actions::ScanStatus* s) {
                    progress.show(p, elapsed, s);
                  },
                  status, summary);
}

int run(const Options& o) {
  if (auto refused = refused_before_scan(o)) return *refused;
  if (!o.from.empty()) return run_saved(o);
  catch_sigint();
  std::vector<std::string> typed = o.paths;
  std::vector<RootProblem> problems;
  // The listed paths were looked at once already: prepare_roots need not.
  std::vector<LinkHint> hints(typed.size(), LinkHint::kUnknown);
  if (!o.files_from.empty()) {
    if (auto status = read_list(o, typed, problems, hints)) return *status;
  }
  add_reference_roots(o, typed);
  if (o.facts) typed = roots_to_save(typed);
  if (o.isolate && typed.size() < 2) {
    std::fputs("zandle: --isolate needs two PATHs or more to compare\n", stderr);
    return kExitUsage;
  }
  const size_t n_roots = typed.size() + problems.size();
  if (o.facts) hints.clear();  // the roots to save are spelled anew
  std::vector<Root> roots = prepare_roots(std::move(typed), hints);
  std::vector<std::string> passed;
  for (const Root& r : roots) passed.push_back(r.passed);
  if (planning(o)) {
    passed = roots_for_action(passed);
    for (size_t i = 0; i < roots.size(); ++i) roots[i].passed = passed[i];
  }

  if (planning(o) && !check_dirs_meet_roots(o, roots)) return kExitUsage;
  warn_excluded_roots(o, roots);
  // What runs that were killed left in these trees is put right before
  // they are scanned, so that the plan sees every file at its name.
  const bool sweeps = acting(o) && !o.dry_run;
  if (sweeps) {
    for (const auto& said : zandle_actions::sweep_leftovers(passed)) {
      std::fprintf(stderr, "zandle: %s\n", shown_path(said).c_str());
    }
  }

  const bool summary = totals_only(o);
  ScanOutcome scan = scan_roots(o, passed, summary);
  // Every way a scan can fail ends here, with the one line that says why.
  if (g_interrupted || scan.status == ScanOutcome::Status::kInterrupted) {
    return kExitInterrupted;
  }
  if (scan.status == ScanOutcome::Status::kFailed) {
    std::fprintf(stderr, "zandle: %s\n", scan.failure.c_str());
    return kExitFailed;
  }
  if (summary) {
    const zandle_actions::Summary& s = *scan.summary;
    if (!report_roots(o, reasons_of(roots, hints), s.scanned_files, roots, std::move(problems),
                      n_roots)) {
      return kExitFailed;
    }
    if (!o.quiet && !s.cache_warning.empty()) {
      std::fprintf(stderr, "zandle: warning: %s\n", s.cache_warning.c_str());
    }
    write_summary(stdout, s, o.output);
    if (o.stats) {
      std::fflush(stdout);
      print_stage_times(s.stage_ns);
    }
    return o.exit_duplicates && s.groups > 0 ? kExitDuplicates : kExitOk;
  }
  Results results = std::move(*scan.results);
  const std::vector<int64_t> stage_ns = std::move(results.stage_ns);
  sort_groups(results, o.sort);
  zandle_actions::select_groups(results, passed, policy_of(o), false);
  if (!report_roots(o, reasons_of(results), results.scanned_files, roots, std::move(problems),
                    n_roots)) {
    return kExitFailed;
  }
  if (!o.quiet && !results.cache_warning.empty()) {
    std::fprintf(stderr, "zandle: warning: %s\n", results.cache_warning.c_str());
  }

  const int status = use_results(o, std::move(results), roots, passed);
  if (o.stats) {
    std::fflush(stdout);  // after the report, on a terminal too
    print_stage_times(stage_ns);
  }
  return status;
}

}  // namespace

#ifdef ZANDLE_UI_PROGRAM
namespace {

// The subcommand "zandle ui [OPTIONS] [DIR...]" (the local web page) is a
// program of its own, which parses its arguments and serves the page; this
// tool then need not load an HTTP library. The program is ZANDLE_UI_PROGRAM
// (a path such as ../libexec/zandle/zandle-ui) from the directory of this
// executable, found through /proc/self/exe and never through PATH, so that
// nothing else of that name can be run instead. It replaces this process
// with the arguments after "ui", keeping the environment, so its output,
// exit status and signals are those of `zandle ui`. Returns only when it
// cannot be started.
int exec_ui(char** args) {
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", &self[0], self.size());
  if (n <= 0 || static_cast<size_t>(n) >= self.size()) {
    std::fprintf(stderr, "zandle: cannot find the web interface: /proc/self/exe: %s\n",
                 n < 0 ? std::strerror(errno) : "no usable path");
    return kExitFailed;
  }
  self.resize(static_cast<size_t>(n));
  // The kernel gives the executable's path with every link resolved, so the
  // leading ".." of the relative path can be taken off it by name.
  std::string dir = self.substr(0, self.rfind('/'));
  std::string rel = ZANDLE_UI_PROGRAM;
  while (rel.compare(0, 3, "../") == 0 && !dir.empty()) {
    dir.erase(dir.rfind('/'));
    rel.erase(0, 3);
  }
  std::string program = dir + "/" + rel;
  std::vector<char*> argv = {&program[0]};
  for (char** a = args; *a; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  std::fprintf(stderr, "zandle: cannot run the web interface %s: %s\n", program.c_str(),
               std::strerror(errno));
  return kExitFailed;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "undo") == 0) return zandle_cli::undo_main(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "ui") == 0) {
#ifdef ZANDLE_UI_PROGRAM
    return exec_ui(argv + 2);
#else
    std::fputs("zandle: this build has no 'ui' command (to scan a directory named ui, "
               "write ./ui)\n", stderr);
    return kExitUsage;
#endif
  }
  ParseResult parsed = parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.error) {
    std::fprintf(stderr, "zandle: %s\n%s", parsed.error->c_str(), short_usage_text());
    return kExitUsage;
  }
  const Options& o = parsed.options;
  int status;
  if (o.help) {
    std::fputs(usage_text(kWithUi).c_str(), stdout);
    status = kExitOk;
  } else if (o.version) {
    std::printf("zandle %d.%d.%d\n", ZANDLE_VERSION_MAJOR, ZANDLE_VERSION_MINOR,
                ZANDLE_VERSION_PATCH);
    status = kExitOk;
  } else {
    try {
      status = run(o);
    } catch (const std::bad_alloc&) {
      // A list or a tree too large for this machine: said, not a crash.
      std::fputs("\nzandle: out of memory\n", stderr);
      return kExitFailed;
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "zandle: cannot write the output: %s\n", std::strerror(errno));
    return status == kExitOk ? kExitFailed : status;
  }
  return status;
}
