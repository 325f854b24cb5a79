// The in-process fault seam of the file system: a Files that passes every call
// to the real one (over the test's temporary directory) and fails the one a
// test chooses: the Nth call of a kind, optionally only on a file whose path
// contains a given text, with a given errno, or a write cut short. It counts
// and records the calls, so a test can first run a protocol clean, see how many
// calls of each kind it made, and then fail each of them in turn.
//
// The end-to-end fault sweep does the same to the real programs with a
// preloaded shim (fault_shim.c); this one is for unit tests of the write
// protocols, which see the status they were given and the files left behind.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_status.h"
#include "common/files.h"

namespace testing_support {

class FaultyFiles final : public tamb::Files {
 public:
  // The kinds of call, one for each member of Files.
  enum class Call {
    kOpen,
    kClose,
    kRead,
    kPread,
    kWrite,
    kPwrite,
    kFsync,
    kFdatasync,
    kTruncate,
    kSeek,
    kCopyRange,
    kStat,
    kLstat,
    kFstat,
    kFstatfs,
    kChmod,
    kStatusFlags,
    kSetStatusFlags,
    kDuplicate,
    kLock,
    kRename,
    kLink,
    kRemove,
  };
  static constexpr Call kAllCalls[] = {
      Call::kOpen,      Call::kClose,       Call::kRead,           Call::kPread,     Call::kWrite,
      Call::kPwrite,    Call::kFsync,       Call::kFdatasync,      Call::kTruncate,  Call::kSeek,
      Call::kCopyRange, Call::kStat,        Call::kLstat,          Call::kFstat,     Call::kFstatfs,
      Call::kChmod,     Call::kStatusFlags, Call::kSetStatusFlags, Call::kDuplicate, Call::kLock,
      Call::kRename,    Call::kLink,        Call::kRemove,
  };
  // "write", "fdatasync", ...: the libc call's name.
  static const char* name(Call call);

  // What to do to a chosen call. Calls are counted per fault: the `nth` call
  // (from 1) of `call` whose path contains `path` (any, when empty) is failed;
  // with `from_then_on`, every later matching call as well (a disk that stays
  // full).
  struct Fault {
    Call call = Call::kWrite;
    int nth = 1;
    int error = EIO;
    std::string path;
    bool from_then_on = false;
    // A write or pwrite that takes only this many bytes of what it is given
    // (and succeeds) instead of failing; -1 fails it.
    long short_to = -1;
  };

  explicit FaultyFiles(tamb::Files& real = tamb::posix_files()) : real_(real) {}

  // Adds a fault; several may be armed at once.
  void arm(const Fault& fault);
  void fail(Call call, int nth, int error = EIO, std::string path = {}) {
    arm({call, nth, error, std::move(path), false, -1});
  }
  // Forgets the faults, the counts and the record.
  void reset();
  // Called before each call is made, with its kind and path: what another
  // process does meanwhile (a rename by another node). It must not call this
  // Files.
  void before_each(std::function<void(Call call, const std::string& path)> act) {
    std::lock_guard<std::mutex> hold(mutex_);
    before_ = std::move(act);
  }

  // Calls of a kind made so far, on a path containing `path` (any when empty).
  int calls(Call call, std::string_view path = {}) const;
  // Every call made, in order: "write /tmp/x/reserve.dat" (the path a
  // descriptor was opened by; both paths of a rename or link).
  std::vector<std::string> record() const;
  // How many faults were injected.
  int injected() const;
  // One fault for each call made so far, in order: the kind and its number
  // among the calls of that kind, each failing with `error`, described in
  // `what` ("the 2nd fdatasync of /tmp/x/reserve.dat").
  struct Planned {
    Fault fault;
    std::string path;  // of the call
    std::string what;
  };
  std::vector<Planned> each_call(int error = EIO) const;
  // The changes of the calls made so far that no later sync made durable: a
  // file written or truncated and not synced after, a rename, link or removal
  // whose directory was not synced after ("write /tmp/x/reserve.dat").
  std::vector<std::string> not_made_durable() const;

  int open(const std::string& path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, size_t size) override;
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override;
  int sync(int fd, Sync what) override;
  int truncate(int fd, off_t size) override;
  off_t seek(int fd, off_t offset, int whence) override;
  ssize_t copy_range(int from, off_t* from_offset, int to, size_t size) override;
  int stat(const std::string& path, struct stat& st) override;
  int lstat(const std::string& path, struct stat& st) override;
  int fstat(int fd, struct stat& st) override;
  int fstatfs(int fd, struct statfs& fs) override;
  int chmod(int fd, mode_t mode) override;
  int status_flags(int fd) override;
  int set_status_flags(int fd, int flags) override;
  int duplicate(int fd) override;
  int lock(int fd, short type, off_t start, off_t length, bool wait) override;
  int rename(const std::string& from, const std::string& to) override;
  int link(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;

 private:
  struct Armed {
    Fault fault;
    int seen = 0;
  };
  // Counts and records the call; the fault to inject, if any (null: none).
  const Fault* decide(Call call, const std::string& path, const std::string& second = {});
  std::string path_of(int fd) const;
  // Fails with the fault's errno: -1.
  static int failed(const Fault& fault);

  tamb::Files& real_;
  // The node lock's helper thread calls lock() beside the main thread.
  mutable std::mutex mutex_;
  std::vector<Armed> faults_;
  std::function<void(Call, const std::string&)> before_;
  std::map<int, std::string> open_;  // descriptor -> path it was opened by
  std::vector<std::pair<Call, std::string>> record_;
  int injected_ = 0;
};

// The regular files in `dir` by name, with their bytes: a state to compare.
using DirectoryState = std::map<std::string, std::string>;
DirectoryState files_in(const std::string& dir);

// A write protocol, to be run through every fault (sweep_write_protocol).
struct WriteProtocol {
  // Makes the files as they are before, in the directory given; calls through
  // `files` here are not faulted (PCBOARD.SYS is opened here).
  std::function<void(tamb::Files& files, const std::string& dir)> prepare;
  // The protocol, every call through `files`; its status.
  std::function<tamb::FileStatus(tamb::Files& files, const std::string& dir)> run;
  // What a failed run may leave besides the state before: the state `done`
  // of a clean run when only the directory sync failed, a step between that
  // the design names. Null: only the state before.
  std::function<bool(const DirectoryState& left, const DirectoryState& before,
                     const DirectoryState& done, const tamb::FileStatus& status)>
      also_left;
  // Whether every change the clean run makes is synced before it returns
  // (FaultyFiles::not_made_durable); the log and PCBOARD.SYS are not.
  bool synced = true;
};

// Runs the protocol clean, then once for each call the clean run made with
// that call failing (EIO), then with each write cut short once (continued, so
// the run succeeds) and cut short with the disk full from then on (ENOSPC).
// After each run: a success left the clean run's files; a failure names the
// failed call and left the files as they were before (or as `also_left`
// allows), a temporary file whose removal failed aside. Reports through
// GoogleTest; returns how many runs it made.
int sweep_write_protocol(const WriteProtocol& protocol);

// Whether a failed status names the call that failed: a failed write is a
// "write", a failed fdatasync a "sync", a failed open, sync or close of a
// directory the directory's sync, and so on.
bool names_call(const tamb::FileStatus& status, FaultyFiles::Call call);

}  // namespace testing_support
