/* Runs a program and writes its peak resident set (KiB) to a file:
 *   rss_probe <result file> <program> [arguments...]
 * A child's peak counts the pages of the process it was forked from, so the
 * benchmarks start the programs they weigh from this small static program
 * rather than from themselves. Standard input and output pass through. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  FILE* out = fopen(argv[1], "w");
  if (out) {
    fprintf(out, "%ld\n", usage.ru_maxrss);
    fclose(out);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
