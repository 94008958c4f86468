// Guarded deletion: the process-wide registry of scanned roots, and the
// removal of one file inside them.
//
// zandle_delete_file refuses, in this order and for these reasons:
//   - a path with a ".." component: what it names depends on links the
//     caller may not have looked at;
//   - a path that is itself a symbolic link: removing it would not free the
//     file's bytes, and the caller asked about the link's target;
//   - anything but a regular file: directories, devices, fifos, sockets;
//   - a file whose canonical path lies outside every root a scan named.
// The path is resolved once; the parent directory of that canonical path is
// then opened from "/" one component at a time without following any link,
// the entry there must still be the file that was checked (device and
// inode), and it is removed through that directory handle, after being moved
// aside where nobody else can reach it (see unlink_checked). A directory on
// the path swapped for a link in between therefore fails the open instead of
// leading the removal out of the roots, and an entry swapped in at the last
// moment is put back instead of removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dir.h"
#include "base/path.h"
#include "base/unlink_aside.h"
#include "dup_internal.h"

namespace zandle {
namespace {

// The registered roots, sorted and each once, so that registering a
// million roots and asking about a path each take a search, not a pass
// over every root.
std::mutex g_roots_mu;
std::vector<std::string> g_roots;

bool root_registered(std::string_view path) {
  auto it = std::lower_bound(g_roots.begin(), g_roots.end(), path,
                             [](const std::string& r, std::string_view p) { return r < p; });
  return it != g_roots.end() && *it == path;
}

// Whether a registered root admits the canonical path: only the path
// itself and the directories above it can, so only they are looked up.
bool under_root(const std::string& canonical) {
  std::lock_guard<std::mutex> lock(g_roots_mu);
  for (size_t end = canonical.size(); end > 0;) {
    const std::string_view root(canonical.data(), end);
    if (root_registered(root) && zandle_base::root_admits(root, canonical)) return true;
    const size_t slash = canonical.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;
    end = slash;
  }
  return false;
}

int refuse(int result, const char* msg) {
  dup_set_error("%s", msg);
  return result;
}

// The refusal for what was found where a regular file was expected: the
// result and the message.
std::pair<int, const char*> refusal_for(const struct stat& found) {
  if (S_ISLNK(found.st_mode)) return {0, "refused: symlink"};
  if (S_ISDIR(found.st_mode)) return {0, "refused: directory"};
  if (!S_ISREG(found.st_mode)) return {0, "refused: not a regular file"};
  return {-1, "path not found"};  // another file than the one checked
}

int refuse_found(const struct stat& found) {
  auto r = refusal_for(found);
  return refuse(r.first, r.second);
}

// Removes dir/name only if it is the regular file `want` at the moment of
// removal (see base/unlink_aside.h: the entry is looked at where nobody else can
// reach it). Whatever else is found goes back to its name or, when the name
// was taken meanwhile, beside it as NAME.zandle-conflict-N, and the message
// says where: no file is ever hidden.
int unlink_checked(int dir, const std::string& parent, const std::string& name,
                   const struct stat& want) {
  zandle_base::aside_want w{want.st_dev, want.st_ino, false, 0, {}};
  zandle_base::aside_outcome r = zandle_base::unlink_aside(dir, name, w, name);
  std::pair<int, const char*> why{-1, "unlink failed"};
  if (r.result == zandle_base::aside_result::kRemoved) return 1;
  if (r.result == zandle_base::aside_result::kNotOurs) {
    why = refusal_for(r.found);
  } else if (r.err == ENOENT) {
    why = {-1, "path not found"};
  }
  const char* sep = parent == "/" ? "" : "/";
  if (r.lost) {
    // Neither removed nor put back: say where it is, so that nobody
    // takes it for lost.
    dup_set_error("%s; it is held at %s%s%s", why.second, parent.c_str(), sep, r.held_at.c_str());
    return why.first;
  }
  if (r.conflict_name.empty()) return refuse(why.first, why.second);
  // Its name was taken meanwhile: the refusal as usual, and where the
  // entry now stands.
  dup_set_error("%s; kept as %s%s%s", why.second, parent.c_str(), sep, r.conflict_name.c_str());
  return why.first;
}

// Sorts v, which is often a few sorted runs one after another (each
// thread of a scan start sorts its stretch of the roots): runs are merged,
// and only a list of many short runs is sorted afresh.
void sort_runs(std::vector<std::string>& v) {
  std::vector<size_t> starts = {0};
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] < v[i - 1]) starts.push_back(i);
  }
  if (starts.size() > 64) {
    std::sort(v.begin(), v.end());
    return;
  }
  starts.push_back(v.size());
  while (starts.size() > 2) {
    std::vector<size_t> merged = {0};
    for (size_t k = 0; k + 1 < starts.size(); k += 2) {
      const size_t mid = starts[k + 1];
      const size_t end = k + 2 < starts.size() ? starts[k + 2] : mid;
      std::inplace_merge(v.begin() + static_cast<ptrdiff_t>(starts[k]),
                         v.begin() + static_cast<ptrdiff_t>(mid),
                         v.begin() + static_cast<ptrdiff_t>(end));
      merged.push_back(end);
    }
    starts.swap(merged);
  }
}

}  // namespace

