// Opening the directory a change will go through, without following a link
// on the way: a directory swapped for a link, by anyone, then fails the
// open instead of leading the change somewhere else.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace zandle_base {

// Opens the directory `rel` (relative, "" for base itself) below the
// directory handle `base` as an O_PATH handle, with no symbolic link
// followed at any component and no way out of base. Empty on failure, with
// errno ELOOP when a component is a symbolic link now, EXDEV when the path
// leads out of base, else the error of the open that failed (ENOENT,
// ENOTDIR, EACCES, ...).
inline unique_fd open_dir_beneath(int base, std::string_view rel) {
  static std::atomic<bool> no_openat2{false};
  if (rel.empty()) return unique_fd(fcntl(base, F_DUPFD_CLOEXEC, 0));
  const std::string path(rel);
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return unique_fd(static_cast<int>(fd));
    no_openat2.store(true, std::memory_order_relaxed);  // a kernel or filter without it
  }
  // One component at a time.
  unique_fd cur(fcntl(base, F_DUPFD_CLOEXEC, 0));
  size_t pos = 0;
  while (cur && pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EXDEV;
      return unique_fd();
    }
    const int next = openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      struct stat st;
      // O_NOFOLLOW with O_DIRECTORY says ENOTDIR for a link: ask which.
      if ((e == ENOTDIR || e == ELOOP) &&
          fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        e = ELOOP;
      }
      errno = e;
      return unique_fd();
    }
    cur = unique_fd(next);
  }
  return cur;
}

// The same for an absolute directory path, from "/".
inline unique_fd open_dir_nofollow(std::string_view abs_dir) {
  unique_fd top(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return top;
  while (!abs_dir.empty() && abs_dir.front() == '/') abs_dir.remove_prefix(1);
  return open_dir_beneath(top.get(), abs_dir);
}

}  // namespace zandle_base
