/* measured_start PROGRAM [ARGUMENTS...]: runs PROGRAM with its standard output dropped and prints
 * one line: the CLOCK_MONOTONIC nanoseconds just before it was started, those just after it
 * exited, its peak resident set (ru_maxrss, KiB) and its exit status (-1 for a signal).
 *
 * Peak memory needs a small parent: a process's ru_maxrss covers its life before exec too, so a
 * child forked or spawned by a large program (the benchmarks, holding their documents) reports
 * that program's size instead of its own. This program is small when it forks. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int64_t monotonicNanos(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: measured_start PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  const int64_t start = monotonicNanos();
  const pid_t pid = fork();
  if (pid < 0) {
    perror("measured_start: fork");
    return 1;
  }
  if (pid == 0) {
    /* Whoever kills this program for hanging kills what it runs too. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
      _exit(127);
    }
    execv(argv[1], argv + 1);
    perror("measured_start: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("measured_start: wait4");
    return 1;
  }
  const int64_t end = monotonicNanos();
  printf("%lld %lld %ld %d\n", (long long)start, (long long)end, usage.ru_maxrss,
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
