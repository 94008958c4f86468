// zandle: find duplicate files and remove chosen copies, through the
// library's public interface only.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "args.h"
#include "plan.h"
#include "report.h"
#include "scan.h"
#include "zandle.h"

namespace {

using namespace zandle_cli;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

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

  void show(int progress, double elapsed) {
    if (!enabled_) return;
    const char* phase = progress < 40 ? "collecting files" : progress < 96 ? "grouping" : "writing";
    char text[96];
    if (elapsed < 60) {
      std::snprintf(text, sizeof text, "zandle: %s %3d%%  %.1fs", phase, progress, elapsed);
    } else {
      auto s = static_cast<long>(elapsed);
      std::snprintf(text, sizeof text, "zandle: %s %3d%%  %ld:%02ld", phase, progress, s / 60,
                    s % 60);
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
  bool enabled_;
  std::string shown_;
};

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

int remove_duplicates(const Options& o, const Results& r) {
  Plan plan = make_plan(r, o.keep);
  print_plan(stdout, plan);
  if (o.verbose) print_skipped(stdout, r);
  print_summary(stdout, r);
  std::printf("Plan: remove %lld %s from %zu %s, freeing %s (%lld bytes)\n",
              static_cast<long long>(plan.files), plan.files == 1 ? "file" : "files",
              plan.groups.size(), plan.groups.size() == 1 ? "group" : "groups",
              human_size(plan.bytes).c_str(), static_cast<long long>(plan.bytes));
  if (o.dry_run) {
    std::puts("Dry run: nothing removed.");
    return kExitOk;
  }
  if (plan.files == 0) return kExitOk;

  if (!o.yes) {
    std::fflush(stdout);
    int tty = open_terminal();
    if (tty < 0) {
      std::fputs("zandle: no terminal to confirm the removal on; nothing removed "
                 "(use --yes)\n", stderr);
      return kExitUsage;
    }
    Answer a = ask(tty, "Remove " + std::to_string(plan.files) +
                            (plan.files == 1 ? " file" : " files") + "? [y/N] ");
    close(tty);
    if (a == Answer::kInterrupted) {
      std::fputc('\n', stderr);  // end the prompt's line
      return kExitInterrupted;
    }
    if (a == Answer::kNo) {
      std::puts("Nothing removed.");
      return kExitOk;
    }
  }

  RemovalOutcome done = carry_out(plan, g_interrupted, stderr);
  std::printf("Removed %lld %s, freed %s (%lld bytes)", static_cast<long long>(done.removed),
              done.removed == 1 ? "file" : "files", human_size(done.bytes).c_str(),
              static_cast<long long>(done.bytes));
  if (done.problems) std::printf("; %lld not removed", static_cast<long long>(done.problems));
  std::puts(done.interrupted ? "; interrupted." : ".");
  if (done.interrupted) return kExitInterrupted;
  return done.problems ? kExitFailed : kExitOk;
}

int run(const Options& o) {
  // Better to refuse now than after a long scan.
  if (o.remove && !o.dry_run && !o.yes) {
    int tty = open_terminal();
    if (tty < 0) {
      std::fputs("zandle: --delete asks for confirmation on a terminal and there is none; "
                 "add --yes to remove without asking, or --dry-run\n", stderr);
      return kExitUsage;
    }
    close(tty);
  }

  catch_sigint();
  ScanOutcome scan;
  {
    ProgressLine progress(!o.quiet && isatty(STDERR_FILENO));
    scan = run_scan(dirs_json(o), options_json(o), g_interrupted,
                    [&progress](int p, double elapsed) { progress.show(p, elapsed); });
  }
  // Every way a scan can fail ends here, with the one line that says why.
  if (g_interrupted || scan.status == ScanOutcome::Status::kInterrupted) {
    return kExitInterrupted;
  }
  if (scan.status == ScanOutcome::Status::kFailed) {
    std::fprintf(stderr, "zandle: %s\n", scan.failure.c_str());
    return kExitFailed;
  }

  if (o.json) {
    std::fputs(scan.doc.c_str(), stdout);
    std::fputc('\n', stdout);
    return kExitOk;
  }
  const Results* results = &*scan.results;
  if (!o.quiet) {
    for (const auto& s : results->skipped) {
      if (s.reason == "root_missing") {
        std::fprintf(stderr, "zandle: warning: %s: cannot be read, skipped\n",
                     shown_path(s.path).c_str());
      }
    }
  }
  if (o.remove || o.dry_run) return remove_duplicates(o, *results);
  print_report(stdout, *results, o.verbose);
  return kExitOk;
}

}  // namespace

// The subcommand "zandle ui [OPTIONS] [DIR...]" (the local web page) is
// parsed and run by run_ui, which the web host links into this program; it
// gets the arguments from "ui" on. Until it is linked, the word is refused.
int run_ui(int argc, char** argv) __attribute__((weak));

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "ui") == 0) {
    if (run_ui) return run_ui(argc - 1, argv + 1);
    std::fputs("zandle: this build has no 'ui' command (to scan a directory named ui, "
               "write ./ui)\n", stderr);
    return kExitUsage;
  }
  ParseResult parsed = parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.error) {
    std::fprintf(stderr, "zandle: %s\n%s", parsed.error->c_str(), short_usage_text());
    return kExitUsage;
  }
  const Options& o = parsed.options;
  int status;
  if (o.help) {
    std::fputs(usage_text().c_str(), stdout);
    status = kExitOk;
  } else if (o.version) {
    std::printf("zandle %d.%d.%d\n", ZANDLE_VERSION_MAJOR, ZANDLE_VERSION_MINOR,
                ZANDLE_VERSION_PATCH);
    status = kExitOk;
  } else {
    status = run(o);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "zandle: cannot write the output: %s\n", std::strerror(errno));
    return status == kExitOk ? kExitFailed : status;
  }
  return status;
}
