// Paths between the command line, the library and the output: the roots as
// typed and as passed to the library, and a path's raw bytes.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "report.h"

namespace zandle_cli {

struct Root {
  std::string typed;   // as the user wrote it
  std::string passed;  // as the library is asked to walk it
};

// The roots as the library should walk them: trailing slashes dropped (so
// that "t1/" gives "t1/a", not "t1//a"), and a symbolic link to a directory
// entered (through "link/.", since the library does not follow a root that
// is a link). Everything else is passed as typed.
// What an lstat taken already said of a root (as typed, without a trailing
// slash), so that a long list is not looked at twice.
enum class LinkHint : uint8_t { kUnknown, kRegular, kOther, kLink };
std::vector<Root> prepare_roots(std::vector<std::string> typed,
                                const std::vector<LinkHint>& hints = {});

// How a path below a root as passed reads below the root as typed
// ("t1link/a/x", not "t1link/./a/x"; "../photos/a", not "/home/me/photos/a"
// for a root the actions were given in its canonical form). Lookups are by
// the path's own directories, so a long list of roots costs no more.
class TypedPaths {
 public:
  // escaped: the paths are in the library's escaped form, else raw bytes.
  TypedPaths(const std::vector<Root>& roots, bool escaped);
  TypedPaths() = default;  // every path as it is
  // Rewrites path in place; false when it did not change.
  bool rewrite(std::string& path) const;
  std::string operator()(std::string path) const {
    rewrite(path);
    return path;
  }
  bool none() const { return rules_.empty(); }  // every root is passed as typed

 private:
  struct Rule {
    std::string passed_prefix, typed_prefix;  // paths below the root
    std::string typed_root;
  };
  std::vector<Rule> rules_;  // by passed_prefix
  std::unordered_map<std::string, std::string> exact_;  // a root's own path
};

// Writes every path of r (its bytes) that lies under a root the way that
// root was typed. Returns whether any changed.
bool paths_as_typed(Results& r, const std::vector<Root>& roots);
// The same for the skipped paths alone.
void paths_as_typed_skipped(Results& r, const std::vector<Root>& roots);

// The raw bytes of a path that the library wrote in its escaped form.
std::string raw_path(const std::string& escaped);

// A path as JSON and CSV write it, as the library's "mark" form does: a
// UTF-8 name as it is, any other in the escaped form (then marked).
std::string marked_path(const std::string& raw);

// The library's escaped form of a path's bytes: a backslash doubled, a byte
// that is not part of well-formed UTF-8 as "\xHH".
std::string escaped_path(const std::string& raw);

bool valid_utf8(const std::string& s);

}  // namespace zandle_cli
