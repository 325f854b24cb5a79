// The seam between the suite and the file system: every call the suite makes
// on a file or a directory goes through a Files, so that a test can fail any
// one of them in-process (testing/faulty_files.h). Each member is the libc call
// it is named after, with its contract: a negative result with errno set on a
// failure, and nothing retried (EINTR and short counts are the caller's, as
// they are in file_io.cc). FileStatus::from_errno stays the one place where an
// errno becomes a status.
//
// The caller's line (a tty, a socket, a pipe), the sysop's terminal, the signal
// pipe and the lock's wake-up descriptor are not files and do not come here.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tamb {

class Files {
 public:
  virtual ~Files() = default;

  // open(2); O_CLOEXEC and the rest are the caller's flags.
  virtual int open(const std::string& path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t pread(int fd, void* buffer, size_t size, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) = 0;
  // kAll: fsync (a file's data and metadata, or a directory's entries);
  // kData: fdatasync.
  enum class Sync { kAll, kData };
  virtual int sync(int fd, Sync what) = 0;
  virtual int truncate(int fd, off_t size) = 0;              // ftruncate
  virtual off_t seek(int fd, off_t offset, int whence) = 0;  // lseek
  // copy_file_range from `from` at `*from_offset` to `to` at its position.
  virtual ssize_t copy_range(int from, off_t* from_offset, int to, size_t size) = 0;

  virtual int stat(const std::string& path, struct stat& st) = 0;
  virtual int lstat(const std::string& path, struct stat& st) = 0;
  virtual int fstat(int fd, struct stat& st) = 0;
  virtual int fstatfs(int fd, struct statfs& fs) = 0;
  virtual int chmod(int fd, mode_t mode) = 0;  // fchmod
  // fcntl: F_GETFL, F_SETFL, F_DUPFD_CLOEXEC.
  virtual int status_flags(int fd) = 0;
  virtual int set_status_flags(int fd, int flags) = 0;
  virtual int duplicate(int fd) = 0;
  // An open-file-description lock (F_OFD_SETLK, or F_OFD_SETLKW to wait) of
  // `type` (F_WRLCK, F_RDLCK, F_UNLCK) on `length` bytes at `start` (0: to the
  // end of the file). Called from the node lock's helper thread too.
  virtual int lock(int fd, short type, off_t start, off_t length, bool wait) = 0;

  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int link(const std::string& from, const std::string& to) = 0;
  virtual int remove(const std::string& path) = 0;  // unlink
};

// The real file system, the programs' Files: the libc calls themselves, so that
// a preloaded shim sees every one.
Files& posix_files();

}  // namespace tamb
