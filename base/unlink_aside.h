// Removing a directory entry only if it is a given file, without ever
// hiding a file: the one way both the library's guarded delete and the
// hosts' actions remove. Plain POSIX, no state, no allocation but the
// returned name.
//
// A check of dirfd/name followed by unlinkat(name) removes whatever another
// process put at that name in between. So the entry is first moved into a
// directory made for this one removal and closed to everyone else (0700),
// and looked at there: what is looked at is then what is unlinked. What
// must not be removed is moved back, to `home` in the same directory when
// that name is free, else beside it as "HOME.zandle-conflict-N" (the first
// free N), so that it stays where a person finds it. The holding directory
// is removed before returning.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace zandle_base {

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
  kNotOurs,   // it was something else, and stands at `where` (see below)
  kFailed,    // a system call failed (errno kept in err); see `where`
};

struct aside_outcome {
  aside_result result = aside_result::kFailed;
  int err = 0;
  struct stat found {};     // the entry as seen in the holding directory
  bool seen = false;        // `found` is filled
  // When not removed and moved: the name in dirfd it now has ("" when it
  // never moved, or stands at `home`).
  std::string conflict_name;
  bool lost = false;  // could not be moved out of the holding directory
};

// "NAME" + suffix, the name cut short so that the whole fits in NAME_MAX.
inline std::string side_name(const std::string& name, const std::string& suffix) {
  size_t keep = name.size();
  if (keep + suffix.size() > NAME_MAX) keep = suffix.size() < NAME_MAX ? NAME_MAX - suffix.size() : 0;
  return name.substr(0, keep) + suffix;
}

// Moves hold/"f" to dirfd/home, or beside it. Fills conflict_name / lost.
inline void put_back(int hold, int dirfd, const std::string& home, aside_outcome& out) {
  if (renameat2(hold, "f", dirfd, home.c_str(), RENAME_NOREPLACE) == 0) return;
  for (unsigned n = 1; n < 100000; ++n) {
    std::string side = side_name(home, ".zandle-conflict-" + std::to_string(n));
    if (renameat2(hold, "f", dirfd, side.c_str(), RENAME_NOREPLACE) == 0) {
      out.conflict_name = side;
      return;
    }
    if (errno != EEXIST) break;
  }
  out.lost = true;
}

// Removes dirfd/name when it is the file `want`. Whatever else is found
// there ends at dirfd/home or beside it (see above).
inline aside_outcome unlink_aside(int dirfd, const std::string& name, const aside_want& want,
                            const std::string& home) {
  static std::atomic<unsigned> counter{0};
  aside_outcome out;
  char hold_name[64];
  int made = -1;
  for (int attempt = 0; attempt < 8 && made != 0; ++attempt) {
    snprintf(hold_name, sizeof hold_name, ".zandle-delete-%ld-%u", static_cast<long>(getpid()),
             counter.fetch_add(1));
    made = mkdirat(dirfd, hold_name, 0700);
    if (made != 0 && errno != EEXIST) break;
  }
  const auto matches = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == want.dev && st.st_ino == want.ino &&
           (!want.check_data ||
            (st.st_size == want.size && st.st_mtim.tv_sec == want.mtime.tv_sec &&
             st.st_mtim.tv_nsec == want.mtime.tv_nsec));
  };
  if (made != 0) {
    out.err = errno;
    // A full disk or quota leaves no room for the holding directory, and
    // that is just when duplicates get removed: then remove by name right
    // after a check, which leaves only that narrow window.
    if (out.err == ENOSPC || out.err == EDQUOT) {
      if (fstatat(dirfd, name.c_str(), &out.found, AT_SYMLINK_NOFOLLOW) != 0) {
        out.err = errno;
        return out;
      }
      out.seen = true;
      if (!matches(out.found)) {
        out.result = aside_result::kNotOurs;
        return out;
      }
      if (unlinkat(dirfd, name.c_str(), 0) != 0) {
        out.err = errno;
        return out;
      }
      out.result = aside_result::kRemoved;
    }
    return out;
  }
  int hold = openat(dirfd, hold_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat hst;
  if (hold < 0 || fstat(hold, &hst) != 0 || hst.st_uid != geteuid() || (hst.st_mode & 077)) {
    out.err = hold < 0 ? errno : EPERM;
    if (hold >= 0) close(hold);
    unlinkat(dirfd, hold_name, AT_REMOVEDIR);
    return out;
  }
  if (renameat(dirfd, name.c_str(), hold, "f") != 0) {
    out.err = errno;
    close(hold);
    unlinkat(dirfd, hold_name, AT_REMOVEDIR);
    return out;
  }
  if (fstatat(hold, "f", &out.found, AT_SYMLINK_NOFOLLOW) != 0) {
    out.err = errno;  // it cannot go: nobody else can reach the directory
  } else {
    out.seen = true;
    if (!matches(out.found)) {
      out.result = aside_result::kNotOurs;
    } else if (unlinkat(hold, "f", 0) == 0) {
      out.result = aside_result::kRemoved;
    } else {
      out.err = errno;
    }
  }
  if (out.result != aside_result::kRemoved) put_back(hold, dirfd, home, out);
  close(hold);
  if (!out.lost) unlinkat(dirfd, hold_name, AT_REMOVEDIR);
  return out;
}

}  // namespace zandle_base
