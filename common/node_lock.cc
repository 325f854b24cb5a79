#include "common/node_lock.h"

#include "common/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/sysop_message.h"
#include "common/outside_text.h"

namespace tamb {

namespace {

constexpr char kLockFileContent[] = "Velantrix";  // 9 bytes, no line end
// Another node holds the lock for about a millisecond (an append and its sync)
// up to some hundreds (a rewrite of a large file). A wait between two tries is
// at most the first wait or an eighth of the time waited so far, and never over
// the longest: a lock let go is taken within 2 ms or an eighth of the time
// already waited for it, and ten seconds hold about 590 tries (560 when the
// waits doubled from try to try).
constexpr int kFirstWaitMs = 2;
constexpr int kLongestWaitMs = 25;
constexpr int kWaitedShare = 8;

// A relative sleep, so it also runs under faketime.
bool plain_sleep(int ms) {
  struct timespec left {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return true;
}

// The raw system call, not libc's clock_gettime, so that faketime (which
// interposes libc to set the date) never stops the bound.
int64_t monotonic_ms() {
  struct timespec ts {};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t jitter_seed() {
  struct timespec ts {};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  uint32_t seed = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(ts.tv_nsec);
  return seed != 0 ? seed : 1;
}

std::string format_path_message(const char* format, const std::string& path) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, sysop_plain_text(path).c_str());
  return buf;
}

bool set_lock(Files& files, int fd, short type) { return files.lock(fd, type, 0, 1, false) == 0; }

// Creates the lock file holding "Velantrix". A file that another node created
// meanwhile is as good as our own.
FileStatus create_lock_file(Files& files, const std::string& path) {
  FileHandle file;
  const FileStatus created = create_new(files, path, 0644, file);
  if (!created.ok()) return created.error_number() == EEXIST ? FileStatus() : created;
  // A short write is continued: only its content's first byte matters, but a
  // lock file cut short should not end the door.
  const FileStatus written = write_fully(file, kLockFileContent, sizeof kLockFileContent - 1);
  return written.also(file.close());
}

// A failure of the lock file's making or opening, as lock_exit_status tells
// them apart; the errno stays for the message.
FileStatus lock_file_failure(FileOp op, const std::string& path, const FileStatus& why) {
  return FileStatus::error(op, path, why.error_number() != 0 ? why.error_number() : EIO);
}

// The signal that interrupts the helper's blocking take: its handler does
// nothing, and it is installed without SA_RESTART, so the take returns EINTR.
int wake_signal() { return SIGRTMIN; }

void ignore_wake(int) {}

bool install_wake_handler() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_handler = ignore_wake;
    sigemptyset(&sa.sa_mask);
    return sigaction(wake_signal(), &sa, nullptr) == 0;
  }();
  return installed;
}

// A blocking take that is given up (hang-up, the ten seconds) is only sure to be
// gone on a local file system: a network one (FUSE, NFS, SMB) may grant the
// abandoned request on the server later, to nobody, and hold every other node
// out. There the tries take the lock.
bool blocking_take_is_safe(Files& files, int fd) {
  struct statfs fs {};
  if (files.fstatfs(fd, fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // F2FS
    case 0x2FC12FC1UL:  // ZFS
    case 0x794C7630UL:  // overlayfs
      return true;
    default:
      return false;
  }
}

// A blocking take of the lock on `fd` on a thread of its own. The thread only
// locks `fd` and writes the wake-up descriptor once it has ended.
}  // namespace

class BlockingTake {
 public:
  explicit BlockingTake(Files& files) : files_(files) {}
  ~BlockingTake() { cancel(); }

