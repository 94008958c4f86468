// Removing a directory entry only if it is a given file, without ever
// hiding a file: the one way both the library's guarded delete and the
// hosts' actions remove. Plain POSIX, no state, no allocation but the names
// returned.
//
// A check of dirfd/name followed by unlinkat(name) removes whatever another
// process put at that name in between. So the entry is first moved into a
// holding directory closed to everyone else (0700, ".zandle-delete-PID-N"
// beside it), under its own name, and looked at there: what is looked at is
// then what is unlinked. What must not be removed is moved back, to `home`
// in the same directory when that name is free, else beside it as
// "HOME.zandle-conflict-N" (the first free N), so that it stays where a
// person finds it.
//
// A holding directory holds, at any moment, only
//   NAME       a file of the directory taken aside for the moment of its
//              removal (it belongs back at NAME if it is ever found there);
//   new/NAME   a replacement for NAME being put in place, or, after the
//              exchange, the entry it replaced (see the hosts' links).
// so that whoever finds one left by a process that was killed knows where
// each entry belongs. unlink_aside makes one for a single removal and
// removes it before returning; the hosts' actions keep one per directory for
// a whole run.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace zandle_base {

inline constexpr char kHoldPrefix[] = ".zandle-delete-";
inline constexpr char kHoldNew[] = "new";  // the replacements' directory inside
inline constexpr char kConflictInfix[] = ".zandle-conflict-";
inline constexpr char kTempInfix[] = ".zandle-new-";  // temporary names of earlier versions

struct aside_want {
  dev_t dev;
  ino_t ino;
  // With check_data, also the size and the modification time (both survive
  // a rename, unlike the ctime).
  bool check_data;
  off_t size;
  struct timespec mtime;
};

enum class aside_result {
  kRemoved,   // the entry was `want` and is gone
  kNotOurs,   // it was something else, and stands at `home` or conflict_name
  kFailed,    // a system call failed (errno kept in err); see conflict_name / lost
};

struct aside_outcome {
  aside_result result = aside_result::kFailed;
  int err = 0;
  struct stat found {};     // the entry as seen in the holding directory
  bool seen = false;        // `found` is filled
  // When not removed and moved: the name in dirfd it now has ("" when it
  // never moved, or stands at `home`).
  std::string conflict_name;
  // Could be neither removed nor moved back: it stays in the holding
  // directory, at held_at ("HOLD/NAME", relative to dirfd).
  bool lost = false;
  std::string held_at;
};

// "NAME" + suffix, the name cut short so that the whole fits in NAME_MAX.
inline std::string side_name(const std::string& name, const std::string& suffix) {
  size_t keep = name.size();
  if (keep + suffix.size() > NAME_MAX) keep = suffix.size() < NAME_MAX ? NAME_MAX - suffix.size() : 0;
  return name.substr(0, keep) + suffix;
}

