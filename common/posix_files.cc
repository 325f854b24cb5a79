// The real file system: each member is its libc call and nothing else, so that
// the calls the fault sweep's preloaded shim sees are the suite's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "common/files.h"

namespace tamb {

namespace {

// Forwards the Files interface to the kernel and hands back results with errno as set, so callers
// deal with -1, short counts and EINTR themselves. It keeps no state, so the one instance from
// posix_files() serves every caller. Descriptors from open and duplicate belong to the caller
// until passed to close.
class PosixFiles final : public Files {
 public:
  int open(const std::string& path, int flags, mode_t mode) override {
    return ::open(path.c_str(), flags, mode);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
    return ::pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    return ::pwrite(fd, data, size, offset);
  }
  // fdatasync may skip metadata not needed to read the data back, such as timestamps; fsync
  // flushes that too.
  int sync(int fd, Sync what) override {
    return what == Sync::kData ? ::fdatasync(fd) : ::fsync(fd);
  }
  int truncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  off_t seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  ssize_t copy_range(int from, off_t* from_offset, int to, size_t size) override {
    loff_t at = *from_offset;
    // Reads at `at` without moving the source's own position; the null makes the target write at,
    // and advance, its current position. From offset 100, a copy of 40 bytes leaves *from_offset
    // at 140.
    const ssize_t n = ::copy_file_range(from, &at, to, nullptr, size, 0);
    *from_offset = static_cast<off_t>(at);
    return n;
  }
  int stat(const std::string& path, struct stat& st) override { return ::stat(path.c_str(), &st); }
  int lstat(const std::string& path, struct stat& st) override {
    return ::lstat(path.c_str(), &st);
  }
  int fstat(int fd, struct stat& st) override { return ::fstat(fd, &st); }
  int fstatfs(int fd, struct statfs& fs) override { return ::fstatfs(fd, &fs); }
  int chmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int status_flags(int fd) override { return ::fcntl(fd, F_GETFL); }
  int set_status_flags(int fd, int flags) override { return ::fcntl(fd, F_SETFL, flags); }
  // The copy shares the open file description, so position, status flags and locks are common to
  // both.
  int duplicate(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
  int lock(int fd, short type, off_t start, off_t length, bool wait) override {
    // Zeroed because the F_OFD commands fail with EINVAL unless l_pid is 0.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  }
  int rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  // Unlike rename, fails with EEXIST when the target exists.
  int link(const std::string& from, const std::string& to) override {
    return ::link(from.c_str(), to.c_str());
  }
  int remove(const std::string& path) override { return ::unlink(path.c_str()); }
};

}  // namespace

// The first call builds the instance, once even when threads race.
Files& posix_files() {
  // Never destroyed: files are written from exit handlers too.
  static auto* files = new PosixFiles;
  return *files;
}

}  // namespace tamb
