/*
 * Runs programs on descriptors the test supplies and looks into them from outside while they run.
 * DoorProcess keeps status_ at -2 until running() or wait_exit() has reaped the child, and later
 * calls answer from the stored value. The stuck-sending check combines three views: the test's own
 * line descriptor, the unread count on the caller's side, and the list the child handed to poll(),
 * copied from its memory through /proc. Time limits go by the monotonic clock, so setting the
 * system clock does not move them.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace testing_support {

namespace {

// Exit codes stay as they are; a death by signal is moved up by 128, so SIGKILL (9) gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string link_of(const std::string& path) {
  char target[256];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The descriptors the process waits on when it sleeps in poll() or ppoll().
bool poll_wait_of(pid_t pid, std::vector<pollfd>& fds, std::string& why) {
  std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  char line[512] = {};
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) {
    why = "nothing in " + path;
    return false;
  }
  std::istringstream in(line);
  // A sleeping process shows the call number in decimal, then its arguments in hexadecimal; for
  // both poll calls the first two are the list's address and its length. A process that is running
  // shows a word instead, and the parse fails.
  long number = -1;
  unsigned long address = 0, count = 0;
  if (!(in >> number >> std::hex >> address >> count) ||
      (number != SYS_poll && number != SYS_ppoll)) {
    why = std::string("not asleep in poll: ") + line;
    return false;
  }
  // The count came from another process and sets the size of the vector below, so it is bounded
  // first.
  if (count == 0 || count > 64) {
    why = "poll on " + std::to_string(count) + " descriptors";
    return false;
  }
  fds.resize(count);
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    why = std::string("cannot read the door's memory: ") + std::strerror(errno);
    return false;
  }
  ssize_t want = static_cast<ssize_t>(count * sizeof(pollfd));
  ssize_t n = pread(mem, fds.data(), static_cast<size_t>(want), static_cast<off_t>(address));
  ::close(mem);
  if (n != want) {
    why = "cannot read the door's poll list";
    return false;
  }
  return true;
}

int unread_bytes(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

std::string stuck_sending(DoorProcess& door, int line_fd, int peer_fd) {
  if (!door.running()) return "the door has ended";
  pollfd mine{line_fd, POLLOUT, 0};
  if (poll(&mine, 1, 0) != 0) return "the line still takes output";
  const int unread = unread_bytes(peer_fd);
  if (unread <= 0) return "nothing waits on the caller's side";
  std::vector<pollfd> fds;
  std::string why;
  if (!poll_wait_of(door.pid(), fds, why)) return why;
  const std::string line = link_of("/proc/self/fd/" + std::to_string(line_fd));
  bool waits_to_write = false;
  // Descriptor numbers differ between the two processes, so the open files are compared by their
  // /proc links: a socket shows the same "socket:[inode]" text in both.
  for (const pollfd& p : fds) {
    if ((p.events & POLLOUT) &&
        link_of("/proc/" + std::to_string(door.pid()) + "/fd/" + std::to_string(p.fd)) == line)
      waits_to_write = true;
  }
  if (!waits_to_write) return "the door's poll does not wait to write on " + line;
  // One look cannot tell a stall from a slow transfer, so the count must be the same 100 ms later.
  usleep(100 * 1000);
  if (unread_bytes(peer_fd) != unread) return "bytes still move towards the caller";
  if (!door.running()) return "the door has ended";
  return "";
}

std::string wait_stuck_sending(DoorProcess& door, int line_fd, int peer_fd, int timeout_ms) {
  std::string why;
  wait_for([&] { return (why = stuck_sending(door, line_fd, peer_fd)).empty(); }, timeout_ms);
  return why;
}

long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    // Checked before the deadline, so the condition is tried at least once, even with a time-out
    // of 0.
    if (done()) return true;
    if (monotonic_ms() >= deadline) return false;
    usleep(50 * 1000);
  }
}

std::string shell_quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
    // opens them again: it's becomes 'it'\''s'.
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// The given descriptors stay open in the test, which must close its own copy of the child's end if
// it wants to see the line end.
DoorProcess::DoorProcess(std::vector<std::string> argv, int in_fd, int out_fd, int err_fd,
                         std::vector<int> inherit, const std::string& cwd) {
  signal(SIGPIPE, SIG_IGN);  // a hung-up line must not end the test
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (int fd : inherit) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
}

void forget_faketime_files(pid_t pid) {
  const std::string n = std::to_string(pid);
  ::unlink(("/dev/shm/faketime_shm_" + n).c_str());
  ::unlink(("/dev/shm/sem.faketime_sem_" + n).c_str());
}

DoorProcess::~DoorProcess() {
  if (pid_ > 0 && status_ == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    forget_faketime_files(pid_);
  }
}

bool DoorProcess::running() {
  if (status_ != -2 || pid_ <= 0) return false;
  int status = 0;
  // waitpid reaps a child that has ended, so this question also fixes the exit status; wait_exit()
  // then returns the stored value.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  forget_faketime_files(pid_);
  status_ = decode(status);
  return false;
}

int DoorProcess::wait_exit(int timeout_ms) {
  if (status_ != -2 || pid_ <= 0) return status_;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  long long deadline = monotonic_ms() + timeout_ms;
  int status = 0;
  for (;;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    long long left = deadline - monotonic_ms();
    if (left <= 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      forget_faketime_files(pid_);
      if (pidfd >= 0) ::close(pidfd);
      return status_ = -1;
    }
    // The pidfd wakes the poll as soon as the child ends; without one the loop looks again every
    // 20 ms.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      usleep(20000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  forget_faketime_files(pid_);
  return status_ = decode(status);
}

}  // namespace testing_support