// The pid in a holding directory's name ".zandle-delete-PID-N", or 0 when
// the name is no such thing.
inline long holding_dir_pid(std::string_view name) {
  const std::string_view prefix(kHoldPrefix);
  if (name.substr(0, prefix.size()) != prefix) return 0;
  const std::string rest(name.substr(prefix.size()));
  char* end = nullptr;
  const long pid = strtol(rest.c_str(), &end, 10);
  if (pid <= 0 || *end != '-' || end[1] < '0' || end[1] > '9') return 0;
  for (const char* p = end + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  return pid;
}

// Makes a holding directory in dirfd, checked to be ours and closed to
// others. Fills *name; empty with errno on failure.
inline unique_fd make_holding_dir(int dirfd, std::string* name) {
  static std::atomic<unsigned> counter{0};
  char hold_name[64];
  int made = -1;
  for (int attempt = 0; attempt < 8 && made != 0; ++attempt) {
    snprintf(hold_name, sizeof hold_name, "%s%ld-%u", kHoldPrefix, static_cast<long>(getpid()),
             counter.fetch_add(1));
    made = mkdirat(dirfd, hold_name, 0700);
    if (made != 0 && errno != EEXIST) break;
  }
  if (made != 0) return unique_fd();
  unique_fd hold(openat(dirfd, hold_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat hst;
  if (!hold || fstat(hold.get(), &hst) != 0 || hst.st_uid != geteuid() || (hst.st_mode & 077)) {
    const int e = hold ? EPERM : errno;
    hold.reset();
    unlinkat(dirfd, hold_name, AT_REMOVEDIR);
    errno = e;
    return hold;
  }
  *name = hold_name;
  return hold;
}

// Moves hold/held to dirfd/home, or beside it. Fills conflict_name, or
// lost and held_at (`hold_name` names the holding directory for that).
inline void put_back(int hold, const std::string& held, int dirfd, const std::string& home,
                     const std::string& hold_name, aside_outcome& out) {
  if (renameat2(hold, held.c_str(), dirfd, home.c_str(), RENAME_NOREPLACE) == 0) return;
  for (unsigned n = 1; n < 100000 && errno == EEXIST; ++n) {
    std::string side = side_name(home, kConflictInfix + std::to_string(n));
    if (renameat2(hold, held.c_str(), dirfd, side.c_str(), RENAME_NOREPLACE) == 0) {
      out.conflict_name = side;
      return;
    }
  }
  out.lost = true;
  out.held_at = hold_name + "/" + held;
}

inline bool aside_matches(const struct stat& st, const aside_want& want) {
  return S_ISREG(st.st_mode) && st.st_dev == want.dev && st.st_ino == want.ino &&
         (!want.check_data ||
          (st.st_size == want.size && st.st_mtim.tv_sec == want.mtime.tv_sec &&
           st.st_mtim.tv_nsec == want.mtime.tv_nsec));
}

// Removes dirfd/name when it is the file `want`, through the holding
// directory `hold` (named hold_name in dirfd). Whatever else is found there
// ends at dirfd/home or beside it (see above).
inline aside_outcome remove_held(int dirfd, const std::string& name, int hold,
                                 const std::string& hold_name, const aside_want& want,
                                 const std::string& home) {
  aside_outcome out;
  if (renameat2(dirfd, name.c_str(), hold, name.c_str(), RENAME_NOREPLACE) != 0) {
    out.err = errno;
    return out;
  }
  if (fstatat(hold, name.c_str(), &out.found, AT_SYMLINK_NOFOLLOW) != 0) {
    out.err = errno;  // it cannot go: nobody else can reach the directory
  } else {
    out.seen = true;
    if (!aside_matches(out.found, want)) {
      out.result = aside_result::kNotOurs;
    } else if (unlinkat(hold, name.c_str(), 0) == 0) {
      out.result = aside_result::kRemoved;
    } else {
      out.err = errno;
    }
  }
  if (out.result != aside_result::kRemoved) put_back(hold, name, dirfd, home, hold_name, out);
  return out;
}

// Where no holding directory can be made for want of space, just when
// duplicates get removed: remove by name right after a check, which leaves
// only that narrow window.
inline aside_outcome remove_checked_by_name(int dirfd, const std::string& name,
                                            const aside_want& want) {
  aside_outcome out;
  if (fstatat(dirfd, name.c_str(), &out.found, AT_SYMLINK_NOFOLLOW) != 0) {
    out.err = errno;
    return out;
  }
  out.seen = true;
  if (!aside_matches(out.found, want)) {
    out.result = aside_result::kNotOurs;
  } else if (unlinkat(dirfd, name.c_str(), 0) != 0) {
    out.err = errno;
  } else {
    out.result = aside_result::kRemoved;
  }
  return out;
}

// The whole of one removal: a holding directory made for it, and removed
// again unless the entry is lost in it.
inline aside_outcome unlink_aside(int dirfd, const std::string& name, const aside_want& want,
                                  const std::string& home) {
  std::string hold_name;
  unique_fd hold = make_holding_dir(dirfd, &hold_name);
  if (!hold) {
    aside_outcome out;
    out.err = errno;
    if (out.err == ENOSPC || out.err == EDQUOT) return remove_checked_by_name(dirfd, name, want);
    return out;
  }
  aside_outcome out = remove_held(dirfd, name, hold.get(), hold_name, want, home);
  hold.reset();
  if (!out.lost) unlinkat(dirfd, hold_name.c_str(), AT_REMOVEDIR);
  return out;
}

}  // namespace zandle_base
