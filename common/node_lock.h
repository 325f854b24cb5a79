// The node lock: an exclusive lock on byte 0 of files_path + "tamb.lck", taken
// around every access to the shared reservation file and log when the system is
// multinode. It nests within the process; the state lives in the working-state
// fields of the loaded ConfigRecord (lock_held, lock_handle, lock_depth).
//
// The real lock is an open-file-description lock (F_OFD_SETLK), so it is held per
// open of the lock file, not per process, and honoured by NFS and SMB.
//
// While another node holds it, the take retries for at most ten seconds, each
// wait at most 2 ms or an eighth of the time waited so far, never over 25 ms
// (jittered, so that nodes started together do not retry together).
// The waits between tries are the Waiter's: a plain sleep until the door session
// is open, the door's event pump afterwards, so that the caller keeps hearing what
// was sent and a session that ends meanwhile stops the wait.
// A door gives a LockWaiter instead: the take then blocks in the kernel's queue
// for the lock (F_OFD_SETLKW) on a helper thread, so that the lock is taken the
// moment another node lets it go, while the door's event pump keeps running on
// the main thread; a hang-up or the ten seconds cancel the helper. The thread
// touches nothing but the lock's descriptor and its wake-up descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/config_record.h"
#include "common/file_status.h"
#include "common/files.h"

namespace tamb {

class BlockingTake;

class NodeLock {
 public:
  // Waits up to `ms` milliseconds before the next try (it may return sooner);
  // false once the session is ending, and the lock is then given up untaken.
  using Waiter = std::function<bool(int ms)>;
  // Waits up to `ms` milliseconds for `fd` to become readable (it may return
  // sooner); false once the session is ending. With one, a take that finds the
  // lock held blocks in it on a helper thread, which wakes this wait through
  // `fd` the moment the lock is handed over.
  using LockWaiter = std::function<bool(int fd, int ms)>;
  // Milliseconds on a clock that only goes forward: bounds the whole wait. The
  // default is CLOCK_MONOTONIC, which faketime does not stop.
  using Ticks = std::function<int64_t()>;

  // The ten seconds that a take waits for another node at most.
  static constexpr int kPatienceMs = 10000;

  // The lock file is made, opened and locked through `files`.
  explicit NodeLock(ConfigRecord& config, Waiter waiter = {}, Ticks ticks = {},
                    Files& files = posix_files());
  ~NodeLock();
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;

  // Once the door session is open: its waits go through the door.
  void set_waiter(Waiter waiter);
  // The same for the blocking take on a helper thread; empty: tries and waits.
  void set_lock_waiter(LockWaiter waiter) { lock_waiter_ = std::move(waiter); }
  // For a reader outside any session (mobra --list): a missing lock file is not
  // created; the take then locks nothing, and lock_file_missing() says so. No node
  // holds a lock on a file that is not there.
  void never_create() { create_missing_ = false; }
  bool lock_file_missing() const { return file_missing_; }

  // Ok when the lock is held now (or not used: single node). Otherwise it is
  // not held, and the caller leaves the shared files alone and does not give it
  // back:
  // - session_ended(): the session ended while the take waited;
  // - a failure for good: the lock file could not be created (op kCreate) or
  //   opened (kOpen), or another node held it for ten seconds (kLockTimedOut).
  //   The program is to end (lock_exit_status); every later take returns the
  //   same failure at once.
  FileStatus lock_node();
  void unlock_node();
  // Lock depth, for tests and assertions.
  int depth() const;

  std::string path() const;
  // The failure for good of an earlier take; ok when none.
  const FileStatus& failure() const { return failure_; }

 private:
  // kNoHelper: the helper could not wait (no thread, or the kernel refused).
  enum class Wait { kTaken, kSessionEnding, kTimedOut, kNoHelper };
  Wait wait_for_lock(int fd);
  Wait wait_on_helper(int fd);

  ConfigRecord& config_;
  Files& files_;
  FileStatus failure_;
  Waiter waiter_;
  LockWaiter lock_waiter_;
  Ticks ticks_;
  int fd_ = -1;
  uint32_t jitter_state_ = 0;
  // A helper that handed the lock over, joined once the lock is let go: the
  // take goes on without waiting for the thread's end.
  std::unique_ptr<BlockingTake> helper_;
  bool create_missing_ = true;
  bool file_missing_ = false;
};

// Holds the node lock for a scope. When held() is false nothing may be read or
// changed that the lock guards.
class NodeLockGuard {
 public:
  explicit NodeLockGuard(NodeLock& lock) : lock_(lock), status_(lock_.lock_node()) {}
  ~NodeLockGuard() {
    if (held()) lock_.unlock_node();
  }
  NodeLockGuard(const NodeLockGuard&) = delete;
  NodeLockGuard& operator=(const NodeLockGuard&) = delete;

  bool held() const { return status_.ok(); }
  // Why it is not held (NodeLock::lock_node).
  const FileStatus& status() const { return status_; }

 private:
  NodeLock& lock_;
  const FileStatus status_;
};

// A take's failure that ends the program: any but the session's end.
inline bool ends_program(const FileStatus& lock_status) {
  return !lock_status.ok() && !lock_status.session_ended();
}
// How a program ends after a take failed for good, and what it tells the sysop
// (one line, with its line end): 1 "Unable to create the lock file <path>",
// 3 "Unable to open <path>", 2 "Unable to apply a DOS lock!".
int lock_exit_status(const FileStatus& failure);
std::string lock_failure_text(const FileStatus& failure);

}  // namespace tamb
