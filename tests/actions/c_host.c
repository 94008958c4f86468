/* A plain C host of libzandle-actions.so: the header compiles as C with
 * every warning an error, and the functions answer through the .so. */
#include <stdio.h>
#include <string.h>

#include "zandle_actions.h"

int main(void) {
  char* out = zact_identities("[\"/\"]"); /* a directory: no record */
  if (!out || strcmp(out, "[null]") != 0) {
    fprintf(stderr, "zact_identities: %s\n", out ? out : zact_last_error());
    return 1;
  }
  zact_free_string(out);
  if (zact_remove_duplicate("{}") != NULL ||
      strcmp(zact_last_error(), "missing or wrong \"keep\"") != 0) {
    fprintf(stderr, "zact_remove_duplicate: %s\n", zact_last_error());
    return 1;
  }
  zact_free_string(NULL);
  return 0;
}
