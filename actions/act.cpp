// The verified actions: check a duplicate and its kept copy against their
// records, compare their bytes, and change the duplicate through the
// directory handle the check used (see engine.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "engine.h"
#include "trash.h"

namespace zandle_actions {
namespace {

using Fd = zandle_base::unique_fd;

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
const char kShared[] = "already shares its extents with the kept copy";
const char kDuring[] = "changed during the change";

Identity identity_of(const struct stat& st) {
  Identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id.nlink = st.st_nlink;
  id.mode = st.st_mode;
  id.uid = st.st_uid;
  id.gid = st.st_gid;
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

// The canonical path of a directory handle.
std::string path_of(int dir) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink(link, buf.data(), buf.size() - 1);
  return n <= 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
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

// 0 equal, 1 differ, -1 a read failed (*err, *which_keep: the kept copy's).
int compare_bytes(int keep, int dup, int64_t size, int* err, bool* which_keep) {
  // Buffers as large as the file up to 256 KiB, kept for the next pair:
  // most duplicates are small, and zeroing fresh buffers cost more than
  // reading them.
  constexpr size_t kMaxChunk = 1 << 18;
  const size_t chunk = size <= 0 ? 1 : std::min<size_t>(kMaxChunk, static_cast<size_t>(size) + 1);
  thread_local std::vector<char> x, y;
  if (x.size() < chunk) {
    x.resize(chunk);
    y.resize(chunk);
  }
  int64_t off = 0;
  while (true) {
    const ssize_t n = pread(keep, x.data(), chunk, off);
    if (n < 0) {
      *err = errno;
      *which_keep = true;
      return -1;
    }
    // Asked for one byte more than is left: a short read of a regular file
    // is its end, and the other file must end there too.
    const size_t want = static_cast<size_t>(n) < chunk ? static_cast<size_t>(n) + 1 : chunk;
    const ssize_t m = pread(dup, y.data(), want, off);
    if (m < 0) {
      *err = errno;
      *which_keep = false;
      return -1;
    }
    if (m != n || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return 1;
    off += n;
    if (static_cast<size_t>(n) < chunk) return off == size ? 0 : 1;
  }
}

// Opens the entry through the handle for reading and checks that it is
// the recorded file (*st: its state); "" when it is, else the reason. It
// is opened without a look first: without following a link, without
// blocking (a fifo put in its place does not hold the run up) and without
// becoming a controlling terminal, as the scan opened it.
std::string open_checked(int dir, const std::string& name, const Identity& want, bool kept,
                         Fd* fd, struct stat* st) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // Reading to compare is no use of the file: its access time stays, where
  // this user may say so (its owner).
  *fd = Fd(openat(dir, name.c_str(), kFlags | O_NOATIME));
  if (!*fd && errno == EPERM) *fd = Fd(openat(dir, name.c_str(), kFlags));
  if (!*fd) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return kept ? kKeptGone : kGone;
    if (e == ELOOP) return kept ? kKeptChanged : kSymlink;
    if (e == ENXIO) return kept ? kKeptChanged : kNotRegular;  // a socket
    return std::string("cannot open ") + (kept ? "the kept copy" : "it") + ": " + std::strerror(e);
  }
  const char* why = nullptr;
  if (fstat(fd->get(), st) != 0 || !S_ISREG(st->st_mode)) {
    why = kept ? kKeptChanged : kNotRegular;
  } else if (!identity_of(*st).same_state(want)) {
    why = kept ? kKeptChanged : kChanged;
  }
  if (!why) return "";
  fd->reset();
  return why;
}

Outcome left(const std::string& why) {
  Outcome o;
  o.reason = why;
  return o;
}

Outcome left_errno(const char* what, int e) {
  return left(std::string("cannot ") + what + ": " + std::strerror(e));
}

Outcome done() {
  Outcome o;
  o.done = true;
  return o;
}

// The kept copy's reason for what made the duplicate's directory fail.
std::string kept_refusal(const std::string& why) {
  if (why == kGone) return kKeptGone;
  if (why == kParentChanged) return kKeptChanged;
  return why.empty() ? std::string(kOutside) : why;
}

zandle_base::aside_want want_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, true, st.st_size, st.st_mtim};
}

