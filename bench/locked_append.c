/* The floor of one booking's shared-file work, for bookings made at once:
 *   locked_append <lock file> <reservation file> <record file> <log file>
 * Reads the 186-byte record, waits for the write lock on byte 0 of the lock file
 * (the kernel hands it over the moment it is let go), appends the record and
 * syncs it, appends a log line, and lets the lock go: what a booking does while
 * it holds the node lock, with an ideal wait in front. */
#define _GNU_SOURCE /* the open-file-description locks */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

enum { kRecordSize = 186 };

static int write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n <= 0) return -1;
    bytes += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  char record[kRecordSize];
  int in = open(argv[3], O_RDONLY | O_CLOEXEC);
  if (in < 0 || read(in, record, sizeof record) != (ssize_t)sizeof record || close(in) != 0)
    return 1;
  static const char line[] =
      "12/30/26 | 11:35:13 | Bench Caller has reserved this board 01/15/27 10:00\r\n";

  int lock = open(argv[1], O_RDWR | O_CLOEXEC);
  if (lock < 0) return 1;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(lock, F_OFD_SETLKW, &fl) != 0) return 1;

  int file = open(argv[2], O_WRONLY | O_APPEND | O_CLOEXEC);
  if (file < 0 || write_all(file, record, sizeof record) != 0 || fdatasync(file) != 0 ||
      close(file) != 0)
    return 1;
  int log = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0 || write_all(log, line, sizeof line - 1) != 0 || close(log) != 0) return 1;

  fl.l_type = F_UNLCK;
  if (fcntl(lock, F_OFD_SETLK, &fl) != 0 || close(lock) != 0) return 1;
  return 0;
}
