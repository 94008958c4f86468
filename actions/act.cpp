// The verified actions: check a duplicate and its kept copy against their
// records, compare their bytes, and change the duplicate through the
// directory handle the check used.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "actions.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/unlink_aside.h"

namespace zandle_actions {
namespace {

const char kChanged[] = "changed since the scan";
const char kGone[] = "gone since the scan";
const char kKeptChanged[] = "kept copy changed since the scan";
const char kKeptGone[] = "kept copy gone since the scan";
const char kDiffer[] = "contents differ from the kept copy";
const char kOutside[] = "outside scanned roots";
const char kDotdot[] = "path contains ..";
const char kNotRegular[] = "not a regular file";
const char kParentChanged[] = "a directory on its path is a symbolic link";
const char kSymlink[] = "is a symbolic link";
const char kCrossFs[] = "on another file system than the kept copy";
const char kNoReflink[] = "the file system cannot share extents";
const char kSameFile[] = "same file as the kept copy";

using Fd = zandle_base::unique_fd;

Identity identity_of(const struct stat& st) {
  Identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id.nlink = st.st_nlink;
  id.mode = st.st_mode;
  return id;
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(realpath(path.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

// The directory holding a path, opened without following a link below the
// scan root the path lies in, and the entry's name there.
struct Parent {
  Fd dir;
  std::string name;
  const char* refusal = nullptr;  // set when there is no handle
};

Parent parent_of(const std::string& path, const std::vector<std::string>& roots) {
  Parent p;
  if (zandle_base::has_dotdot(path)) {
    p.refusal = kDotdot;
    return p;
  }
  const auto fail = [&](int e) {
    p.refusal = e == ELOOP ? kParentChanged : (e == ENOENT || e == ENOTDIR) ? kGone : kOutside;
    if (e == EXDEV) p.refusal = kOutside;  // RESOLVE_BENEATH: it led out of the root
    return std::move(p);
  };
  // The path spelled under a root as the scan was given it: walk down from
  // that root.
  for (const auto& given : roots) {
    std::string root = strip_trailing_slashes(given);
    if (root.empty()) continue;
    if (path == root) {
      // The root itself is the file: its parent is outside the walk.
      const zandle_base::split_path at(root);
      p.name = at.name;
      p.dir = Fd(open(at.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!p.dir) return fail(errno);
      return p;
    }
    // As the library's guard: "/" admits no file.
    if (root == "/" || !zandle_base::is_below(path, root)) continue;
    std::string rel = path.substr(root.size() + 1);
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    const zandle_base::split_path at(rel);
    p.name = at.name;
    const std::string dir_rel = at.dir == "." ? "" : at.dir;
    if (p.name.empty() || p.name == ".") {
      p.refusal = kNotRegular;
      return p;
    }
    Fd base(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base) return fail(errno);
    p.dir = zandle_base::open_dir_beneath(base.get(), dir_rel);
    if (!p.dir) return fail(errno);
    return p;
  }
  // Spelled otherwise: its canonical directory must lie inside a root's
  // canonical form, and is then walked from "/" with no link followed.
  const zandle_base::split_path at(path);
  p.name = at.name;
  std::string real_dir = canonical(at.dir);
  if (real_dir.empty()) return fail(errno);
  std::string real = real_dir == "/" ? "/" + p.name : real_dir + "/" + p.name;
  bool ok = false;
  for (const auto& given : roots) {
    std::string r = canonical(given);
    ok = ok || (!r.empty() && zandle_base::root_admits(r, real));
  }
  if (!ok) {
    p.refusal = kOutside;
    return p;
  }
  Fd top(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail(errno);
  p.dir = zandle_base::open_dir_beneath(top.get(), real_dir.substr(1));
  if (!p.dir) return fail(errno);
  return p;
}

// The canonical path of an entry in a directory handle.
std::string path_in(int dir, const std::string& name) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink(link, buf.data(), buf.size() - 1);
  if (n <= 0) return std::string();
  std::string d(buf.data(), static_cast<size_t>(n));
  return d == "/" ? d + name : d + "/" + name;
}

// The target of a relative link at `from_dir` to `to`, both canonical.
std::string relative_target(const std::string& from_dir, const std::string& to) {
  std::vector<std::string> a, b;
  const auto split = [](const std::string& s, std::vector<std::string>& out) {
    size_t pos = 1;
    while (pos <= s.size()) {
      size_t slash = s.find('/', pos);
      if (slash == std::string::npos) slash = s.size();
      if (slash > pos) out.push_back(s.substr(pos, slash - pos));
      pos = slash + 1;
    }
  };
  split(from_dir, a);
  split(to, b);
  size_t common = 0;
  while (common < a.size() && common + 1 < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < a.size(); ++i) out += "../";
  for (size_t i = common; i < b.size(); ++i) out += b[i] + (i + 1 < b.size() ? "/" : "");
  return out;
}

bool same_bytes(int a, int b, int64_t size, int* err) {
  // Buffers as large as the file up to 256 KiB, kept for the next pair:
  // most duplicates are small, and zeroing fresh buffers cost more than
  // reading them.
  constexpr size_t kMaxChunk = 1 << 18;
  const size_t kChunk = size <= 0 ? 1 : std::min<size_t>(kMaxChunk, static_cast<size_t>(size) + 1);
  thread_local std::vector<char> x, y;
  if (x.size() < kChunk) {
    x.resize(kChunk);
    y.resize(kChunk);
  }
  int64_t off = 0;
  *err = 0;
  while (true) {
    ssize_t n = pread(a, x.data(), kChunk, off);
    ssize_t m = n < 0 ? -1 : pread(b, y.data(), static_cast<size_t>(n ? n : 1), off);
    if (n < 0 || m < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) return m == 0 && off == size;
    if (m != n || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
    off += n;
  }
}

Outcome left(const char* why) {
  Outcome o;
  o.reason = why;
  return o;
}

Outcome left_errno(const char* what, int e) {
  Outcome o;
  o.reason = std::string("cannot ") + what + ": " + std::strerror(e);
  return o;
}

// The entry name's state through the handle, against its record.
const char* check_entry(int dir, const std::string& name, const Identity& want, bool kept,
                        struct stat* st) {
  if (fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return kept ? kKeptGone : kGone;
  if (!S_ISREG(st->st_mode)) return kept ? kKeptChanged : S_ISLNK(st->st_mode) ? kSymlink : kNotRegular;
  if (!identity_of(*st).same_state(want)) return kept ? kKeptChanged : kChanged;
  return nullptr;
}

// Opens the checked entry for reading and makes sure the handle is the
// recorded file.
Fd open_checked(int dir, const std::string& name, const Identity& want, int flags) {
  Fd fd(openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !identity_of(st).same_state(want))) {
    fd.reset();
    errno = ESTALE;
  }
  return fd;
}

unsigned next_serial() {
  static std::atomic<unsigned> n{0};
  return n.fetch_add(1);
}

std::string temp_name(const std::string& name) {
  return zandle_base::side_name(name, ".zandle-new-" + std::to_string(getpid()) + "-" +
                                           std::to_string(next_serial()));
}

// Removes what is at dir/entry when it is the file `fd` refers to, the
// result told as an outcome. `home` is where anything else is put back.
Outcome remove_checked(int dir, const std::string& entry, const struct stat& want,
                       const std::string& home) {
  zandle_base::aside_want w{want.st_dev, want.st_ino, true, want.st_size, want.st_mtim};
  zandle_base::aside_outcome r = zandle_base::unlink_aside(dir, entry, w, home);
  Outcome o;
  switch (r.result) {
    case zandle_base::aside_result::kRemoved:
      o.done = true;
      break;
    case zandle_base::aside_result::kNotOurs:
      o.reason = kChanged;
      break;
    case zandle_base::aside_result::kFailed:
      o = r.err == ENOENT ? left(kGone) : left_errno("remove it", r.err);
      break;
  }
  if (!r.conflict_name.empty()) o.moved_to = r.conflict_name;
  if (r.lost) o.moved_to = "(a .zandle-delete directory beside it)";
  return o;
}

// Swaps the prepared entry `tmp` (a link to the kept copy) in for `name`,
// after checking that `name` is still the verified file, and removes the
// old entry. On failure the temporary is gone and `name` as it was.
Outcome swap_in(int dir, const std::string& tmp, const std::string& name, const struct stat& want) {
  struct stat now;
  if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
      now.st_dev != want.st_dev || now.st_ino != want.st_ino) {
    unlinkat(dir, tmp.c_str(), 0);
    return left(kChanged);
  }
  if (renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) {
      unlinkat(dir, tmp.c_str(), 0);
      return left_errno("replace it", e);
    }
    // A file system that cannot exchange names: replace right after the
    // check above.
    if (renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
      const int e2 = errno;
      unlinkat(dir, tmp.c_str(), 0);
      return left_errno("replace it", e2);
    }
    Outcome o;
    o.done = true;
    return o;
  }
  // The old entry is now at tmp: remove it if it is the verified file.
  Outcome o = remove_checked(dir, tmp, want, name);
  if (!o.done && o.reason == kChanged) {
    o.reason = "changed during the change";
  }
  return o;
}

Outcome reflink(int keep_fd, int dup_fd, int64_t size) {
  if (size == 0) {
    Outcome o;
    o.done = true;
    return o;
  }
  constexpr uint64_t kStep = 16u << 20;
  std::vector<char> buf(sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info));
  auto* range = reinterpret_cast<file_dedupe_range*>(buf.data());
  uint64_t off = 0;
  while (off < static_cast<uint64_t>(size)) {
    std::memset(buf.data(), 0, buf.size());
    range->src_offset = off;
    range->src_length = std::min<uint64_t>(kStep, static_cast<uint64_t>(size) - off);
    range->dest_count = 1;
    range->info[0].dest_fd = dup_fd;
    range->info[0].dest_offset = off;
    if (ioctl(keep_fd, FIDEDUPERANGE, range) != 0) {
      const int e = errno;
      if (e == EOPNOTSUPP || e == ENOTTY || e == EINVAL || e == ENOSYS) return left(kNoReflink);
      if (e == EXDEV) return left(kCrossFs);
      return left_errno("share extents", e);
    }
    const auto& info = range->info[0];
    if (info.status == FILE_DEDUPE_RANGE_DIFFERS) return left(kDiffer);
    if (info.status < 0) {
      const int e = -info.status;
      if (e == EOPNOTSUPP || e == EINVAL) return left(kNoReflink);
      return left_errno("share extents", e);
    }
    if (info.bytes_deduped == 0) return left_errno("share extents", EIO);
    off += info.bytes_deduped;
  }
  Outcome o;
  o.done = true;
  return o;
}

}  // namespace

std::optional<Identity> record_identity(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

bool has_dotdot(const std::string& path) { return zandle_base::has_dotdot(path); }

Outcome act(const std::string& keep, const Identity& keep_id, const std::string& dup,
            const Identity& dup_id, Action action, const std::vector<std::string>& roots,
            const ActOptions& options, Identity* keep_after, Identity* dup_after) {
  if (keep == dup) return left(kSameFile);
  Parent dp = parent_of(dup, roots);
  if (!dp.dir) return left(dp.refusal ? dp.refusal : kOutside);
  Parent kp = parent_of(keep, roots);
  if (!kp.dir) {
    return left(kp.refusal == kGone ? kKeptGone
                : kp.refusal == kParentChanged ? kKeptChanged
                : kp.refusal ? kp.refusal : kOutside);
  }
  struct stat dst, kst;
  if (const char* why = check_entry(dp.dir.get(), dp.name, dup_id, false, &dst)) return left(why);
  if (const char* why = check_entry(kp.dir.get(), kp.name, keep_id, true, &kst)) return left(why);
  if (keep_id.same_inode(dup_id)) return left(kSameFile);
  if ((action == Action::kHardLink || action == Action::kReflink) && keep_id.dev != dup_id.dev) {
    return left(kCrossFs);
  }
  Fd dfd = open_checked(dp.dir.get(), dp.name, dup_id, O_RDONLY);
  if (!dfd) return errno == ESTALE || errno == ELOOP ? left(kChanged) : left_errno("open it", errno);
  Fd kfd = open_checked(kp.dir.get(), kp.name, keep_id, O_RDONLY);
  if (!kfd) {
    return errno == ESTALE || errno == ELOOP || errno == ENOENT ? left(kKeptChanged)
                                                                : left_errno("open the kept copy", errno);
  }
  if (options.recompare && action != Action::kReflink) {
    int err = 0;
    if (!same_bytes(kfd.get(), dfd.get(), keep_id.size, &err)) {
      return err ? left_errno("read it", err) : left(kDiffer);
    }
    // Nobody wrote to either while they were read.
    struct stat a, b;
    if (fstat(dfd.get(), &a) != 0 || !identity_of(a).same_state(dup_id)) return left(kChanged);
    if (fstat(kfd.get(), &b) != 0 || !identity_of(b).same_state(keep_id)) return left(kKeptChanged);
  }
  struct stat before;
  fstat(dfd.get(), &before);
  Outcome o;
  switch (action) {
    case Action::kRemove:
      o = remove_checked(dp.dir.get(), dp.name, before, dp.name);
      break;
    case Action::kHardLink:
    case Action::kSymlink: {
      std::string tmp = temp_name(dp.name);
      int made;
      if (action == Action::kHardLink) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", kfd.get());
        made = linkat(AT_FDCWD, proc, dp.dir.get(), tmp.c_str(), AT_SYMLINK_FOLLOW);
        if (made != 0 && errno == ENOENT) {  // no /proc: by name, checked below
          made = linkat(kp.dir.get(), kp.name.c_str(), dp.dir.get(), tmp.c_str(), 0);
        }
      } else {
        std::string target = path_in(kp.dir.get(), kp.name);
        if (target.empty()) target = canonical(keep);
        if (target.empty()) return left(kKeptChanged);
        if (options.relative) {
          std::string here = path_in(dp.dir.get(), dp.name);
          if (here.empty()) return left(kChanged);
          target = relative_target(zandle_base::split_path(here).dir, target);
        }
        made = symlinkat(target.c_str(), dp.dir.get(), tmp.c_str());
      }
      if (made != 0) {
        const int e = errno;
        if (e == EXDEV) return left(kCrossFs);
        return left_errno(action == Action::kHardLink ? "make the hard link" : "make the symbolic link", e);
      }
      struct stat t;
      if (action == Action::kHardLink &&
          (fstatat(dp.dir.get(), tmp.c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0 ||
           t.st_dev != kst.st_dev || t.st_ino != kst.st_ino)) {
        unlinkat(dp.dir.get(), tmp.c_str(), 0);
        return left(kKeptChanged);
      }
      o = swap_in(dp.dir.get(), tmp, dp.name, before);
      break;
    }
    case Action::kReflink:
      o = reflink(kfd.get(), dfd.get(), keep_id.size);
      break;
  }
  o.inode = dup_id.ino;
  struct stat after;
  if (o.done) {
    if (action == Action::kReflink) {
      o.freed = dup_id.size;
    } else {
      o.freed = before.st_nlink <= 1 ? dup_id.size : 0;
    }
  }
  if (fstat(kfd.get(), &after) == 0) {
    if (keep_after) *keep_after = identity_of(after);
    if (o.done) o.keep_after = identity_of(after);
  }
  if (fstat(dfd.get(), &after) == 0) {
    if (dup_after) *dup_after = identity_of(after);
    if (o.done) o.dup_after = identity_of(after);
  }
  return o;
}

}  // namespace zandle_actions
