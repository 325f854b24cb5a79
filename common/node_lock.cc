#include "common/node_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/sysop_message.h"
#include "common/outside_text.h"

namespace tamb {

namespace {

constexpr int kTries = 10;
constexpr char kLockFileContent[] = "Velantrix";  // 9 bytes, no line end

void default_fatal(int status, const std::string& message) {
  sysop_printf("%s", message.c_str());
  std::exit(status);
}

// About one second; a relative sleep, so it also runs under faketime.
void default_pause() {
  struct timespec left {1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string format_path_message(const char* format, const std::string& path) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, sysop_text(path).c_str());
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST;
  const size_t size = sizeof kLockFileContent - 1;
  bool ok = ::write(fd, kLockFileContent, size) == static_cast<ssize_t>(size);
  ok = (::close(fd) == 0) && ok;
  return ok;
}

}  // namespace

NodeLock::NodeLock(ConfigRecord& config, Fatal fatal, Pause pause)
    : config_(config),
      fatal_(fatal ? std::move(fatal) : Fatal(default_fatal)),
      pause_(pause ? std::move(pause) : Pause(default_pause)) {}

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

void NodeLock::lock_node() {
  if (!config_.is_multinode()) return;
  if (config_.lock_depth != 0) {
    ++config_.lock_depth;
    return;
  }
  const std::string lock_path = path();
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) {
    sysop_printf("%s does not exist, creating...\n", sysop_text(lock_path).c_str());
    if (!create_lock_file(lock_path)) {
      fatal_(1, format_path_message("Unable to create the lock file %s\n", lock_path));
      return;
    }
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fatal_(3, format_path_message("Unable to open %s\n", lock_path));
    return;
  }
  bool locked = false;
  for (int attempt = 0; attempt < kTries && !locked; ++attempt) {
    locked = set_lock(fd, F_WRLCK);
    if (!locked) pause_();
  }
  if (!locked) {
    ::close(fd);
    fatal_(2, "Unable to apply a DOS lock!\n");
    return;
  }
  fd_ = fd;
  config_.lock_handle = static_cast<int16_t>(fd);
  config_.lock_held = 'Y';
  ++config_.lock_depth;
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