Outcome reflink(int keep_fd, int dup_fd, int64_t size) {
  if (size == 0) return done();
  if (extents_already_shared(keep_fd, dup_fd)) return left(kShared);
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
  return done();
}

}  // namespace

Engine::Engine(std::vector<std::string> roots) : roots_(std::move(roots)) {}

Engine::~Engine() { release(); }

// The directory holding a path, opened without following a link below the
// scan root the path lies in, and the entry's name there.
std::shared_ptr<Dir> Engine::open_parent(const std::string& path, std::string* name,
                                         std::string* refusal, bool* cacheable) {
  *cacheable = false;
  const auto fail = [&](int e) {
    *refusal = e == ELOOP ? kParentChanged : (e == ENOENT || e == ENOTDIR) ? kGone : kOutside;
    return nullptr;
  };
  auto d = std::make_shared<Dir>();
  // The path spelled under a root as the scan was given it: walk down from
  // that root.
  for (const auto& given : roots_) {
    const std::string root = strip_trailing_slashes(given);
    if (root.empty()) continue;
    if (path == root) {
      // The root itself is the file: its parent is outside the walk.
      const zandle_base::split_path at(root);
      *name = at.name;
      d->shown = at.dir;
      d->fd = Fd(open(at.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!d->fd) return fail(errno);
      return d;
    }
    // As the library's guard: "/" admits no file.
    if (root == "/" || !zandle_base::is_below(path, root)) continue;
    std::string rel = path.substr(root.size() + 1);
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    const zandle_base::split_path at(rel);
    *name = at.name;
    if (name->empty() || *name == ".") {
      *refusal = kNotRegular;
      return nullptr;
    }
    Fd base(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base) return fail(errno);
    d->fd = zandle_base::open_dir_beneath(base.get(), at.dir == "." ? "" : at.dir);
    if (!d->fd) return fail(errno);
    d->shown = zandle_base::split_path(path).dir;
    *cacheable = true;
    return d;
  }
  // Spelled otherwise: its canonical directory must lie inside a root's
  // canonical form, and is then walked from "/" with no link followed.
  const zandle_base::split_path at(path);
  *name = at.name;
  const std::string real_dir = canonical(at.dir);
  if (real_dir.empty()) return fail(errno);
  const std::string real = joined(real_dir, *name);
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!canonical_known_) {
      for (const auto& given : roots_) canonical_roots_.push_back(canonical(given));
      canonical_known_ = true;
    }
    for (const auto& r : canonical_roots_) ok = ok || (!r.empty() && zandle_base::root_admits(r, real));
  }
  if (!ok) {
    *refusal = kOutside;
    return nullptr;
  }
  d->fd = zandle_base::open_dir_nofollow(real_dir);
  if (!d->fd) return fail(errno == EXDEV ? ELOOP : errno);
  d->shown = at.dir;
  *cacheable = true;
  return d;
}

std::shared_ptr<Dir> Engine::parent(const std::string& path, std::string* name,
                                    std::string* refusal) {
  if (zandle_base::has_dotdot(path)) {
    *refusal = kDotdot;
    return nullptr;
  }
  // Walked from its root for every step, as a change must see it now;
  // within a run, the handle this walk reaches is the one kept for the
  // directory when it is still the same directory, so that its holding
  // directory serves every step there.
  bool cacheable = false;
  auto d = open_parent(path, name, refusal, &cacheable);
  if (!d || !cacheable || !keep_dirs_) return d;
  struct stat st;
  if (fstat(d->fd.get(), &st) != 0) return d;
  d->dev = st.st_dev;
  d->ino = st.st_ino;
  const zandle_base::split_path at(path);
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = dirs_.emplace(at.dir, d);
  if (!fresh) {
    if (it->second->dev == d->dev && it->second->ino == d->ino) return it->second;
    it->second = d;  // another directory by that name now
  }
  return d;
}

