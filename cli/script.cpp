/*
 * Turns a plan into a sh script in which each change is one call to a function from kPrelude.
 * write_script prints a header, the compare setting and the prelude, then walks the plan's groups,
 * looking up each one's files and identities in the session by index. Paths go through absolute,
 * then through quoted on a command line or shown_path in a comment. What state_of formats is
 * compared as text with the output of the script's own state function, so the two formats must
 * agree.
 */
#include "script.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "plan.h"
#include "report.h"
#include "zandle.h"

namespace zandle_cli {
namespace {

using zandle_actions::Action;
using zandle_actions::Step;

// The functions every script starts with. A step's line names the
// duplicate, the kept copy and the state ("SIZE MTIME") each had.
constexpr char kPrelude[] = R"sh(set -u
LC_ALL=C
export LC_ALL
dry=
if [ "${1-}" = -n ]; then dry=1; fi
status=0

# "SIZE MTIME" of a regular file that is not a symbolic link; nothing else.
state() { if [ -f "$1" ] && [ ! -L "$1" ]; then stat -c '%s %.9Y' -- "$1" 2>/dev/null; fi; }

left() { printf 'left %s alone: %s\n' "$1" "$2" >&2; status=1; }

# check DUP KEEP DUP_STATE KEEP_STATE
check() {
  if [ "$(state "$1")" != "$3" ]; then left "$1" "changed since the scan"; return 1; fi
  if [ "$(state "$2")" != "$4" ]; then left "$1" "kept copy changed since the scan"; return 1; fi
  if [ -n "$compare" ] && ! cmp -s -- "$2" "$1"; then
    left "$1" "contents differ from the kept copy"; return 1
  fi
}

# The new link is made beside the duplicate and renamed over it (mv -T:
# never into a directory that took the name).
replace() {
  if "$@" && mv -f -T -- "$tmp" "$dup"; then return 0; fi
  rm -f -- "$tmp"
  left "$dup" "cannot replace it"
}

remove() {
  check "$@" || return 0
  if [ -n "$dry" ]; then printf 'rm %s\n' "$1"; return 0; fi
  rm -f -- "$1" || left "$1" "cannot remove it"
}

hardlink() {
  check "$@" || return 0
  if [ -n "$dry" ]; then printf 'ln %s %s\n' "$2" "$1"; return 0; fi
  dup=$1 tmp=$1.zandle-new.$$
  replace ln -- "$2" "$tmp"
}

# symlink DUP KEEP DUP_STATE KEEP_STATE TARGET; TARGET "-r": relative to DUP
symlink() {
  check "$1" "$2" "$3" "$4" || return 0
  if [ -n "$dry" ]; then printf 'ln -s %s %s\n' "$5" "$1"; return 0; fi
  dup=$1 tmp=$1.zandle-new.$$
  if [ "$5" = -r ]; then replace ln -s -r -- "$2" "$tmp"; else replace ln -s -- "$5" "$tmp"; fi
}
)sh";

// Comments show paths as the report does (shown_path): a line break in a
// name must not end the comment and start a command.
//
// A word for sh: in single quotes, each quote as '\''. Any byte but NUL
// stands for itself there, line breaks included.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Joins a relative path to the working directory after dropping leading "./" parts: in /d, "././a"
// gives "/d/a". Other dot components stay, and links are not resolved. When the working directory
// is unknown the result starts with "./" and is still relative.
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  std::string dir = cwd ? cwd.get() : ".";
  std::string rest = p;
  while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  return (dir == "/" ? "" : dir) + "/" + rest;
}

// stat's "%s %.9Y" of a record.
std::string state_of(const zandle_actions::Identity& id) {
  int64_t sec = id.mtime_ns / 1000000000, ns = id.mtime_ns % 1000000000;
  if (ns < 0) {
    --sec;
    ns += 1000000000;
  }
  char buf[64];
  // The nanoseconds are padded to nine digits because the script compares strings, not numbers:
  // size 10 and 1000000005 ns give "10 1.000000005".
  std::snprintf(buf, sizeof buf, "%lld %lld.%09lld", static_cast<long long>(id.size),
                static_cast<long long>(sec), static_cast<long long>(ns));
  return buf;
}