int dup_delete_file(const char* path) {
  if (!path || path[0] == '\0') return refuse(-1, "NULL or empty path");
  if (dup_path_has_dotdot(path)) return refuse(0, "refused: path contains ..");
  if (dup_path_is_symlink(path)) return refuse(0, "refused: symlink");
  struct stat st;
  if (lstat(path, &st) != 0) return refuse(-1, "path not found");
  if (S_ISDIR(st.st_mode)) return refuse(0, "refused: directory");
  if (!S_ISREG(st.st_mode)) return refuse(0, "refused: not a regular file");

  // One resolution serves both the roots test and the removal.
  std::string canonical = dup_realpath(path);
  if (canonical.empty()) {
    // It was there for lstat a moment ago: gone since, or a directory on
    // the way is no directory any more.
    if (errno == ENOENT || errno == ENOTDIR) return refuse(-1, "path not found");
    return refuse(0, "refused: outside scanned roots");
  }
  if (!under_root(canonical)) return refuse(0, "refused: outside scanned roots");
  const zandle_base::split_path at(canonical);
  const std::string& parent = at.dir;
  const std::string& name = at.name;

  dup_fd dir = zandle_base::open_dir_nofollow(parent);
  if (!dir) {
    if (errno == ELOOP) return refuse(0, "refused: symlink");
    if (errno == ENOENT || errno == ENOTDIR) return refuse(-1, "path not found");
    return refuse(-1, "unlink failed");
  }
  struct stat now;
  if (fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse(-1, "path not found");
  }
  if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return refuse_found(now);
  }
  return unlink_checked(dir.get(), parent, name, st);
}

bool dup_register_roots(std::vector<std::string> fresh) {
  try {
    // sorted outside the lock: deletes need not wait for it
    fresh.erase(std::remove_if(fresh.begin(), fresh.end(),
                               [](const std::string& p) { return p.empty(); }),
                fresh.end());
    sort_runs(fresh);
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());

    std::lock_guard<std::mutex> lock(g_roots_mu);
    if (g_roots.empty()) {  // the first scan's roots are the registry
      g_roots = std::move(fresh);
      return true;
    }
    std::vector<std::string> add;
    std::set_difference(std::make_move_iterator(fresh.begin()),
                        std::make_move_iterator(fresh.end()), g_roots.begin(), g_roots.end(),
                        std::back_inserter(add));
    if (add.empty()) return true;
    const size_t old = g_roots.size();
    const size_t need = old + add.size();
    if (g_roots.capacity() < need) g_roots.reserve(std::max({need, 2 * g_roots.capacity(), size_t{8}}));
    g_roots.insert(g_roots.end(), std::make_move_iterator(add.begin()),
                   std::make_move_iterator(add.end()));
    std::inplace_merge(g_roots.begin(), g_roots.begin() + static_cast<ptrdiff_t>(old),
                       g_roots.end());
  } catch (const std::bad_alloc&) {
    return false;  // what was registered before stays; none of these paths is
  }
  return true;
}

int dup_path_has_dotdot(const char* path) {
  return !path || zandle_base::has_dotdot(path) ? 1 : 0;
}

int dup_path_is_symlink(const char* path) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return 0;
  return S_ISLNK(st.st_mode) ? 1 : 0;
}

int dup_path_is_dir(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

}  // namespace zandle
