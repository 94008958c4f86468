// The directories an action's removals left empty, removed on request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "actions.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/path.h"

namespace zandle_actions {

std::vector<std::string> remove_emptied_dirs(const std::vector<std::string>& removed,
                                             const std::vector<std::string>& roots) {
  // The directory of each removed file, below the root it lies in, as
  // (root, directory relative to it); the deepest are tried first, so that
  // a directory emptied of directories goes after them.
  struct Dir {
    size_t root;
    std::string rel;
    bool operator<(const Dir& o) const {
      size_t a = std::count(rel.begin(), rel.end(), '/'), b = std::count(o.rel.begin(), o.rel.end(), '/');
      if (a != b) return a > b;
      return root != o.root ? root < o.root : rel < o.rel;
    }
  };
  std::set<Dir> todo;
  for (const auto& path : removed) {
    if (has_dotdot(path)) continue;
    for (size_t r = 0; r < roots.size(); ++r) {
      std::string root = roots[r];
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      if (root == "/" || !zandle_base::is_below(path, root) || path == root) continue;
      zandle_base::split_path sp(path.substr(root.size() + 1));
      if (sp.dir != ".") todo.insert({r, sp.dir});
      break;
    }
  }
  std::vector<std::string> gone;
  while (!todo.empty()) {
    Dir d = *todo.begin();
    todo.erase(todo.begin());
    std::string root = roots[d.root];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    zandle_base::split_path sp(d.rel);
    zandle_base::unique_fd base(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base) continue;
    zandle_base::unique_fd parent =
        zandle_base::open_dir_beneath(base.get(), sp.dir == "." ? "" : sp.dir);
    // rmdir takes only an empty directory, and never follows a link.
    if (!parent || unlinkat(parent.get(), sp.name.c_str(), AT_REMOVEDIR) != 0) continue;
    gone.push_back(root + "/" + d.rel);
    if (sp.dir != ".") todo.insert({d.root, sp.dir});
  }
  return gone;
}

void make_dirs_again(const std::vector<std::string>& dirs, const std::vector<std::string>& roots) {
  // The shallowest first: each is made in its parent, opened below its root
  // with no link followed.
  std::vector<std::string> order(dirs);
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  for (const auto& dir : order) {
    if (has_dotdot(dir)) continue;
    for (const auto& given : roots) {
      std::string root = given;
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      if (root == "/" || !zandle_base::is_below(dir, root) || dir == root) continue;
      zandle_base::split_path sp(dir.substr(root.size() + 1));
      zandle_base::unique_fd base(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      zandle_base::unique_fd parent;
      if (base) parent = zandle_base::open_dir_beneath(base.get(), sp.dir == "." ? "" : sp.dir);
      if (parent) mkdirat(parent.get(), sp.name.c_str(), 0777);  // the umask has its say
      break;
    }
  }
}

}  // namespace zandle_actions