// The names must match the functions defined in kPrelude. Reflink and trash have none there, so
// write_script is to be called only with the other three actions.
const char* function_of(Action a) {
  switch (a) {
    case Action::kRemove: return "remove";
    case Action::kHardLink: return "hardlink";
    case Action::kSymlink: return "symlink";
    case Action::kReflink:
    case Action::kTrash: break;
  }
  return "";
}

}  // namespace

void write_script(std::FILE* out, const zandle_actions::Session& s,
                  const zandle_actions::Plan& plan, Action action, const ScriptOptions& options) {
  std::fprintf(out, "#!/bin/sh\n# Written by zandle %d.%d.%d. ", ZANDLE_VERSION_MAJOR,
               ZANDLE_VERSION_MINOR, ZANDLE_VERSION_PATCH);
  print_plan_line(out, plan, action);
  std::fputs(
      "# Review it, then run it with sh; \"sh SCRIPT -n\" prints what it would do and\n"
      "# changes nothing. Before each change both files are checked: still regular\n"
      "# files (no symbolic links) of the size and modification time they had at the\n"
      "# scan, ", out);
  std::fputs(options.recompare ? "and equal byte for byte. " : "(their bytes are not compared). ",
             out);
  std::fputs(
      "A file that fails a check is left alone\n"
      "# with a line on stderr, and the script ends with status 1.\n\n", out);
  // Set in both cases, since the prelude runs under "set -u", where reading an unset variable ends
  // the script. Empty means no cmp, as check tests it with -n.
  std::fprintf(out, "compare=%s\n", options.recompare ? "1" : "");
  std::fputs(kPrelude, out);

  for (const auto& pg : plan.groups) {
    const zandle_actions::Group& g = s.results().groups[pg.group];
    std::fprintf(out, "\n# %zu files, %s (%lld bytes) each", g.files.size(),
                 human_size(g.size).c_str(), static_cast<long long>(g.size));
    // Without a kept file there is nothing to check a duplicate against, so the group is only a
    // comment that ends with the reason.
    if (!pg.keep) {
      std::fprintf(out, ": left alone (%s)\n", pg.why_alone.c_str());
      continue;
    }
    const std::string keep = absolute(g.files[*pg.keep]);
    const std::string keep_state = state_of(*s.identity(pg.group, *pg.keep));
    std::fprintf(out, ", keeping %s\n", shown_path(keep).c_str());
    // A marker for the script's symlink function, which then lets ln work out the relative path. A
    // real target cannot be mistaken for it, because absolute and realpath never return "-r".
    std::string target = "-r";
    if (action == Action::kSymlink && !options.relative) {
      // The link's text is the kept file's canonical path as resolved now, not when the script
      // runs. If it cannot be resolved, the absolute path serves.
      std::unique_ptr<char, decltype(&std::free)> real(realpath(keep.c_str(), nullptr), &std::free);
      target = real ? real.get() : keep;
    }
    for (const auto& m : pg.members) {
      const std::string path = absolute(g.files[m.index]);
      switch (m.step) {
        case Step::kKeep: break;
        case Step::kAct:
          // Arguments go in the order check reads them: duplicate, kept file, duplicate's state,
          // kept file's state. The states hold only digits, signs, a space and a point, so plain
          // quotes are enough for them. A removal reads: remove '/d/b' '/d/a' '10 1.000000005' '10
          // 2.000000000'.
          std::fprintf(out, "%s %s %s '%s' '%s'", function_of(action), quoted(path).c_str(),
                       quoted(keep).c_str(), state_of(*s.identity(pg.group, m.index)).c_str(),
                       keep_state.c_str());
          // Only symlink takes a fifth argument; remove and hardlink hand all of theirs to check.
          if (action == Action::kSymlink) std::fprintf(out, " %s", quoted(target).c_str());
          std::fputc('\n', out);
          break;
        case Step::kSameFile:
          // Another name of the kept file gets a comment instead of a command.
          std::fprintf(out, "# same %s (%s)\n", shown_path(path).c_str(),
                       m.why.empty() ? "a hard link of the kept file" : m.why.c_str());
          break;
        case Step::kProtected: std::fprintf(out, "# protect %s\n", shown_path(path).c_str()); break;
        case Step::kSkip:
          std::fprintf(out, "# skip %s: %s\n", shown_path(path).c_str(), m.why.c_str());
          break;
      }
    }
  }
  // The script's left function sets status to 1, so one file left alone is enough to make the
  // whole run end with 1, though the later steps still run.
  std::fputs("\nexit $status\n", out);
}

}  // namespace zandle_cli
