/*
 * A minimal host of the library: runs one scan and prints its results
 * document as it comes, so that the tool's --json output can be compared
 * with it.
 *
 *   json_host OPTIONS_JSON DIRS_JSON
 *
 * Exit 0 with the document on stdout, 1 with the last error on stderr.
 */
#include <stdio.h>
#include <time.h>

#include "zandle.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: json_host OPTIONS_JSON DIRS_JSON\n", stderr);
    return 2;
  }
  int id = zandle_scan_start(argv[2], argv[1]);
  if (id < 0) {
    fprintf(stderr, "%s\n", zandle_last_error());
    return 1;
  }
  int p;
  while ((p = zandle_scan_progress(id)) >= 0 && p < 100) {
    struct timespec ts = {0, 2000000};
    nanosleep(&ts, NULL);
  }
  if (p < 0) {
    fprintf(stderr, "%s\n", zandle_last_error());
    zandle_scan_close(id);
    return 1;
  }
  char* doc = zandle_scan_results(id);
  if (!doc) {
    fprintf(stderr, "%s\n", zandle_last_error());
    zandle_scan_close(id);
    return 1;
  }
  fputs(doc, stdout);
  zandle_free_string(doc);
  zandle_scan_close(id);
  return 0;
}
