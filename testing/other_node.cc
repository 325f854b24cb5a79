/*
 * Holds and probes a one-byte write lock. Open-file-description locks belong to the open, not the
 * process, so a probe in the holder's own process still conflicts.
 */
#include "testing/other_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace testing_support {

namespace {

struct flock byte_zero(short type) {
  // Zeroed so that l_pid is 0, which the F_OFD_ commands require.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

}  // namespace

OtherNodeLock::OtherNodeLock(const std::string& lock_path) {
  if (!file_exists(lock_path)) write_file(lock_path, "Velantrix");
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd_, 0) << lock_path;
  struct flock fl = byte_zero(F_WRLCK);
  EXPECT_EQ(fcntl(fd_, F_OFD_SETLK, &fl), 0) << "the lock is already taken";
}

OtherNodeLock::~OtherNodeLock() { release(); }

void OtherNodeLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the description drops its lock
  // A second release, such as the destructor's, then does nothing.
  fd_ = -1;
}

bool node_lock_taken(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << lock_path;
  if (fd < 0) return false;
  struct flock fl = byte_zero(F_WRLCK);
  // F_UNLCK comes back when a write lock would fit; otherwise fl describes the lock in the way.
  EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0);
  ::close(fd);
  return fl.l_type != F_UNLCK;
}

}  // namespace testing_support
