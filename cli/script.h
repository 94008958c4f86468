// --format sh: the plan as a shell script to review and run later.
#pragma once

#include <cstdio>

#include "actions.h"

namespace zandle_cli {

struct ScriptOptions {
  bool recompare = true;  // false: the script does not compare the bytes (--no-recompare)
  bool relative = false;  // symbolic links by a relative path (--relative)
};

// Writes a POSIX sh script that carries out the plan's steps: every path
// absolute and quoted, one line per step. Before each change the script
// checks that the duplicate and the kept copy are still regular files
// (not links) of the size and modification time the session recorded, and
// that their bytes are equal (cmp); a file that fails is left alone with a
// line on stderr. `sh SCRIPT -n` only prints what it would do. Removal,
// hard and symbolic links; reflinks have no shell command.
void write_script(std::FILE* out, const zandle_actions::Session& s,
                  const zandle_actions::Plan& plan, zandle_actions::Action action,
                  const ScriptOptions& options);

}  // namespace zandle_cli
