// `zandle undo LOG`: what a --log recorded, put back where it can be.
#include "undo_cmd.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "report.h"

namespace zandle_cli {

// Arguments are judged from left to right, and the first help option or bad argument ends the call
// before any log is read. Status 2 is for usage errors, 1 for a log that is refused or not wholly
// undone.
int undo_main(int argc, char** argv) {
  bool dry_run = false;
  std::string log;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(undo_usage_text(), stdout);
      return 0;
    }
    if (a == "--dry-run") {
      dry_run = true;
    } else if (a.size() > 1 && a[0] == '-' && log.empty()) {
      // A lone "-" does not come here but is taken as the log's name. Once a log is named, a
      // further unknown option is reported as a second log instead.
      std::fprintf(stderr, "zandle undo: unknown option %s\n%s", a.c_str(), undo_usage_line());
      return 2;
    } else if (log.empty()) {
      log = a;
    } else {
      std::fprintf(stderr, "zandle undo: one log at a time\n%s", undo_usage_line());
      return 2;
    }
  }
  // Also reached when the only name given is an empty string.
  if (log.empty()) {
    std::fprintf(stderr, "zandle undo: which log? (the FILE of --log FILE)\n%s", undo_usage_line());
    return 2;
  }
  const zandle_actions::UndoResult r = zandle_actions::undo_log(log, dry_run);
  if (!r.error.empty()) {
    std::fprintf(stderr, "zandle undo: %s; nothing changed\n", r.error.c_str());
    return 1;
  }
  size_t restored = 0;
  for (const auto& s : r.steps) {
    if (s.restored) {
      ++restored;
      std::printf("%s\n", shown_path(s.said).c_str());
    } else {
      // Flushes the lines already printed, so that both streams keep the order of the steps when
      // they go to the same place.
      std::fflush(stdout);
      std::fprintf(stderr, "zandle: %s\n", shown_path(s.said).c_str());
    }
  }
  std::printf("%s %zu of %zu %s.\n", dry_run ? "Would undo" : "Undid", restored, r.steps.size(),
              r.steps.size() == 1 ? "change" : "changes");
  // Two of three restored prints "Undid 2 of 3 changes." and gives 1. A log with no steps counts
  // as fully undone and gives 0. A dry run is judged by the same counts.
  return restored == r.steps.size() ? 0 : 1;
}

// Ends in its own newline, so the messages above print it last and add none.
const char* undo_usage_line() { return "usage: zandle undo [--dry-run] LOG\n"; }

// The first line repeats undo_usage_line; change both together.
const char* undo_usage_text() {
  return "usage: zandle undo [--dry-run] LOG\n"
         "\n"
         "Reads LOG, written by --log, and puts back what can be, newest change first:\n"
         "files moved to the trash (--trash) go back to their paths, unless a path is\n"
         "taken; hard and symbolic links become files of their own again, with the kept\n"
         "copy's bytes (once the kept copy is seen to hold the bytes the log recorded)\n"
         "and their own mode, owner and time; reflinked files stayed files of their own.\n"
         "Removed files (--delete) cannot come back: each is said so. One line per change.\n"
         "\n"
         "    --dry-run   say what would be done, change nothing\n"
         "-h, --help      show this help and exit\n"
         "\n"
         "Exit status: 0 every change undone, 1 some could not be, 2 bad usage.\n";
}

}  // namespace zandle_cli
