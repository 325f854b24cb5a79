/* The floor of a cancel's rewrite: a durable copy of the file, as cp makes it
 * (copy_file_range), then synced, renamed over the original, and the
 * directory synced:
 *   durable_copy <file> <temporary file> */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return 1;
  int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return 1;
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
    if (n <= 0) return 1;
    left -= n;
  }
  if (fsync(out) != 0 || close(out) != 0 || close(in) != 0) return 1;
  if (rename(argv[2], argv[1]) != 0) return 1;
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", argv[1]);
  int d = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || fsync(d) != 0 || close(d) != 0) return 1;
  return 0;
}
