#include "common/node_lock.h"

#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

void default_fatal(int status, const std::string& message) {
  sysop_printf("%s", message.c_str());
  std::exit(status);
}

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

bool set_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Creates the lock file holding "Velantrix". A file that another node created
// meanwhile is as good as our own.
bool create_lock_file(const std::string& path) {
  FileHandle file;
  const FileStatus created = create_new(path, 0644, file);
  if (!created.ok()) return created.error_number() == EEXIST;
  // A short write is continued: only its content's first byte matters, but a
  // lock file cut short should not end the door.
  const FileStatus written = write_fully(file, kLockFileContent, sizeof kLockFileContent - 1);
  return written.also(file.close()).ok();
}

}  // namespace

NodeLock::NodeLock(ConfigRecord& config, Fatal fatal, Waiter waiter, Ticks ticks)
    : config_(config),
      fatal_(fatal ? std::move(fatal) : Fatal(default_fatal)),
      waiter_(waiter ? std::move(waiter) : Waiter(plain_sleep)),
      ticks_(ticks ? std::move(ticks) : Ticks(monotonic_ms)) {}

void NodeLock::set_waiter(Waiter waiter) {
  waiter_ = waiter ? std::move(waiter) : Waiter(plain_sleep);
}

NodeLock::~NodeLock() {
  // Closing the description drops its lock; the nesting count goes with it.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    config_.lock_depth = 0;
    config_.lock_handle = 0;
  }
}

std::string NodeLock::path() const {
  return std::string(text_of(config_.files_path)) + "tamb.lck";
}

int NodeLock::depth() const { return config_.lock_depth; }

bool NodeLock::lock_node() {
  if (!config_.is_multinode()) return true;
  if (config_.lock_depth != 0) {
    ++config_.lock_depth;
    return true;
  }
  const std::string lock_path = path();
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) {
    if (!create_missing_ && errno == ENOENT) {
      file_missing_ = true;
      return true;
    }
    sysop_printf("%s does not exist, creating...\n", sysop_plain_text(lock_path).c_str());
    if (!create_lock_file(lock_path)) {
      fatal_(1, format_path_message("Unable to create the lock file %s\n", lock_path));
      return false;
    }
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fatal_(3, format_path_message("Unable to open %s\n", lock_path));
    return false;
  }
  const Wait wait = wait_for_lock(fd);
  if (wait != Wait::kTaken) {
    ::close(fd);  // the handle is closed before the failure is told
    if (wait == Wait::kTimedOut) fatal_(2, "Unable to apply a DOS lock!\n");
    return false;
  }
  fd_ = fd;
  config_.lock_handle = static_cast<int16_t>(fd);
  config_.lock_held = 'Y';
  ++config_.lock_depth;
  return true;
}

NodeLock::Wait NodeLock::wait_for_lock(int fd) {
  if (set_lock(fd, F_WRLCK)) return Wait::kTaken;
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
    if (set_lock(fd, F_WRLCK)) return Wait::kTaken;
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
    set_lock(fd_, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tamb