  bool start(int fd) {
    if (!install_wake_handler()) return false;
    lock_fd_ = fd;
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0) return false;
    // The thread takes no signal but its wake-up: the session's signals stay
    // with the main thread's pump.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    started_ = pthread_create(&thread_, nullptr, &BlockingTake::run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started_) {
      ::close(event_fd_);
      event_fd_ = -1;
    }
    return started_;
  }
  int event_fd() const { return event_fd_; }
  bool ended() const { return state_.load() != kWaiting; }
  bool taken() const { return state_.load() == kTaken; }

  // Stops the take (it may have succeeded meanwhile: see taken()) and joins the
  // thread.
  void cancel() {
    if (!started_) return;
    cancelled_.store(true);
    // A signal sent just before the thread enters the wait is lost, so it is
    // sent again each millisecond until the thread has ended.
    while (!ended()) {
      pthread_kill(thread_, wake_signal());
      struct pollfd p {event_fd_, POLLIN, 0};
      ::poll(&p, 1, 1);
    }
    finish();
  }
  // After ended(): joins the thread.
  void finish() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
    ::close(event_fd_);
    event_fd_ = -1;
  }

 private:
  enum : int { kWaiting, kTaken, kFailed };
  static void* run(void* self) {
    auto* take = static_cast<BlockingTake*>(self);
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal());
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    int state = kFailed;
    while (!take->cancelled_.load()) {
      if (take->files_.lock(take->lock_fd_, F_WRLCK, 0, 1, true) == 0) {
        state = kTaken;
        break;
      }
      if (errno != EINTR) break;
    }
    take->state_.store(state);
    const uint64_t one = 1;
    // One write cannot overflow the counter; should it fail all the same, the
    // door's wait ends at its bound and finds the state set.
    [[maybe_unused]] const ssize_t written = ::write(take->event_fd_, &one, sizeof one);
    return nullptr;
  }

  Files& files_;
  int lock_fd_ = -1;
  int event_fd_ = -1;
  pthread_t thread_{};
  bool started_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<int> state_{kWaiting};
};

NodeLock::NodeLock(ConfigRecord& config, Waiter waiter, Ticks ticks, Files& files)
    : config_(config),
      files_(files),
      waiter_(waiter ? std::move(waiter) : Waiter(plain_sleep)),
      ticks_(ticks ? std::move(ticks) : Ticks(monotonic_ms)) {}

void NodeLock::set_waiter(Waiter waiter) {
  waiter_ = waiter ? std::move(waiter) : Waiter(plain_sleep);
}

NodeLock::~NodeLock() {
  helper_.reset();
  // Closing the description drops its lock; the nesting count goes with it.
  if (fd_ >= 0) {
    static_cast<void>(files_.close(fd_));
    fd_ = -1;
    config_.lock_depth = 0;
    config_.lock_handle = 0;
  }
}

std::string NodeLock::path() const {
  return std::string(text_of(config_.files_path)) + "tamb.lck";
}

int NodeLock::depth() const { return config_.lock_depth; }

FileStatus NodeLock::lock_node() {
  if (!config_.is_multinode()) return FileStatus();
  if (config_.lock_depth != 0) {
    ++config_.lock_depth;
    return FileStatus();
  }
  // The program is ending: nothing more is waited for or touched.
  if (!failure_.ok()) return failure_;
  const std::string lock_path = path();
  // The file is there at every take but the first: it is looked for only when
  // the open fails, and opened again then, as another node may have made it
  // meanwhile.
  int fd = files_.open(lock_path, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    struct stat st {};
    if (files_.stat(lock_path, st) != 0) {
      if (!create_missing_ && errno == ENOENT) {
        file_missing_ = true;
        return FileStatus();
      }
      sysop_printf("%s does not exist, creating...\n", sysop_plain_text(lock_path).c_str());
      const FileStatus created = create_lock_file(files_, lock_path);
      if (!created.ok()) return failure_ = lock_file_failure(FileOp::kCreate, lock_path, created);
    }
    fd = files_.open(lock_path, O_RDWR | O_CLOEXEC, 0);
  }
  if (fd < 0) return failure_ = FileStatus::from_errno(FileOp::kOpen, lock_path);
  const Wait wait = wait_for_lock(fd);
  if (wait != Wait::kTaken) {
    static_cast<void>(files_.close(fd));  // the handle is closed before the failure is told
    if (wait == Wait::kTimedOut) return failure_ = FileStatus::lock_timed_out(lock_path);
    return FileStatus::session_ended(lock_path);
  }
  fd_ = fd;
  config_.lock_handle = static_cast<int16_t>(fd);
  config_.lock_held = 'Y';
  ++config_.lock_depth;
  return FileStatus();
}

