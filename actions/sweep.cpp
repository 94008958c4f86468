/*
 * Walks the given roots for temporary files and holding directories left by a stopped run, and
 * removes them or puts their contents back. sweep_leftovers starts Sweep::tree in each root it
 * opens; tree hands leftovers to holding_dir or temporary and descends into other directories.
 * Both handlers act only if the entry belongs to the effective user and ours_and_stale finds its
 * process gone or started later. An entry is deleted only if its home name exists and the entry is
 * a link or repeats the bytes there; otherwise it goes back home or beside it. Messages gather in
 * Sweep::lines.
 */
#include "sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/fd.h"
#include "base/path.h"
#include "base/unlink_aside.h"

namespace zandle_actions {
namespace {

using zandle_base::unique_fd;

// The root directory already ends in a slash, so "/" and "x" give "/x", not "//x".
std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// When the process started, in seconds since the epoch; 0 when unknown.
double process_start(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  // The text after the parenthesis begins with field 3 of the stat line. The loop discards fields
  // 3 to 21, so the next read yields field 22, the start time in clock ticks since boot.
  for (int i = 3; i < 22 && fields >> f; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return 0;
  std::ifstream boot("/proc/stat");
  std::string key;
  unsigned long long btime = 0;
  while (boot >> key) {
    if (key == "btime") {
      boot >> btime;
      break;
    }
  }
  const long hz = sysconf(_SC_CLK_TCK);
  // Boot time plus ticks as seconds: a btime of 1000000 and 5000 ticks at 100 per second give
  // 1000050.
  return btime && hz > 0 ? static_cast<double>(btime) + static_cast<double>(ticks) / hz : 0;
}

// Whether what process pid left, last touched at `touched`, is stale: the
// process is gone, or one of that number started after it was touched.
bool stale(long pid, const struct stat& st) {
  if (pid == getpid()) return false;  // this process's own, maybe in use
  // Signal 0 only probes and delivers nothing. Failure with EPERM means the process exists under
  // another user, so ESRCH alone proves it gone.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  const double touched = static_cast<double>(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec));
  const double started = process_start(pid);
  // An unknown start is 0 and never exceeds the touched time, so the leftover stays. The extra
  // second allows for the fractions dropped from whole-second times: for something touched at
  // 1000, a process started at 1001 may still be its maker, one started at 1002 is not.
  return started > touched + 1;
}

// The pid of a temporary name "NAME.zandle-new-PID-N" and its NAME; 0 when
// the name is no such thing.
long temp_pid(const std::string& name, std::string* base) {
  // The last infix counts, since NAME may itself contain one. An infix at position 0 leaves no
  // NAME to go back to.
  const size_t at = name.rfind(zandle_base::kTempInfix);
  if (at == std::string::npos || at == 0) return 0;
  const std::string rest = name.substr(at + std::strlen(zandle_base::kTempInfix));
  char* end = nullptr;
  const long pid = std::strtol(rest.c_str(), &end, 10);
  // Needs a positive pid, a dash and at least one more character; the loop below then accepts
  // digits only. A near match such as PID-4.bak is an ordinary file and is left alone.
  if (pid <= 0 || *end != '-' || !end[1]) return 0;
  for (const char* p = end + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  *base = name.substr(0, at);
  return pid;
}

// Compares from offset 0 with pread, which leaves the descriptors' own positions alone. A read
// error or unequal read lengths count as a difference, so doubt leads to keeping the file rather
// than deleting it.
bool same_bytes(int a, int b) {
  char x[65536], y[65536];
  off_t off = 0;
  while (true) {
    const ssize_t n = pread(a, x, sizeof x, off), m = pread(b, y, sizeof y, off);
    if (n < 0 || m != n || std::memcmp(x, y, static_cast<size_t>(n)) != 0) return false;
    if (n == 0) return true;
    off += n;
  }
}

// Whether dir/name holds the same bytes as the file `from`/`entry`.
bool holds_same_bytes(int dir, const std::string& name, int from, const std::string& entry) {
  unique_fd a(openat(dir, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  unique_fd b(openat(from, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat sa, sb;
  // Type and size are settled before any content is read, so files of unequal length cost no
  // reads.
  return a && b && fstat(a.get(), &sa) == 0 && fstat(b.get(), &sb) == 0 && S_ISREG(sa.st_mode) &&
         S_ISREG(sb.st_mode) && sa.st_size == sb.st_size && same_bytes(a.get(), b.get());
}

class Sweep {
 public:
  std::vector<std::string> lines;

  // The leftovers in dir and, with recurse, below it.
  void tree(int dir, const std::string& shown, int depth, bool recurse = true) {
    if (depth > 4096) return;
    // The descriptor passed in may be an O_PATH one, which cannot be listed, so "." is opened
    // again through it for reading. fdopendir then owns the new descriptor and closedir closes it;
    // the caller's stays open.
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) close(fd);
      return;  // what cannot be listed cannot hold what a run of ours made
    }
    // The names are collected before any is handled, because the handlers rename and remove
    // entries in this same directory while readdir would still be going through it.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, e->d_type);
    }
    for (const auto& [name, type] : entries) {
      struct stat st;
      // Some file systems do not report a type in d_type; only then is a stat needed for the
      // entry.
      const bool known = type != DT_UNKNOWN;
      if (!known && fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool is_dir = known ? type == DT_DIR : S_ISDIR(st.st_mode);
      std::string base;
      // A directory with a holding name goes to holding_dir even when recurse is false, and is not
      // descended into even if it turns out not to be stale.
      if (is_dir && zandle_base::holding_dir_pid(name) > 0) {
        holding_dir(dirfd(d), shown, name);
      } else if (!is_dir && temp_pid(name, &base) > 0) {
        temporary(dirfd(d), shown, name, base);
      } else if (is_dir && recurse) {
        // O_NOFOLLOW keeps the walk inside the root if the name has become a symbolic link since
        // it was listed.
        unique_fd sub(openat(dirfd(d), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) tree(sub.get(), joined(shown, name), depth + 1);
      }
    }
    closedir(d);
  }

 private:
  bool ours_and_stale(int dir, const std::string& name, long pid, struct stat* st) {
    // The stat comes first because the owner test and stale both read st; temporary goes on to use
    // the same st for its link checks.
    return fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && st->st_uid == geteuid() &&
           stale(pid, *st);
  }

  // Puts from/entry back at dir/home or beside it; the line says which.
  bool put_back(int from, const std::string& entry, int dir, const std::string& shown,
                const std::string& home, const std::string& where) {
    zandle_base::aside_outcome r;
    zandle_base::put_back(from, entry, dir, home, where, r);
    // Only r.lost is a failure. When the home name was taken, the entry stands under conflict_name
    // and the result is still true.
    if (r.lost) {
      lines.push_back("cannot put back " + joined(shown, where) + "/" + entry + " at " +
                      joined(shown, home) + ": " + std::strerror(errno));
      return false;
    }
    lines.push_back("put back " + joined(shown, r.conflict_name.empty() ? home : r.conflict_name) +
                    (r.conflict_name.empty() ? "" : " beside " + joined(shown, home) + ", which was taken,") +
                    " from " + joined(shown, where) + ", left by a run that was stopped");
    return true;
  }

  // An entry that was, or was to become, dir/home: see sweep.h.
  bool replacement(int from, const std::string& entry, int dir, const std::string& shown,
                   const std::string& home, const std::string& where) {
    struct stat st, at_home;
    // An entry already gone needs no work and counts as success.
    if (fstatat(from, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    const bool home_there = fstatat(dir, home.c_str(), &at_home, AT_SYMLINK_NOFOLLOW) == 0;
    // Dropping the entry costs no data when home exists and the entry is a symbolic link, has
    // another hard link, or repeats home's bytes. The byte comparison comes last as it may read
    // both files whole. With home missing, the entry is put back whatever it is.
    const bool needless =
        home_there && (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1) ||
                       (S_ISREG(st.st_mode) && holds_same_bytes(dir, home, from, entry)));
    if (!needless) return put_back(from, entry, dir, shown, home, where);
    if (unlinkat(from, entry.c_str(), 0) != 0) {
      lines.push_back("cannot remove " + joined(shown, where) + "/" + entry + ": " + std::strerror(errno));
      return false;
    }
    lines.push_back("removed " + joined(shown, where) + "/" + entry + ", a copy of " + joined(shown, home) +
                    " left by a run that was stopped");
    return true;
  }

  // Entries under kHoldNew go through replacement, which may delete them; anything else in the
  // directory is always put back. The directory itself is removed last, once it has been emptied.
  void holding_dir(int dir, const std::string& shown, const std::string& name) {
    struct stat st;
    if (!ours_and_stale(dir, name, zandle_base::holding_dir_pid(name), &st)) return;
    unique_fd hold(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string full = joined(shown, name);
    if (!hold) {
      lines.push_back("cannot clean " + full + ": " + std::strerror(errno));
      return;
    }
    bool clean = true;
    for (const auto& entry : list(hold.get())) {
      struct stat est;
      if (fstatat(hold.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (entry == zandle_base::kHoldNew && S_ISDIR(est.st_mode)) {
        unique_fd fresh(openat(hold.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        for (const auto& e : fresh ? list(fresh.get()) : std::vector<std::string>{}) {
          // The call stands before "&& clean" so that it still runs after an earlier failure; the
          // other way round, one failed entry would leave the rest unhandled. The same order is
          // used for put_back below.
          clean = replacement(fresh.get(), e, dir, shown, e, name + "/" + zandle_base::kHoldNew) && clean;
        }
        if (!fresh || unlinkat(hold.get(), entry.c_str(), AT_REMOVEDIR) != 0) clean = false;
      } else {
        clean = put_back(hold.get(), entry, dir, shown, entry, name) && clean;
      }
    }
    hold.reset();
    // AT_REMOVEDIR removes only an empty directory, so an entry that could not be moved out keeps
    // the directory in place and is not lost with it.
    if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      lines.push_back("cannot remove " + full + ": " + std::strerror(errno));
    } else if (clean) {
      lines.push_back("removed " + full + ", left by a run that was stopped");
    }
  }

  void temporary(int dir, const std::string& shown, const std::string& name, const std::string& base) {
    std::string ignored;
    struct stat st;
    if (!ours_and_stale(dir, name, temp_pid(name, &ignored), &st)) return;
    // The temporary stands beside its NAME: `where` is its own directory.
    struct stat at_home;
    const bool home_there = fstatat(dir, base.c_str(), &at_home, AT_SYMLINK_NOFOLLOW) == 0;
    // The same test as in replacement, except that the entry and its home share one directory.
    const bool needless = home_there && (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1) ||
                                         (S_ISREG(st.st_mode) && holds_same_bytes(dir, base, dir, name)));
    if (needless) {
      if (unlinkat(dir, name.c_str(), 0) != 0) {
        lines.push_back("cannot remove " + joined(shown, name) + ": " + std::strerror(errno));
      } else {
        lines.push_back("removed " + joined(shown, name) + ", a copy of " + joined(shown, base) +
                        " left by a run that was stopped");
      }
      return;
    }
    zandle_base::aside_outcome r;
    zandle_base::put_back(dir, name, dir, base, "", r);
    if (r.lost) {
      lines.push_back("cannot put back " + joined(shown, name) + " at " + joined(shown, base) + ": " +
                      std::strerror(errno));
    } else {
      const std::string now = r.conflict_name.empty() ? base : r.conflict_name;
      lines.push_back("put back " + joined(shown, now) + " from " + joined(shown, name) +
                      ", left by a run that was stopped");
    }
  }

  // Returns a complete list of names, so that callers can move or delete entries while looping
  // over it; empty when the directory cannot be opened.
  static std::vector<std::string> list(int dir) {
    std::vector<std::string> out;
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) close(fd);
      return out;
    }
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
  }
};

}  // namespace

std::vector<std::string> sweep_leftovers(const std::vector<std::string>& roots) {
  Sweep s;
  std::vector<std::string> seen;
  for (const auto& given : roots) {
    std::string root = given;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Nothing below "/" as a root is ever changed (the guard admits no
    // file there), so nothing of ours can be left below it.
    if (root == "/") continue;
    // A root inside another is swept with it.
    bool inside = false;
    for (const auto& r : seen) inside = inside || zandle_base::is_below(root, r);
    if (inside) continue;
    seen.push_back(root);
    // O_DIRECTORY makes this fail for a root that is a regular file, which leads to the handling
    // of file roots below.
    unique_fd dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
      s.tree(dir.get(), root, 0);
      continue;
    }
    // A file as a root: its actions happen in its own directory, whose
    // other entries are not the run's to look into.
    struct stat st;
    const zandle_base::split_path at(root);
    unique_fd up(open(at.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // lstat does not follow a final link, so only a root that is itself a regular file has its
    // directory swept, and that without recursion.
    if (up && lstat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) s.tree(up.get(), at.dir, 0, false);
  }
  return s.lines;
}

}  // namespace zandle_actions
