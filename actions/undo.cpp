/*
 * Undoes the changes a log records. undo_log parses the whole log into Change records before
 * anything is touched, so a bad line ends the run with an error and no change made. It then hands
 * the records, last one first, to one Undo object, which yields a step for each and goes on after
 * a refusal. Trashed files are renamed back; linked paths get a fresh copy of the kept file, built
 * in a holding directory and exchanged with the link. A dry run makes the checks and stops before
 * the first write.
 */
#include "undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/escape.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/unlink_aside.h"

namespace zandle_actions {
namespace {

using zandle_base::unique_fd;

// One log line with its paths already decoded and made absolute where possible. An empty string or
// a -1 means the log did not give the value, and the step that needs it is refused or skipped.
struct Change {
  std::string action, path, kept, hash, trash, info;
  uint64_t inode = 0;
  int64_t mode = -1, uid = -1, gid = -1, mtime_ns = 0;
};

std::string str_of(yyjson_val* obj, const char* key) {
  // A missing key and a value of another type both give "". The length is passed on, so a string
  // with a zero byte inside is not cut short.
  yyjson_val* v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

int64_t int_of(yyjson_val* obj, const char* key, int64_t dflt) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  return yyjson_is_int(v) ? yyjson_get_sint(v) : dflt;
}

std::string resolved(const std::string& escaped, const std::string& cwd) {
  const std::string p = zandle_base::decode_escaped_path(escaped);
  // "b.txt" with the directory /home/ann gives /home/ann/b.txt. An empty path stays empty instead
  // of turning into the directory, so callers can still tell that it was missing.
  if (p.empty() || p[0] == '/' || cwd.empty()) return p;
  return cwd == "/" ? "/" + p : cwd + "/" + p;
}

std::string hash_of(int fd, bool* ok) {
  XXH64_state_t* st = XXH64_createState();
  *ok = st && XXH64_reset(st, 0) == XXH_OK;
  std::vector<char> buf(1 << 16);
  off_t off = 0;
  while (*ok) {
    // Reading by offset leaves the handle's position alone, so the same handle can be hashed and
    // then copied from its start.
    const ssize_t n = pread(fd, buf.data(), buf.size(), off);
    if (n < 0) *ok = false;
    if (n <= 0) break;
    XXH64_update(st, buf.data(), static_cast<size_t>(n));
    off += n;
  }
  // 16 hexadecimal digits, zero-padded, and the ending zero byte. A failed read also yields a
  // text, so *ok has to be looked at along with it.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(st ? XXH64_digest(st) : 0));
  if (st) XXH64_freeState(st);
  return hex;
}

bool copy_bytes(int from, int to) {
  std::vector<char> buf(1 << 16);
  off_t off = 0;
  while (true) {
    const ssize_t n = pread(from, buf.data(), buf.size(), off);
    if (n < 0) return false;
    if (n == 0) return true;
    // write may take part of the block; the rest is offered again before the next read.
    for (ssize_t w = 0; w < n;) {
      const ssize_t m = write(to, buf.data() + w, static_cast<size_t>(n - w));
      if (m <= 0) return false;
      w += m;
    }
    off += n;
  }
}

class Undo {
 public:
  explicit Undo(bool dry_run) : dry_run_(dry_run) {}

  UndoStep run(const Change& c) {
    UndoStep s;
    s.path = c.path;
    s.action = c.action;
    if (c.action == "remove") {
      s.said = c.path + " was removed: it cannot come back";
    } else if (c.action == "reflink") {
      s.restored = true;
      s.said = c.path + " was reflinked and stayed a file of its own: nothing to undo";
    } else if (c.action == "trash") {
      from_trash(c, s);
    } else if (c.action == "hard" || c.action == "symbolic") {
      unlink_again(c, s);
    } else {
      s.said = "left " + c.path + " alone: the log names no action \"" + c.action + "\" this tool knows";
    }
    return s;
  }

 private:
  // Leaves `restored` at false. It returns nothing so that callers can refuse and leave in one
  // statement.
  void left(UndoStep& s, const std::string& why) { s.said = "left " + s.path + " alone: " + why; }

