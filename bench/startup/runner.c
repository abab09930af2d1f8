/* Times whole processes from outside, in pairs: runs command A and command B
 * in turn, each with standard input read from a file and standard output and
 * error thrown away, and prints one line per run:
 *
 *   A|B  wall-nanoseconds  cpu-nanoseconds  peak-RSS-KiB  exit-status
 *
 * where cpu is the child's user and system time together.
 *
 * Usage: runner RUNS INPUT-A INPUT-B -- COMMAND-A ... -- COMMAND-B ...
 *
 * The pairs alternate their order (A B, B A, A B, ...) so that neither command
 * always runs right after the other. Each child is made with fork() by this
 * small process, not by the script that drives it: a child's peak RSS counts
 * the memory of the process it was forked from (vfork shares it outright), and
 * this program's is a few hundred KiB. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int runOnce(char label, char** argv, const char* input) {
  int in = open(input, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    fprintf(stderr, "runner: %s: %s\n", input, strerror(errno));
    return -1;
  }
  const long long start = nowNs();
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "runner: fork: %s\n", strerror(errno));
    close(in);
    return -1;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (dup2(in, 0) < 0 || null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    execv(argv[0], argv);
    _exit(127);
  }
  close(in);
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "runner: wait4: %s\n", strerror(errno));
      return -1;
    }
  }
  const long long wall = nowNs() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const long long cpu = ((long long)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                        ((long long)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
  printf("%c %lld %lld %ld %d\n", label, wall, cpu, usage.ru_maxrss, code);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 7 || strcmp(argv[4], "--") != 0) {
    fputs("usage: runner RUNS INPUT-A INPUT-B -- COMMAND-A ... -- COMMAND-B ...\n", stderr);
    return 2;
  }
  const int runs = atoi(argv[1]);
  char** a = argv + 5;
  char** b = NULL;
  for (char** p = a; *p != NULL; ++p) {
    if (strcmp(*p, "--") == 0) {
      *p = NULL;
      b = p + 1;
      break;
    }
  }
  if (runs <= 0 || b == NULL || *b == NULL || *a == NULL) {
    fputs("runner: need RUNS > 0 and two commands\n", stderr);
    return 2;
  }
  for (int i = 0; i < runs; ++i) {
    const int aFirst = i % 2 == 0;
    if (runOnce(aFirst ? 'A' : 'B', aFirst ? a : b, aFirst ? argv[2] : argv[3]) < 0) return 1;
    if (runOnce(aFirst ? 'B' : 'A', aFirst ? b : a, aFirst ? argv[3] : argv[2]) < 0) return 1;
    fflush(stdout);
  }
  return 0;
}
