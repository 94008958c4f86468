// The change log (--log): one JSON line per change made, so that a log can
// be read back (zandle undo) from any directory. Internal to the actions
// library.
//
// A change line (keys in this order):
//   {"time":T,"run":{"cwd":DIR,"roots":[ROOT,...]},     (a run's first line)
//    "action":A,"path":P,"kept":K,"size":N,"inode":N,
//    "hash":H,"mode":N,"uid":N,"gid":N,"mtime_ns":N,      (links and trash)
//    "trash":FILE,"info":FILE}                             (trash)
// The first line of each run (each session, with the C functions each
// call) says where it ran and on which roots, so that relative paths can
// be replayed; the other lines have the original keys first, so that
// readers of the first form read them as before. T is UTC
// ("2024-05-01T12:00:00Z"); paths are the library's escaped form of their
// bytes as JSON strings; H the kept copy's whole-content XXH64 as the
// results document writes it; mode, uid, gid and mtime_ns those of the
// duplicate's file before the change.
//
// So that no change goes unrecorded on a file system that fills up, room
// for the next lines is set aside beforehand (fallocate, keeping the file's
// size): when none can be had, the change is not made. Where a file system
// cannot set room aside, a line that then cannot be written is told at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "actions.h"
#include "base/fd.h"

namespace zandle_actions {

class ChangeLog {
 public:
  // Opens (or makes) the file for appending; false with errno.
  bool open(const std::string& path);
  bool is_open() const { return static_cast<bool>(fd_); }
  const std::string& path() const { return path_; }

  // Room for the next line, set aside before a change is made; false with
  // *error naming the log and the system's reason.
  bool make_room(std::string* error);
  // A change made, by a run on `roots`. False with *error when the line
  // could not be written.
  struct Change {
    Action action;
    std::string path, kept;  // the files' bytes
    int64_t size = 0;
    uint64_t inode = 0;
    std::string hash;  // the kept copy's content hash, "" when unknown
    Identity before;   // the duplicate's file before the change
    std::string trash, info;  // kTrash: where the file and its .trashinfo went
  };
  bool change_line(const Change& c, const std::vector<std::string>& roots, std::string* error);

 private:
  bool write_line(const std::string& line, std::string* error);

  zandle_base::unique_fd fd_;
  std::string path_;
  bool ran_ = false;
  bool can_reserve_ = true;
  int64_t end_ = 0;       // the file's size as far as this log knows
  int64_t reserved_ = 0;  // room set aside up to here
};

}  // namespace zandle_actions