Checked Engine::check(const std::string& keep, const Identity& keep_id, const std::string& dup,
                      const Identity& dup_id, Action action, const ActOptions& options) {
  Checked c;
  c.keep_id = keep_id;
  c.dup_id = dup_id;
  const auto refuse = [&](std::string why) {
    Checked r;
    r.keep_id = keep_id;
    r.dup_id = dup_id;
    r.refusal = std::move(why);
    return r;
  };
  if (keep == dup) return refuse(kSameFile);
  std::string why;
  c.dp = parent(dup, &c.dname, &why);
  if (!c.dp) return refuse(why.empty() ? kOutside : why);
  c.kp = parent(keep, &c.kname, &why);
  if (!c.kp) return refuse(kept_refusal(why));
  if (keep_id.same_inode(dup_id)) return refuse(kSameFile);
  if ((action == Action::kHardLink || action == Action::kReflink) && keep_id.dev != dup_id.dev) {
    return refuse(kCrossFs);
  }
  why = open_checked(c.dp->fd.get(), c.dname, dup_id, false, &c.dfd, &c.dst);
  if (!why.empty()) return refuse(why);
  why = open_checked(c.kp->fd.get(), c.kname, keep_id, true, &c.kfd, &c.kst);
  if (!why.empty()) return refuse(why);
  if (options.recompare && action != Action::kReflink) {
    int err = 0;
    bool keep_failed = false;
    const int cmp = compare_bytes(c.kfd.get(), c.dfd.get(), keep_id.size, &err, &keep_failed);
    if (cmp < 0) {
      const std::string what = keep_failed ? "read the kept copy " + keep : "read it";
      return refuse("cannot " + what + ": " + std::strerror(err));
    }
    if (cmp > 0) return refuse(kDiffer);
    // Nobody wrote to either while they were read.
    if (fstat(c.dfd.get(), &c.dst) != 0 || !identity_of(c.dst).same_state(dup_id)) return refuse(kChanged);
    if (fstat(c.kfd.get(), &c.kst) != 0 || !identity_of(c.kst).same_state(keep_id)) {
      return refuse(kKeptChanged);
    }
  }
  return c;
}

bool Engine::still_fresh(const Checked& c, const Identity& keep_now, const Identity& dup_now) {
  if (!c.keep_id.same_state(keep_now) || !c.dup_id.same_state(dup_now)) return false;
  if (!c.refusal.empty()) return true;
  struct stat a, b;
  return fstat(c.dfd.get(), &a) == 0 && identity_of(a).same_state(identity_of(c.dst)) &&
         fstat(c.kfd.get(), &b) == 0 && identity_of(b).same_state(identity_of(c.kst));
}

int Engine::hold_of(const std::shared_ptr<Dir>& dp, int* err) {
  Dir& d = *dp;
  if (!d.hold) {
    d.hold = zandle_base::make_holding_dir(d.fd.get(), &d.hold_name);
    if (!d.hold) {
      *err = errno;
      return -1;
    }
    held_.push_back(dp);
  }
  return d.hold.get();
}