int lock_exit_status(const FileStatus& failure) {
  if (failure.code() == FileCode::kLockTimedOut) return 2;
  return failure.op() == FileOp::kCreate ? 1 : 3;
}

std::string lock_failure_text(const FileStatus& failure) {
  if (failure.code() == FileCode::kLockTimedOut) return "Unable to apply a DOS lock!\n";
  return format_path_message(failure.op() == FileOp::kCreate ? "Unable to create the lock file %s\n"
                                                             : "Unable to open %s\n",
                             failure.path());
}

// The kernel hands the lock over the moment it is let go; the door's pump runs
// meanwhile and ends the wait on a hang-up, the ten seconds end it too.
NodeLock::Wait NodeLock::wait_on_helper(int fd) {
  helper_.reset();
  auto helper = std::make_unique<BlockingTake>(files_);
  BlockingTake& take = *helper;
  if (!take.start(fd)) return Wait::kNoHelper;
  const int64_t give_up_at = ticks_() + kPatienceMs;
  for (;;) {
    if (take.ended()) break;
    const int64_t left = give_up_at - ticks_();
    if (left <= 0) {
      take.cancel();
      // Handed over at the last moment: it is held, so it counts.
      return take.taken() ? Wait::kTaken : Wait::kTimedOut;
    }
    if (!lock_waiter_(take.event_fd(), static_cast<int>(left))) {
      take.cancel();
      if (take.taken()) set_lock(files_, fd, F_UNLCK);
      return Wait::kSessionEnding;
    }
  }
  if (!take.taken()) return Wait::kNoHelper;
  helper_ = std::move(helper);
  return Wait::kTaken;
}

NodeLock::Wait NodeLock::wait_for_lock(int fd) {
  if (set_lock(files_, fd, F_WRLCK)) return Wait::kTaken;
  if (lock_waiter_ && blocking_take_is_safe(files_, fd)) {
    // Should the helper fail, the tries below take over.
    const Wait waited = wait_on_helper(fd);
    if (waited != Wait::kNoHelper) return waited;
  }
  const int64_t started = ticks_();
  const int64_t give_up_at = started + kPatienceMs;
  for (;;) {
    const int64_t now = ticks_();
    const int64_t left = give_up_at - now;
    if (left <= 0) break;
    const int longest = static_cast<int>(
        std::clamp<int64_t>((now - started) / kWaitedShare, kFirstWaitMs, kLongestWaitMs));
    // xorshift: nodes that failed together spread out over the next wait.
    // Seeded at the first wait: a lock taken at once needs none.
    if (jitter_state_ == 0) jitter_state_ = jitter_seed();
    jitter_state_ ^= jitter_state_ << 13;
    jitter_state_ ^= jitter_state_ >> 17;
    jitter_state_ ^= jitter_state_ << 5;
    const int wait = longest / 2 + static_cast<int>(jitter_state_ % (longest / 2 + 1));
    if (!waiter_(static_cast<int>(std::min<int64_t>(std::max(wait, 1), left))))
      return Wait::kSessionEnding;
    if (set_lock(files_, fd, F_WRLCK)) return Wait::kTaken;
  }
  return Wait::kTimedOut;
}

void NodeLock::unlock_node() {
  if (!config_.is_multinode() || config_.lock_held != 'Y') return;
  // A give-back without a matching take would drive the count below zero, and the
  // next take would then count instead of locking.
  if (config_.lock_depth <= 0) return;
  --config_.lock_depth;
  if (config_.lock_depth == 0 && fd_ >= 0) {
    set_lock(files_, fd_, F_UNLCK);
    static_cast<void>(files_.close(fd_));
    fd_ = -1;
    helper_.reset();
  }
}

}  // namespace tamb
