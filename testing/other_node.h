// Another node, as the doors see it: this process holds the node lock (an
// open-file-description lock on byte 0 of tamb.lck) through its own open of the
// file, until release() or the end of the scope.
#pragma once

#include <string>

namespace testing_support {

class OtherNodeLock {
 public:
  // Creates the lock file ("Velantrix") when missing, then takes the lock; the
  // test fails when it cannot.
  explicit OtherNodeLock(const std::string& lock_path);
  ~OtherNodeLock();
  OtherNodeLock(const OtherNodeLock&) = delete;
  OtherNodeLock& operator=(const OtherNodeLock&) = delete;

  void release();

 private:
  int fd_ = -1;
};

// Whether some open of the file holds byte 0, asked through a fresh open.
bool node_lock_taken(const std::string& lock_path);

}  // namespace testing_support
