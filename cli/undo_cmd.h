// The undo command of the tool: zandle undo [--dry-run] LOG.
#pragma once

#include "undo.h"  // the actions library's

namespace zandle_cli {

// argv: the arguments after "undo". Returns the exit status.
int undo_main(int argc, char** argv);
const char* undo_usage_line();
const char* undo_usage_text();

}  // namespace zandle_cli
