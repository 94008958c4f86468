#define _DEFAULT_SOURCE /* usleep */
/* A host that knows the library only through its installed header. It scans
 * a tree of two equal files and expects one group. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zandle.h>

static int write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  fputs(text, f);
  return fclose(f);
}

int main(int argc, char** argv) {
  char dir[4096], a[4200], b[4200], dirs[4300];
  int id, p;
  char* doc;
  if (argc < 2) return 2;
  snprintf(dir, sizeof dir, "%s/tree", argv[1]);
  mkdir(dir, 0755);
  snprintf(a, sizeof a, "%s/a", dir);
  snprintf(b, sizeof b, "%s/b", dir);
  if (write_file(a, "same bytes\n") != 0 || write_file(b, "same bytes\n") != 0) return 3;
  snprintf(dirs, sizeof dirs, "[\"%s\"]", dir);
  id = zandle_scan_start(dirs, NULL);
  if (id < 1) {
    fprintf(stderr, "start: %s\n", zandle_last_error());
    return 1;
  }
  while ((p = zandle_scan_progress(id)) >= 0 && p < 100) usleep(1000);
  doc = zandle_scan_results(id);
  if (!doc || !strstr(doc, "\"wasted_bytes\":11,")) {
    fprintf(stderr, "unexpected: %s\n", doc ? doc : zandle_last_error());
    return 1;
  }
  zandle_free_string(doc);
  return zandle_scan_close(id) == 0 ? 0 : 1;
}
