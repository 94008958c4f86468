/*
 * A host written in plain C that knows the library only through zandle.h:
 * it scans a small tree made in the working directory, checks the results
 * document byte for byte, removes the copy and closes the scan.
 * Exit status 0 when every check passed.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zandle.h"

/* Raised by CHECK and by the document comparison; main turns a non-zero count into exit status 1,
   while setup errors return 2. */
static int failures = 0;

/* A failed check is counted and the run goes on. The do/while wrapper makes the macro a single
   statement, usable in an unbraced if. */
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s (last error \"%s\")\n", __FILE__, \
              __LINE__, #cond, zandle_last_error());                             \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* Returns 0 on success. Buffered text may reach the disk only in fclose, so its result is what
   reports a failed write. */
static int write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  fputs(text, f);
  return fclose(f);
}

int main(void) {
  /* mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
     to a literal. */
  char dir[] = "zandle-c-host-XXXXXX";
  char a[64], b[64], c[64], dirs[96], want[512];
  char* doc;
  int id, progress, polls;
  const struct timespec pause = {0, 10 * 1000 * 1000};

  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 2;
  }
  sprintf(a, "%s/a", dir);
  sprintf(b, "%s/b", dir);
  sprintf(c, "%s/c", dir);
  if (write_file(a, "same bytes\n") || write_file(b, "same bytes\n") ||
      write_file(c, "other bytes\n")) {
    perror("write");
    return 2;
  }

  /* Has to come before the first failing call, as it checks that the error text starts out empty. */
  CHECK(strcmp(zandle_last_error(), "") == 0);
  CHECK(zandle_scan_progress(0) == -1);
  CHECK(strcmp(zandle_last_error(), "invalid scan_id") == 0);
  CHECK(zandle_scan_start(NULL, NULL) == -1);
  CHECK(strcmp(zandle_last_error(), "NULL dirs_json") == 0);

  sprintf(dirs, "[\"%s\"]", dir);
  id = zandle_scan_start(dirs, "{\"min_size\":1}");
  CHECK(id > 0);
  progress = 0;
  /* 6000 polls with 10 ms pauses allow about 60 s before the check below fails. */
  for (polls = 0; polls < 6000; ++polls) {
    progress = zandle_scan_progress(id);
    if (progress == 100 || progress < 0) break;
    nanosleep(&pause, NULL);
  }
  CHECK(progress == 100);

  doc = zandle_scan_results(id);
  CHECK(doc != NULL);
  /* a and b hold 11 bytes each, so one spare copy wastes 11. c has 12 bytes and shows up only in
     scanned_files. */
  sprintf(want,
          "{\"groups\":[{\"hash\":\"0e03e37d437771f2\",\"size\":11,\"files\":[\"%s\",\"%s\"]}],"
          "\"wasted_bytes\":11,\"scanned_files\":3,\"skipped\":[]}",
          a, b);
  if (doc && strcmp(doc, want) != 0) {
    fprintf(stderr, "results\n  got  %s\n  want %s\n", doc, want);
    ++failures;
  }
  zandle_free_string(doc);
  /* Freeing NULL must be accepted. */
  zandle_free_string(NULL);

  CHECK(zandle_delete_file(b) == 1);
  CHECK(strcmp(zandle_last_error(), "") == 0);
  CHECK(access(b, F_OK) != 0);
  CHECK(zandle_delete_file(dir) == 0);
  CHECK(strcmp(zandle_last_error(), "refused: directory") == 0);

  CHECK(zandle_cancel(id) == 0);
  CHECK(zandle_scan_close(id) == 0);
  /* The first close removed the scan, so the same id is now unknown. */
  CHECK(zandle_scan_close(id) == -1);

  remove(a);
  /* b is normally gone already; this covers a failed delete, as rmdir needs an empty directory. */
  remove(b);
  remove(c);
  rmdir(dir);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