  void from_trash(const Change& c, UndoStep& s) {
    struct stat st;
    // The name alone is not enough: after the trash was emptied, another file may have got the
    // same name there. The inode must be the logged one.
    if (c.trash.empty() || lstat(c.trash.c_str(), &st) != 0 || st.st_ino != c.inode || !S_ISREG(st.st_mode)) {
      return left(s, "it is not in the trash any more (" + c.trash + ")");
    }
    // lstat also finds a dangling link, which takes the path as much as a file does.
    if (lstat(c.path.c_str(), &st) == 0) return left(s, "the path is taken");
    if (dry_run_) {
      s.restored = true;
      s.said = "would restore " + c.path + " from the trash";
      return;
    }
    // The path may have been taken since the check above; RENAME_NOREPLACE refuses then instead of
    // overwriting.
    if (renameat2(AT_FDCWD, c.trash.c_str(), AT_FDCWD, c.path.c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      return left(s, e == EEXIST ? std::string("the path is taken")
                                 : "cannot move it back from the trash: " + std::string(std::strerror(e)));
    }
    // Removed after the rename, so a failed move leaves the trash entry complete. A failure here
    // does not change the outcome.
    if (!c.info.empty()) unlink(c.info.c_str());
    s.restored = true;
    s.said = "restored " + c.path + " from the trash";
  }

  // The path made a file of its own again, with the kept copy's bytes.
  void unlink_again(const Change& c, UndoStep& s) {
    const bool hard = c.action == "hard";
    struct stat at, kept;
    if (lstat(c.path.c_str(), &at) != 0) return left(s, "it is gone");
    if (stat(c.kept.c_str(), &kept) != 0 || !S_ISREG(kept.st_mode)) {
      return left(s, "the kept copy " + c.kept + " is gone");
    }
    struct stat target;
    // A hard link must share device and inode with the kept copy. A symbolic link must still be a
    // link itself and, when followed, lead to that same inode.
    const bool still = hard ? S_ISREG(at.st_mode) && at.st_dev == kept.st_dev && at.st_ino == kept.st_ino
                            : S_ISLNK(at.st_mode) && stat(c.path.c_str(), &target) == 0 &&
                                  target.st_dev == kept.st_dev && target.st_ino == kept.st_ino;
    if (!still) {
      return left(s, std::string("it is no longer a ") + (hard ? "hard" : "symbolic") + " link to " + c.kept);
    }
    if (c.hash.empty()) return left(s, "the log has no content hash of the kept copy to check it by");
    // O_NONBLOCK keeps the open from waiting if a named pipe took the name since the check. The
    // bytes are hashed and copied through this one handle, so both concern the same file even if
    // the name changes hands in between.
    unique_fd k(open(c.kept.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    bool ok = false;
    if (!k || hash_of(k.get(), &ok) != c.hash || !ok) {
      return left(s, "the kept copy " + c.kept + " no longer holds the bytes the log recorded");
    }
    if (dry_run_) {
      s.restored = true;
      s.said = "would restore " + c.path + " as a file of its own";
      return;
    }
    const zandle_base::split_path where(c.path);
    unique_fd dir(open(where.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return left(s, "cannot open its directory: " + std::string(std::strerror(errno)));
    // The copy is made in a holding directory beside it, then exchanged
    // with the link in one step.
    std::string hold_name;
    unique_fd hold = zandle_base::make_holding_dir(dir.get(), &hold_name);
    if (!hold) return left(s, "cannot make a copy beside it: " + std::string(std::strerror(errno)));
    const std::string& name = where.name;
    ino_t copy = 0;
    std::string why = copy_in(c, k.get(), hold.get(), name, &copy);
    bool link_out = false;
    if (why.empty()) {
      // The exchange is atomic: the path holds either the link or the full copy, and is not
      // missing in between. Afterwards the link stands in the holding directory.
      if (renameat2(hold.get(), name.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
        why = "cannot put the copy in place: " + std::string(std::strerror(errno));
      } else {
        // What was exchanged out must be the link: else it goes back.
        struct stat old;
        link_out = fstatat(hold.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                              (hard ? old.st_ino == kept.st_ino && old.st_dev == kept.st_dev
                                    : S_ISLNK(old.st_mode));
        if (!link_out) {
          // The second exchange returns what was swapped out to its path. Our copy is then back in
          // the holding directory, where its inode number tells the cleanup below to remove it.
          renameat2(hold.get(), name.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE);
          why = "it changed while the copy was made";
        }
      }
    }
    // Only the link or our own copy is removed; anything else that stands
    // in the holding directory now goes back beside its name.
    struct stat now;
    if (fstatat(hold.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
      if (link_out || now.st_ino == copy) {
        unlinkat(hold.get(), name.c_str(), 0);
      } else {
        zandle_base::aside_outcome r;
        zandle_base::put_back(hold.get(), name, dir.get(), name, hold_name, r);
      }
    }
    hold.reset();
    // Removes the directory only when it is empty, so an entry that could not be put back is not
    // lost with it.
    unlinkat(dir.get(), hold_name.c_str(), AT_REMOVEDIR);
    if (!why.empty()) return left(s, why);
    s.restored = true;
    s.said = "restored " + c.path + " as a file of its own";
  }

  // The copy of the kept copy's bytes, with the duplicate's mode, owner and
  // times as logged; "" when made.
  std::string copy_in(const Change& c, int kept, int hold, const std::string& name, ino_t* ino) {
    // Mode 0600 keeps other users out while the bytes are written; the logged mode comes last but
    // for the time.
    unique_fd out(openat(hold, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat mine;
    if (out && fstat(out.get(), &mine) == 0) *ino = mine.st_ino;
    // Must be called right after the failed call: it reads errno, and does so before its own
    // unlinkat can change it.
    const auto fail = [&](const char* what) {
      const std::string why = std::string("cannot ") + what + ": " + std::strerror(errno);
      unlinkat(hold, name.c_str(), 0);
      return why;
    };
    if (!out) return fail("make the copy");
    if (!copy_bytes(kept, out.get())) return fail("write the copy");
    // The owner goes before the mode because a change of owner can clear the set-user-ID and
    // set-group-ID bits. EPERM is let pass: an ordinary user cannot give files away, and the copy
    // then stays with whoever runs the undo.
    if (c.uid >= 0 && c.gid >= 0 && fchown(out.get(), static_cast<uid_t>(c.uid), static_cast<gid_t>(c.gid)) != 0 &&
        errno != EPERM) {
      return fail("give the copy its owner");
    }
    if (c.mode >= 0 && fchmod(out.get(), static_cast<mode_t>(c.mode)) != 0) return fail("give the copy its mode");
    struct timespec times[2];
    // The access time is left as it is. The times are set after the last write, which would move
    // the modification time again.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = c.mtime_ns / 1000000000;
    times[1].tv_nsec = c.mtime_ns % 1000000000;
    // Division rounds toward zero, so times before 1970 need a correction: -1500000000 gives -1 s
    // and -500000000 ns, which becomes -2 s and 500000000 ns, as the nanoseconds must not be
    // negative.
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1000000000;
      --times[1].tv_sec;
    }
    if (futimens(out.get(), times) != 0) return fail("give the copy its time");
    if (close(out.release()) != 0) return fail("write the copy");
    return "";
  }

  const bool dry_run_;
};

}  // namespace

UndoResult undo_log(const std::string& log_path, bool dry_run) {
  UndoResult result;
  std::ifstream in(log_path, std::ios::binary);
  if (!in) {
    result.error = "cannot read the log " + log_path + ": " + std::strerror(errno);
    return result;
  }
  std::vector<Change> changes;
  std::unique_ptr<char, decltype(&std::free)> here(getcwd(nullptr, 0), &std::free);
  // Relative paths ahead of any "run" entry are taken from the current directory.
  std::string cwd = here ? here.get() : "";
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    yyjson_doc* doc = yyjson_read(line.data(), line.size(), 0);
    yyjson_val* root = yyjson_doc_get_root(doc);
    const auto bad = [&] {
      yyjson_doc_free(doc);
      result.error = log_path + " line " + std::to_string(n) + " is not a line of a zandle change log";
    };
    if (!yyjson_is_obj(root) || !yyjson_is_str(yyjson_obj_get(root, "action"))) {
      bad();
      return result;
    }
    // A "run" entry holds for its own line and those after it, up to the next one, so a log with
    // several runs resolves each from its own directory.
    if (yyjson_val* run = yyjson_obj_get(root, "run")) cwd = resolved(str_of(run, "cwd"), "");
    Change c;
    c.action = str_of(root, "action");
    c.path = resolved(str_of(root, "path"), cwd);
    c.kept = resolved(str_of(root, "kept"), cwd);
    c.hash = str_of(root, "hash");
    c.trash = resolved(str_of(root, "trash"), cwd);
    c.info = resolved(str_of(root, "info"), cwd);
    c.inode = static_cast<uint64_t>(int_of(root, "inode", 0));
    c.mode = int_of(root, "mode", -1);
    c.uid = int_of(root, "uid", -1);
    c.gid = int_of(root, "gid", -1);
    c.mtime_ns = int_of(root, "mtime_ns", 0);
    yyjson_doc_free(doc);
    if (c.path.empty()) {
      result.error = log_path + " line " + std::to_string(n) + " is not a line of a zandle change log";
      return result;
    }
    changes.push_back(std::move(c));
  }
  Undo undo(dry_run);
  // Backwards, so that each change finds the paths as it left them, before later changes built on
  // them.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) result.steps.push_back(undo.run(*it));
  return result;
}

}  // namespace zandle_actions
