// The node lock: an exclusive lock on byte 0 of files_path + "tamb.lck", taken
// around every access to the shared reservation file and log when the system is
// multinode. It nests within the process; the state lives in the working-state
// fields of the loaded ConfigRecord (lock_held, lock_handle, lock_depth).
//
// The real lock is an open-file-description lock (F_OFD_SETLK), so it is held per
// open of the lock file, not per process, and honoured by NFS and SMB.
#pragma once

#include <functional>
#include <string>

#include "common/config_record.h"

namespace tamb {

class NodeLock {
 public:
  // Called on a failure that ends the program: exit status 1 (lock file cannot be
  // created), 3 (cannot be opened) or 2 (still locked after ten tries), with the
  // message text. The default writes the message to the sysop stream and exits.
  using Fatal = std::function<void(int status, const std::string& message)>;
  // Waits between two tries (about one second); tests shorten it.
  using Pause = std::function<void()>;

  explicit NodeLock(ConfigRecord& config, Fatal fatal = {}, Pause pause = {});
  ~NodeLock();
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;

  void lock_node();
  void unlock_node();
  // Lock depth, for tests and assertions.
  int depth() const;

  std::string path() const;

 private:
  ConfigRecord& config_;
  Fatal fatal_;
  Pause pause_;
  int fd_ = -1;
};

// Holds the node lock for a scope.
class NodeLockGuard {
 public:
  explicit NodeLockGuard(NodeLock& lock) : lock_(lock) { lock_.lock_node(); }
  ~NodeLockGuard() { lock_.unlock_node(); }
  NodeLockGuard(const NodeLockGuard&) = delete;
  NodeLockGuard& operator=(const NodeLockGuard&) = delete;

 private:
  NodeLock& lock_;
};

}  // namespace tamb
