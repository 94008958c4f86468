/*
 * zandle_launch: runs one command and measures it, for bench/bench.py.
 *
 * usage: zandle_launch [--stdout FILE] [--stderr FILE] [--timeout SECONDS] -- COMMAND [ARG...]
 *
 * Prints one JSON object on its own stdout: wall seconds (monotonic clock
 * around spawn and reap), user and sys seconds and peak RSS in KiB (from
 * wait4, as /usr/bin/time reports them), bytes read, bytes that had to come
 * from the disk (read_bytes: 0 when the page cache held everything), exit
 * status, and whether the timeout killed the command.
 *
 * Bytes read are "rchar" (what read(2) and its kin returned, page cache hits
 * included; read_bytes is 0 on a warm cache). When a process is reaped the
 * kernel adds its I/O counts, and those of its threads and of the children
 * it reaped, to the reaper's; so the growth of this process's own
 * /proc/self/io rchar across one spawn and wait is the command's, less the
 * bytes of the first read of that file, which are subtracted.
 *
 * It is a small C program on purpose: the command inherits, through the
 * spawn, this process's memory high-water mark as the start of its own peak
 * RSS, which for a Python parent would be some 30 MiB.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static volatile pid_t g_child;
static volatile sig_atomic_t g_timed_out;

static void on_alarm(int sig) {
  (void)sig;
  if (g_child > 0) {
    g_timed_out = 1;
    kill(g_child, SIGKILL);
  }
}

/* rchar and read_bytes of this process; *len gets the size of the text read. */
static long long self_io(size_t* len, long long* read_bytes) {
  char buf[1024];
  int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  *len = (size_t)n;
  const char* rb = strstr(buf, "\nread_bytes:");
  *read_bytes = rb ? strtoll(rb + 12, NULL, 10) : -1;
  const char* p = strstr(buf, "rchar:");
  return p ? strtoll(p + 6, NULL, 10) : -1;
}

static double seconds(struct timeval tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

static int usage(void) {
  fprintf(stderr,
          "usage: zandle_launch [--stdout FILE] [--stderr FILE] [--timeout SECONDS] "
          "-- COMMAND [ARG...]\n");
  return 2;
}

int main(int argc, char** argv) {
  const char* out = NULL;
  const char* err = NULL;
  double timeout = 0;
  int i = 1;
  for (; i < argc; ++i) {
    if (!strcmp(argv[i], "--")) {
      ++i;
      break;
    }
    if (i + 1 == argc) return usage();
    if (!strcmp(argv[i], "--stdout")) out = argv[++i];
    else if (!strcmp(argv[i], "--stderr")) err = argv[++i];
    else if (!strcmp(argv[i], "--timeout")) timeout = atof(argv[++i]);
    else return usage();
  }
  if (i >= argc) return usage();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out) posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err) posix_spawn_file_actions_addopen(&fa, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, NULL);

  size_t own = 0, unused = 0;
  long long d0 = 0, d1 = 0;
  long long r0 = self_io(&own, &d0);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[i], &fa, NULL, argv + i, environ);
  if (rc != 0) {
    fprintf(stderr, "zandle_launch: %s: %s\n", argv[i], strerror(rc));
    return 127;
  }
  g_child = pid;
  if (timeout > 0) {
    struct itimerval it = {{0, 0}, {(time_t)timeout, (suseconds_t)((timeout - (time_t)timeout) * 1e6)}};
    setitimer(ITIMER_REAL, &it, NULL);
  }
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("zandle_launch: wait4");
      return 127;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  long long r1 = self_io(&unused, &d1);

  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("{\"wall\":%.6f,\"user\":%.6f,\"sys\":%.6f,\"maxrss_kib\":%ld,\"rchar\":%lld,"
         "\"disk_bytes\":%lld,\"exit\":%d,\"timed_out\":%s}\n",
         (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, seconds(ru.ru_utime),
         seconds(ru.ru_stime), ru.ru_maxrss, (r0 < 0 || r1 < 0) ? -1 : r1 - r0 - (long long)own,
         (d0 < 0 || d1 < 0) ? -1 : d1 - d0, code, g_timed_out ? "true" : "false");
  return 0;
}
