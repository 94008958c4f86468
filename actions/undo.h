// Reading a change log (--log, see log.h) back: what can be put back is,
// newest change first. Internal to the actions library; the CLI's
// `zandle undo LOG`, the C API and the binding use it.
//
//   trash     the file goes back from the trash to its path by one rename
//             (refused when the path is taken), and its .trashinfo goes;
//   hard      the path, still a hard link of the kept copy, becomes a file
//   symbolic  of its own again (still a symbolic link to it): a copy of the
//             kept copy's bytes, with the mode, owner, group and
//             modification time it had, put in place in one step - once the
//             kept copy is seen to hold the bytes the log recorded (its
//             content hash);
//   reflink   nothing to do: the file always stayed a file of its own;
//   remove    cannot come back, and is said so.
// Relative paths are taken from the directory the run that logged them ran
// in (its first line's "run"), paths in the escaped form are decoded.
#pragma once

#include <string>
#include <vector>

namespace zandle_actions {

struct UndoStep {
  std::string path;    // the path the change was made to (its bytes)
  std::string action;  // the log's word: "remove", "hard", "symbolic", "reflink", "trash"
  bool restored = false;  // put back, or nothing was to be done
  std::string said;       // one line: what was done, or why not
};

struct UndoResult {
  std::vector<UndoStep> steps;  // newest change first
  std::string error;            // the log could not be read: nothing was done
};

// Options: with dry_run, nothing changes and each step says what would be
// done.
UndoResult undo_log(const std::string& log_path, bool dry_run = false);

}  // namespace zandle_actions
