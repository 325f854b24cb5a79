#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace testing_support {

namespace {

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    if (done()) return true;
    if (monotonic_ms() >= deadline) return false;
    usleep(50 * 1000);
  }
}

std::string shell_quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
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

DoorProcess::~DoorProcess() {
  if (pid_ > 0 && status_ == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool DoorProcess::running() {
  if (status_ != -2 || pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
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
      if (pidfd >= 0) ::close(pidfd);
      return status_ = -1;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      usleep(20000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status_ = decode(status);
}

}  // namespace testing_support
