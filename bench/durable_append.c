/* The floor of one booking: a durable append of one record in C.
 *   durable_append <reservation file> <record file> */
#include <fcntl.h>
#include <unistd.h>

enum { kRecordSize = 186 };

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char record[kRecordSize];
  int in = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (in < 0 || read(in, record, sizeof record) != (ssize_t)sizeof record || close(in) != 0)
    return 1;
  int file = open(argv[1], O_WRONLY | O_APPEND | O_CLOEXEC);
  if (file < 0 || write(file, record, sizeof record) != (ssize_t)sizeof record ||
      fdatasync(file) != 0 || close(file) != 0)
    return 1;
  return 0;
}
