/*
 * Prepares the roots recorded in a saved scan and reads such a scan back. roots_to_save rewrites
 * typed paths but keeps their order and count, and load_saved gathers the whole document in memory
 * before read_saved judges it. The two share no state.
 */
#include "saved.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "actions.h"
#include "saved_scan.h"

namespace zandle_cli {
namespace {

// Compares whole components: "a..b" and ".hidden" give false, "a/../b" gives true.
bool has_dot_component(const std::string& p) {
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    const std::string c = p.substr(pos, slash - pos);
    if (c == "." || c == "..") return true;
    pos = slash + 1;
  }
  return false;
}

}  // namespace

std::vector<std::string> roots_to_save(const std::vector<std::string>& typed) {
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  const std::string here = cwd ? cwd.get() : "";
  std::vector<std::string> out;
  for (const auto& t : typed) {
    // With no known working directory the root stays as typed. In "/" the prefix is dropped, so
    // "a" becomes "/a", not "//a".
    std::string p = t.empty() || t[0] == '/' || here.empty() ? t : (here == "/" ? "" : here) + "/" + t;
    if (has_dot_component(p)) {
      // A path that realpath cannot resolve keeps its dots.
      std::unique_ptr<char, decltype(&std::free)> real(realpath(p.c_str(), nullptr), &std::free);
      if (real) p = real.get();
    }
    out.push_back(p);
  }
  return out;
}

std::optional<Results> load_saved(const std::string& file, std::string* why) {
  const bool from_stdin = file == "-";
  int fd = from_stdin ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      // The reason is taken before close, which may change errno.
      if (!from_stdin) close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  if (!from_stdin) close(fd);
  return zandle_actions::read_saved(text, why);
}

}  // namespace zandle_cli
