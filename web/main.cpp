// zandle-ui: the local web interface as a program of its own, so that the
// zandle tool loads no HTTP library. `zandle ui [ARGS]` runs it with the
// same ARGS; run directly, it behaves exactly the same.
#include "ui.h"

int main(int argc, char** argv) { return run_ui(argc, argv); }