int Engine::hold_new_of(const std::shared_ptr<Dir>& dp, int* err) {
  const int hold = hold_of(dp, err);
  if (hold < 0) return -1;
  Dir& d = *dp;
  if (!d.hold_new) {
    if (mkdirat(hold, zandle_base::kHoldNew, 0700) != 0 && errno != EEXIST) {
      *err = errno;
      return -1;
    }
    d.hold_new = Fd(openat(hold, zandle_base::kHoldNew, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.hold_new) {
      *err = errno;
      return -1;
    }
  }
  return d.hold_new.get();
}

// Removes the checked duplicate if it is still the file compared.
Outcome Engine::remove(Checked& c) {
  Dir& d = *c.dp;
  int err = 0;
  const int hold = hold_of(c.dp, &err);
  zandle_base::aside_outcome r =
      hold >= 0 ? zandle_base::remove_held(d.fd.get(), c.dname, hold, d.hold_name, want_of(c.dst), c.dname)
      : err == ENOSPC || err == EDQUOT ? zandle_base::remove_checked_by_name(d.fd.get(), c.dname, want_of(c.dst))
                                       : zandle_base::aside_outcome{};
  if (hold < 0 && err != ENOSPC && err != EDQUOT) r.err = err;
  Outcome o;
  switch (r.result) {
    case zandle_base::aside_result::kRemoved: return done();
    case zandle_base::aside_result::kNotOurs: o.reason = kChanged; break;
    case zandle_base::aside_result::kFailed:
      o = r.err == ENOENT ? left(kGone) : left_errno("remove it", r.err);
      break;
  }
  if (!r.conflict_name.empty()) o.moved_to = r.conflict_name;
  if (r.lost) o.moved_to = r.held_at;
  return o;
}

// Where a file system cannot exchange names: the duplicate is taken aside
// first, checked, and the link made in `fresh` put at its free name.
Outcome Engine::replace_by_name(Checked& c, int fresh, const zandle_base::aside_want& want) {
  Dir& d = *c.dp;
  const std::string& name = c.dname;
  zandle_base::aside_outcome r;
  const int hold = d.hold.get();
  if (renameat2(d.fd.get(), name.c_str(), hold, name.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    unlinkat(fresh, name.c_str(), 0);
    return e == ENOENT ? left(kGone) : left_errno("replace it", e);
  }
  struct stat held;
  if (fstatat(hold, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 || !zandle_base::aside_matches(held, want) ||
      renameat2(fresh, name.c_str(), d.fd.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    unlinkat(fresh, name.c_str(), 0);
    zandle_base::put_back(hold, name, d.fd.get(), name, d.hold_name, r);
    Outcome o = left(kDuring);
    o.moved_to = r.lost ? r.held_at : r.conflict_name;
    return o;
  }
  unlinkat(hold, name.c_str(), 0);
  return done();
}

// Replaces the checked duplicate by a hard or symbolic link to the kept
// copy: the link is made in the holding directory and exchanged with the
// duplicate's entry in one step, and the old entry, now in the holding
// directory, removed if it is the file compared.
Outcome Engine::link(Checked& c, Action action, const ActOptions& options) {
  Dir& d = *c.dp;
  int err = 0;
  const int fresh = hold_new_of(c.dp, &err);
  if (fresh < 0) return left_errno("replace it", err);
  const std::string& name = c.dname;
  int made;
  if (action == Action::kHardLink) {
    // By name through the kept copy's directory handle: that the new link
    // is the kept file compared is checked below.
    made = linkat(c.kp->fd.get(), c.kname.c_str(), fresh, name.c_str(), 0);
  } else {
    Dir& k = *c.kp;
    if (k.canonical.empty()) k.canonical = path_of(k.fd.get());
    if (k.canonical.empty()) return left(kKeptChanged);
    std::string target = joined(k.canonical, c.kname);
    if (options.relative) {
      if (d.canonical.empty()) d.canonical = path_of(d.fd.get());
      if (d.canonical.empty()) return left(kChanged);
      target = relative_target(d.canonical, target);
    }
    made = symlinkat(target.c_str(), fresh, name.c_str());
  }
  if (made != 0) {
    const int e = errno;
    if (e == EXDEV) return left(kCrossFs);
    return left_errno(action == Action::kHardLink ? "make the hard link" : "make the symbolic link", e);
  }
  // What may be unlinked from the holding directory's "new" as ours.
  const auto ours = [&](const struct stat& st) {
    return action == Action::kHardLink
               ? st.st_dev == c.kst.st_dev && st.st_ino == c.kst.st_ino
               : S_ISLNK(st.st_mode);
  };
  struct stat t;
  if (fstatat(fresh, name.c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0 || !ours(t)) {
    unlinkat(fresh, name.c_str(), 0);
    return left(kKeptChanged);
  }
  const zandle_base::aside_want want = want_of(c.dst);
  if (renameat2(fresh, name.c_str(), d.fd.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) {
      unlinkat(fresh, name.c_str(), 0);
      return e == ENOENT ? left(kGone) : left_errno("replace it", e);
    }
    return replace_by_name(c, fresh, want);
  }
  // The old entry is now in the holding directory's "new".
  struct stat old;
  if (fstatat(fresh, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && zandle_base::aside_matches(old, want)) {
    // Should this fail, the path has its link all the same; the old file
    // stays where the next run's sweep finds it, and the holding
    // directory that cannot be removed is named when the run ends.
    unlinkat(fresh, name.c_str(), 0);
    return done();
  }
  // Something else was swapped in at the last moment: it goes back to its
  // name, and the link made for it is removed once it is seen to be ours.
  Outcome o = left(kDuring);
  zandle_base::aside_outcome r;
  if (renameat2(fresh, name.c_str(), d.fd.get(), name.c_str(), RENAME_EXCHANGE) == 0 &&
      fstatat(fresh, name.c_str(), &t, AT_SYMLINK_NOFOLLOW) == 0 && ours(t)) {
    unlinkat(fresh, name.c_str(), 0);
    return o;
  }
  zandle_base::put_back(fresh, name, d.fd.get(), name, d.hold_name + "/" + zandle_base::kHoldNew, r);
  o.moved_to = r.lost ? r.held_at : r.conflict_name;
  return o;
}

Outcome Engine::trash(Checked& c) {
  if (!trash_) trash_ = std::make_unique<Trash>();
  Dir& d = *c.dp;
  if (d.canonical.empty()) d.canonical = path_of(d.fd.get());
  if (d.canonical.empty()) return left(kChanged);
  return trash_->move(d.fd.get(), c.dname, joined(d.canonical, c.dname), c.dst);
}

Outcome Engine::change(Checked& c, Action action, const ActOptions& options, Identity* keep_after,
                       Identity* dup_after) {
  if (!c.refusal.empty()) return left(c.refusal);
  Outcome o;
  switch (action) {
    case Action::kRemove: o = remove(c); break;
    case Action::kHardLink:
    case Action::kSymlink: o = link(c, action, options); break;
    case Action::kReflink: o = reflink(c.kfd.get(), c.dfd.get(), c.keep_id.size); break;
    case Action::kTrash: o = trash(c); break;
  }
  o.inode = c.dup_id.ino;
  if (o.done) {
    o.freed = action == Action::kReflink || c.dst.st_nlink <= 1 ? c.dup_id.size : 0;
  }
  struct stat after;
  // Only a hard link changes the kept file.
  if (action == Action::kHardLink ? fstat(c.kfd.get(), &after) == 0 : true) {
    const Identity k = action == Action::kHardLink ? identity_of(after) : identity_of(c.kst);
    if (keep_after) *keep_after = k;
    if (o.done) o.keep_after = k;
  }
  if (fstat(c.dfd.get(), &after) == 0) {
    if (dup_after) *dup_after = identity_of(after);
    if (o.done) o.dup_after = identity_of(after);
  }
  if (!keep_dirs_) {
    for (auto& line : release()) o.note += (o.note.empty() ? "" : "; ") + line;
  }
  return o;
}

std::vector<std::string> Engine::release() {
  std::vector<std::string> problems;
  for (const auto& dp : held_) {
    if (!dp || !dp->hold) continue;
    Dir& d = *dp;
    int e = 0;
    if (d.hold_new) {
      d.hold_new.reset();
      if (unlinkat(d.hold.get(), zandle_base::kHoldNew, AT_REMOVEDIR) != 0) e = errno;
    }
    d.hold.reset();
    if (unlinkat(d.fd.get(), d.hold_name.c_str(), AT_REMOVEDIR) != 0 && !e) e = errno;
    if (e) {
      problems.push_back("cannot remove the holding directory " + joined(d.shown, d.hold_name) + ": " +
                         std::strerror(e));
    }
  }
  held_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  dirs_.clear();
  return problems;
}

std::optional<Identity> record_identity(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

bool has_dotdot(const std::string& path) { return zandle_base::has_dotdot(path); }

Outcome act(const std::string& keep, const Identity& keep_id, const std::string& dup,
            const Identity& dup_id, Action action, const std::vector<std::string>& roots,
            const ActOptions& options, Identity* keep_after, Identity* dup_after) {
  Engine engine(roots);
  Checked c = engine.check(keep, keep_id, dup, dup_id, action, options);
  return engine.change(c, action, options, keep_after, dup_after);
}

}  // namespace zandle_actions
