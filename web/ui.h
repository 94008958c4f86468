// `zandle ui [DIR...] [--port N] [--no-open]`: the local web interface.
#pragma once

// Runs the web interface until Ctrl-C (or SIGTERM). argv[0] is the program
// (not read), the rest its arguments. Prints the page's address
// with its token on stdout. Returns the exit status: 0 after a clean stop,
// 1 when the server cannot start, 2 for bad usage.
// The zandle-ui program (main.cpp) calls it; `zandle ui ...` runs that
// program.
int run_ui(int argc, char** argv);
