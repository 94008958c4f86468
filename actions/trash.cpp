// The freedesktop.org trash: where a file goes, and the move itself.
#include "trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>

#include "base/path.h"
#include "base/unlink_aside.h"

namespace zandle_actions {
namespace {

using zandle_base::unique_fd;

std::string errno_text(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// The data home of the freedesktop.org base directories: $XDG_DATA_HOME
// when absolute, else $HOME/.local/share.
std::string data_home() {
  // A relative $XDG_DATA_HOME or $HOME counts as unset. With HOME=/home/ann the result is
  // /home/ann/.local/share; without a usable HOME the password database is asked. An empty result
  // makes find_trash pass over the home trash.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  std::string h = home && home[0] == '/' ? home : "";
  if (h.empty()) {
    if (const struct passwd* pw = getpwuid(geteuid())) h = pw->pw_dir ? pw->pw_dir : "";
  }
  return h.empty() ? std::string() : h + "/.local/share";
}

// The mount of the path, or of its nearest ancestor that exists.
uint64_t mount_of_nearest(std::string path) {
  while (true) {
    // O_PATH needs no read permission on the entry itself. Any failed open, not just a missing
    // entry, moves the search one directory up; 0 comes back when nothing up to the root could be
    // opened.
    unique_fd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd) return mount_of(fd.get(), "");
    if (path == "/" || path.empty()) return 0;
    path = zandle_base::split_path(path).dir;
  }
}

// The top directory of the file system the directory `dir` (canonical)
// lies on: the highest ancestor on its mount.
std::string top_of(const std::string& dir, uint64_t mount) {
  // Climbs while the parent is on the same mount. For /mnt/usb/photos with a volume mounted at
  // /mnt/usb, the parent /mnt has another mount, so /mnt/usb is the result. A parent that cannot
  // be opened ends the climb too.
  std::string cur = dir;
  while (cur != "/") {
    const std::string up = zandle_base::split_path(cur).dir;
    unique_fd fd(open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd || mount_of(fd.get(), "") != mount) break;
    cur = up;
  }
  return cur;
}

// A directory of ours at base/name, made when missing (with create); its
// handle, or empty with *why.
unique_fd own_dir(int base, const std::string& shown, const char* name, bool create,
                  std::string* why) {
  struct stat st;
  if (fstatat(base, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      *why = errno_text("cannot look at " + shown, errno);
      return unique_fd();
    }
    if (!create) {
      // It would be made: can it be?
      if (faccessat(base, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        *why = errno_text("cannot make " + shown, errno);
        return unique_fd();
      }
      // A duplicate of the parent's handle, so that a caller that only asks still gets a non-empty
      // handle and can test it as it would a real one.
      return unique_fd(fcntl(base, F_DUPFD_CLOEXEC, 0));  // stands for the one to come
    }
    // EEXIST is no failure: another process may have made the entry since the lookup. It is then
    // looked at again, so it passes the same checks as one that stood there from the start.
    if (mkdirat(base, name, 0700) != 0 && errno != EEXIST) {
      *why = errno_text("cannot make " + shown, errno);
      return unique_fd();
    }
    if (fstatat(base, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *why = errno_text("cannot look at " + shown, errno);
      return unique_fd();
    }
  }
  // The lookup does not follow links, so a symbolic link fails here even when it points to a
  // directory of this user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    *why = shown + " is not a directory of its own user";
    return unique_fd();
  }
  // O_NOFOLLOW makes the open fail if a link took the name after the check above.
  unique_fd fd(openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) *why = errno_text("cannot open " + shown, errno);
  return fd;
}

// files/ and info/ of the trash directory `dir`.
std::unique_ptr<TrashDir> trash_in(unique_fd dir, const std::string& path, const std::string& topdir,
                                   bool create, std::string* why) {
  auto t = std::make_unique<TrashDir>();
  t->path = path;
  t->topdir = topdir;
  t->files = own_dir(dir.get(), path + "/files", "files", create, why);
  if (!t->files) return nullptr;
  t->info = own_dir(dir.get(), path + "/info", "info", create, why);
  if (!t->info) return nullptr;
  return t;
}

// The home trash, made when missing.
std::unique_ptr<TrashDir> home_trash(const std::string& trash, bool create, std::string* why) {
  if (create) {
    // Each missing directory on the way, as mkdir -p; the data home is
    // the user's own, links and all.
    for (size_t pos = 1; pos <= trash.size(); ++pos) {
      if (pos == trash.size() || trash[pos] == '/') {
        const std::string part = trash.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
          *why = errno_text("cannot make " + part, errno);
          return nullptr;
        }
      }
    }
  }
  unique_fd dir(open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (create || errno != ENOENT) {
      *why = errno_text("cannot open the home trash " + trash, errno);
      return nullptr;
    }
    // Without create a missing trash is a usable one. The result is non-null but its handles and
    // paths are empty, so it can answer the question and nothing more.
    return std::make_unique<TrashDir>();  // would be made
  }
  return trash_in(std::move(dir), trash, "", create, why);
}

// $topdir/.Trash/$uid when $topdir/.Trash is a sticky directory and no
// link, else $topdir/.Trash-$uid.
std::unique_ptr<TrashDir> top_trash(const std::string& topdir, uint64_t mount, bool create,
                                    std::string* why) {
  unique_fd top(open(topdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    *why = errno_text("cannot open " + topdir, errno);
    return nullptr;
  }
  const std::string uid = std::to_string(geteuid());
  // Empty for the root, so that names come out as "/.Trash-1000" and not "//.Trash-1000".
  const std::string base = topdir == "/" ? "" : topdir;
  struct stat st;
  if (fstatat(top.get(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & S_ISVTX)) {
    unique_fd shared(openat(top.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Why the shared directory cannot be used is dropped, since .Trash-$uid is tried next; the
    // caller hears the reason for that one.
    std::string ignored;
    unique_fd mine = shared ? own_dir(shared.get(), base + "/.Trash/" + uid, uid.c_str(), create, &ignored)
                            : unique_fd();
    if (mine) {
      auto t = trash_in(std::move(mine), base + "/.Trash/" + uid, topdir, create, &ignored);
      if (t) return t;
    }
  }
  const std::string name = ".Trash-" + uid;
  unique_fd mine = own_dir(top.get(), base + "/" + name, name.c_str(), create, why);
  if (!mine) return nullptr;
  // A rename cannot cross mounts, so a .Trash-$uid that is itself a mount point cannot take the
  // file.
  if (create && mount_of(mine.get(), "") != mount) {
    *why = base + "/" + name + " is on another file system";
    return nullptr;
  }
  return trash_in(std::move(mine), base + "/" + name, topdir, create, why);
}

std::string deletion_date() {
  char when[32];
  const std::time_t now = std::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tmv);
  return when;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  // A write may take fewer bytes than asked; the loop goes on from where it stopped. A write of 0
  // bytes counts as a failure, so the loop cannot spin.
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint64_t mount_of(int dirfd, const char* path) {
  struct statx sx;
  // An empty path asks about the handle itself. A link is not followed, so the answer is for the
  // link's own place.
  const int flags = (path[0] ? 0 : AT_EMPTY_PATH) | AT_SYMLINK_NOFOLLOW;
  if (statx(dirfd, path, flags, STATX_MNT_ID, &sx) != 0) return 0;
  // A kernel that does not know mount ids leaves the bit unset. The device then goes into one
  // number, major above minor: 8:1 becomes 8 * 2^32 + 1 = 34359738369. A failed statx gives 0.
  if (sx.stx_mask & STATX_MNT_ID) return sx.stx_mnt_id;
  return (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
}

std::string trash_escape(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so "a b" becomes "a%20b" and a two-byte UTF-8 letter C3 A9 becomes
  // "%C3%A9". The unsigned type keeps the shift from giving a negative index for bytes above 127.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()/", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::unique_ptr<TrashDir> find_trash(const std::string& path, bool create, std::string* why) {
  const std::string dir = zandle_base::split_path(path).dir;
  unique_fd d(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d) {
    *why = errno_text("cannot open " + dir, errno);
    return nullptr;
  }
  const uint64_t mount = mount_of(d.get(), "");
  const std::string home = data_home();
  // The nearest existing ancestor stands for a home trash not made yet. The mount compared is that
  // of the file's directory, because a rename works on the entry there.
  if (!home.empty() && mount_of_nearest(home + "/Trash") == mount) {
    return home_trash(home + "/Trash", create, why);
  }
  return top_trash(top_of(dir, mount), mount, create, why);
}

Outcome Trash::move(int dirfd, const std::string& name, const std::string& path,
                    const struct stat& want) {
  Outcome o;
  // dirfd must be the directory that holds `path`: the mount is taken from the handle, but
  // find_trash looks the directory up again by its path.
  const uint64_t mount = mount_of(dirfd, "");
  auto known = found_.find(mount);
  if (known == found_.end()) {
    auto none = none_.find(mount);
    if (none != none_.end()) {
      o.reason = none->second;
      return o;
    }
    std::string why;
    std::shared_ptr<TrashDir> t = find_trash(path, true, &why);
    if (!t) {
      // The failure is kept, so later files on this mount get the same reason without another
      // search.
      o.reason = none_[mount] = "no trash on its file system: " + why;
      return o;
    }
    known = found_.emplace(mount, std::move(t)).first;
  }
  TrashDir& t = *known->second;
  std::string original = path;
  if (!t.topdir.empty()) {  // relative to the top directory, as the specification allows
    // With the top directory /mnt/usb (8 characters), /mnt/usb/a/b.txt is cut at 9 and gives
    // "a/b.txt".
    original = t.topdir == "/" ? path.substr(1) : path.substr(t.topdir.size() + 1);
  }
  const std::string info = "[Trash Info]\nPath=" + trash_escape(original) +
                           "\nDeletionDate=" + deletion_date() + "\n";
  // NAME, NAME.2, NAME.3 ...: the first whose .trashinfo can be made anew
  // and whose files/ entry is free.
  const std::string base = name.size() > 230 ? name.substr(0, 230) : name;
  for (unsigned n = 1; n < 10000; ++n) {
    const std::string as = n == 1 ? name : base + "." + std::to_string(n);
    const std::string info_name = as + ".trashinfo";
    // O_EXCL makes this file the claim on the name: of two processes that want it, one succeeds
    // and the other goes on to the next number.
    unique_fd fd(openat(t.info.get(), info_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      // A name of 250 bytes is too long once ".trashinfo" is added; the next round uses the
      // shortened base instead.
      if (errno == EEXIST || errno == ENAMETOOLONG) continue;
      o.reason = "cannot write its trash information: " + std::string(std::strerror(errno));
      return o;
    }
    // The close is checked as well, since some file systems report a failed write only then. The
    // file must be complete before the rename, as the trash reads the original path from it.
    if (!write_all(fd.get(), info) || close(fd.release()) != 0) {
      o.reason = "cannot write its trash information: " + std::string(std::strerror(errno));
      unlinkat(t.info.get(), info_name.c_str(), 0);
      return o;
    }
    if (renameat2(dirfd, name.c_str(), t.files.get(), as.c_str(), RENAME_NOREPLACE) != 0) {
      // Saved first, because the unlinkat below may overwrite errno.
      const int e = errno;
      unlinkat(t.info.get(), info_name.c_str(), 0);
      // files/ can hold an entry that has no .trashinfo. RENAME_NOREPLACE spares it, and the claim
      // just made is given up for the next number.
      if (e == EEXIST) continue;
      o.reason = e == ENOENT ? "gone since the scan" : "cannot move it to the trash: " + std::string(std::strerror(e));
      return o;
    }
    // The rename goes by name, so what arrived is compared with `want` afterwards: device, inode,
    // size and modification time. Checking before the rename would leave a gap in which the name
    // could change hands.
    struct stat now;
    if (fstatat(t.files.get(), as.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        zandle_base::aside_matches(now, {want.st_dev, want.st_ino, true, want.st_size, want.st_mtim})) {
      o.done = true;
      o.trashed_to = t.path + "/files/" + as;
      o.trash_info = t.path + "/info/" + info_name;
      return o;
    }
    // Something else was swapped in at the last moment: back it goes.
    zandle_base::aside_outcome r;
    zandle_base::put_back(t.files.get(), as, dirfd, name, t.path + "/files", r);
    unlinkat(t.info.get(), info_name.c_str(), 0);
    o.reason = "changed during the change";
    o.moved_to = r.lost ? r.held_at : r.conflict_name;
    return o;
  }
  o.reason = "cannot move it to the trash: no free name in " + t.path;
  return o;
}

}  // namespace zandle_actions
