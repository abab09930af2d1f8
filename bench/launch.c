/* Runs one command with standard input read from a file and standard output
 * written to another, standard error thrown away, and prints one line:
 *
 *   wall-nanoseconds  peak-RSS-KiB  exit-status  cpu-nanoseconds
 *
 * where cpu is the child's user and system time together.
 *
 * Usage: launch INPUT OUTPUT COMMAND ...
 *
 * The child is made with fork() by this small process, not by the script that
 * drives it: a child's peak RSS counts the memory of the process it was forked
 * from (vfork shares it outright), and this program's is a few hundred KiB. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

int main(int argc, char** argv) {
  if (argc < 4) {
    fputs("usage: launch INPUT OUTPUT COMMAND ...\n", stderr);
    return 2;
  }
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    fprintf(stderr, "launch: %s\n", strerror(errno));
    return 1;
  }
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "launch: fork: %s\n", strerror(errno));
    return 1;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || null < 0 || dup2(null, 2) < 0) _exit(126);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "launch: wait4: %s\n", strerror(errno));
      return 1;
    }
  }
  const long long wall = nowNs() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
  printf("%lld %ld %d %lld\n", wall, usage.ru_maxrss, code, cpu);
  return 0;
}
