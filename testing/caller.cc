/*
 * Starts a program with fork and exec, its standard input and output joined to a pipe pair, a
 * socket pair or a pty, and plays the person at the other end. Output is appended to one growing
 * buffer by read_available(); expect() and expect_first() search it from match_end_, so successive
 * matches consume it in order. Time-outs become deadlines on the monotonic clock. exit_status_
 * stays at -2 until wait_exit() has reaped the child, which tells the destructor whether there is
 * still a process to kill.
 */
#include "testing/caller.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace testing_support {
namespace {

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Clamped at 0 because poll() takes a negative time-out as a wait without end.
int remaining_ms(long long deadline) {
  long long left = deadline - now_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Setting -1 lets the destructor run after hang_up() without closing a number that the system may
// have given to another file since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Child side after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const CallerOptions& options, char* const* argv, char* const* envp,
                             int in_fd, int out_fd, int err_fd, bool pty) {
  if (pty) {
    // Taking the controlling terminal needs a session leader without one, so setsid() must come
    // before the ioctl.
    setsid();
    ioctl(in_fd, TIOCSCTTY, 0);
  } else if (options.own_process_group) {
    setpgid(0, 0);
  }
  // The copies made by dup2 stay open over exec, while the close-on-exec originals disappear with
  // it.
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  for (int fd : options.inherit_fds) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  // An ignored signal stays ignored over exec, so the constructor's SIG_IGN is undone here for the
  // program.
  signal(SIGPIPE, SIG_DFL);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  execvpe(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

Caller::Caller(CallerOptions options) {
  if (options.argv.empty()) throw std::invalid_argument("Caller: no program");
  // A caller that hangs up must not kill the test with SIGPIPE on its next write.
  signal(SIGPIPE, SIG_IGN);

  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/velantrix-stderr-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back(0);
  int err_fd = mkostemp(name.data(), O_CLOEXEC);
  if (err_fd < 0) throw std::runtime_error("Caller: mkstemp failed");
  stderr_path_ = name.data();

  int child_in = -1, child_out = -1;
  bool pty = false;
  switch (options.line) {
    case LineKind::kPipe: {
      int to_child[2], from_child[2];
      if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("Caller: pipe failed");
      child_in = to_child[0];
      line_write_fd_ = to_child[1];
      child_out = from_child[1];
      line_fd_ = from_child[0];
      break;
    }
    case LineKind::kSocketPair: {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error("Caller: socketpair failed");
      line_fd_ = sv[0];
      child_in = sv[1];
      child_out = sv[1];
      break;
    }
    case LineKind::kPty: {
      int master = -1, slave = -1;
      termios raw{};
      // Raw mode turns off echo and newline translation, so the bytes arrive as they were sent.
      cfmakeraw(&raw);
      if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        throw std::runtime_error("Caller: openpty failed");
      fcntl(master, F_SETFD, FD_CLOEXEC);
      fcntl(slave, F_SETFD, FD_CLOEXEC);
      line_fd_ = master;
      child_in = slave;
      child_out = slave;
      pty = true;
      break;
    }
  }

  // libfaketime is preloaded directly rather than through the faketime wrapper:
  // the wrapper runs the program as its child (a kill would miss the door) and
  // leaves its shared-memory files behind when it is killed.
  std::vector<std::string> extra_env = options.env;
  if (!options.faketime.empty()) {
    extra_env.push_back("LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1");
    // The @ sets the clock to the given time and lets it run on from there; an absolute time
    // without it stands still.
    extra_env.push_back("FAKETIME=@" + options.faketime);
  }
  std::vector<std::string> args(options.argv.begin(), options.argv.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment is built here, before fork, and handed to execvpe:
  // changing this process's own environment would race with other threads.
  std::vector<std::string> env_entries;
  // An inherited entry is dropped when an extra one has the same name, so TZ=UTC replaces TZ
  // rather than standing beside it. An extra entry without '=', such as TERM, drops the variable
  // and adds nothing, as the loop below skips it.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : extra_env) {
      if (std::string_view(extra).substr(0, extra.find('=')) == key) replaced = true;
    }
    if (!replaced) env_entries.emplace_back(entry);
  }
  for (const auto& extra : extra_env) {
    if (extra.find('=') != std::string::npos) env_entries.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0)
    exec_child(options, argv.data(), envp.data(), child_in, child_out,
               options.stderr_on_line ? child_out : err_fd, pty);
  // Both sides set the group, so that it is set before anything can signal the child.
  if (pid_ > 0 && !pty && options.own_process_group) setpgid(pid_, pid_);

  ::close(err_fd);
  // Socket and pty use one descriptor for both directions, so it is closed once. The parent must
  // let go of the child's end: while it holds a copy, the end of the line cannot show.
  if (child_out != child_in) ::close(child_out);
  ::close(child_in);
  if (pid_ < 0) throw std::runtime_error("Caller: fork failed");
}

Caller::~Caller() {
  // -2 means not yet reaped; after that the number may belong to another process and must not be
  // signalled.
  if (pid_ > 0 && exit_status_ == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    forget_faketime_files(pid_);
  }
  close_fd(line_fd_);
  close_fd(line_write_fd_);
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

// Makes at most one poll and one read of up to 4096 bytes, so callers loop. A time-out or an
// interrupted poll adds nothing and leaves line_eof_ as it was.
void Caller::read_available(int timeout_ms) {
  if (line_eof_ || line_fd_ < 0) return;
  pollfd p{line_fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r <= 0) return;
  char buf[4096];
  ssize_t n = ::read(line_fd_, buf, sizeof buf);
  if (n > 0) {
    received_.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // End of file on a pipe or socket, EIO on a pty master whose slave is gone.
    line_eof_ = true;
  }
}

bool Caller::expect(std::string_view text, int timeout_ms) {
  return expect_first({text}, timeout_ms) == 0;
}

int Caller::expect_first(std::initializer_list<std::string_view> texts, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int first = -1;
    size_t first_at = std::string::npos, first_end = 0;
    int i = 0;
    for (std::string_view text : texts) {
      size_t pos = received_.find(text, match_end_);
      // The earliest position wins, not the first text in the list: with "Name? Password:"
      // waiting, {"Password:", "Name?"} gives 1. On equal positions the earlier entry stays, and a
      // missing text gives npos, which fails the comparison.
      if (pos < first_at) {
        first = i;
        first_at = pos;
        first_end = pos + text.size();
      }
      ++i;
    }
    if (first >= 0) {
      last_match_ = received_.substr(match_end_, first_end - match_end_);
      match_end_ = first_end;
      return first;
    }
    // Tested after the search, so text that came in just before the line ended is still found.
    if (line_eof_) return -1;
    int left = remaining_ms(deadline);
    if (left == 0) return -1;
    read_available(left);
  }
}

void Caller::type(std::string_view bytes) {
  int fd = line_write_fd_ >= 0 ? line_write_fd_ : line_fd_;
  while (fd >= 0 && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      return;  // the program has gone; what it would have read is lost anyway
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Text already received stays searchable. After this wait_line_closed() returns true at once, and
// expect() fails without waiting if the text is missing.
void Caller::hang_up() {
  close_fd(line_write_fd_);
  close_fd(line_fd_);
  line_eof_ = true;
}

bool Caller::wait_line_closed(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  while (!line_eof_) {
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    read_available(left);
  }
  return true;
}

int Caller::wait_exit(int timeout_ms) {
  if (exit_status_ != -2) return exit_status_;
  long long deadline = now_ms() + timeout_ms;
  // A pidfd becomes readable when the process ends, so one poll can watch both the exit and the
  // line. If it cannot be opened, the loop falls back to slices of at most 20 ms.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    int left = remaining_ms(deadline);
    if (left == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      forget_faketime_files(pid_);
      if (pidfd >= 0) ::close(pidfd);
      exit_status_ = -1;
      return -1;
    }
    // Keep draining the line so a program writing to a full pipe can finish.
    pollfd p[2];
    nfds_t n = 0;
    if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    bool watch_line = !line_eof_ && line_fd_ >= 0;
    if (watch_line) p[n++] = {line_fd_, POLLIN, 0};
    int slice = pidfd >= 0 ? left : (left < 20 ? left : 20);
    int ready = poll(p, n, slice);
    if (ready > 0 && watch_line && p[n - 1].revents) read_available(0);
  }
  if (pidfd >= 0) ::close(pidfd);
  // Whatever the program wrote before ending is still in the line.
  while (!line_eof_ && line_fd_ >= 0) {
    // A pass that adds nothing ends the loop, since a process the program started may hold the
    // line open and no end of file would come.
    size_t before = received_.size();
    read_available(0);
    if (received_.size() == before) break;
  }
  forget_faketime_files(pid_);
  if (WIFEXITED(status))
    exit_status_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit_status_ = 128 + WTERMSIG(status);
  else
    exit_status_ = -1;
  return exit_status_;
}

std::string Caller::sysop_output() const {
  return read_file(stderr_path_);
}

std::string program_path(const char* name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) return n;
  // Programs sit in their folders of the build tree, one level above the test binary.
  static const std::pair<const char*, const char*> kFolders[] = {
      {"velan", "logon"},        {"mobra", "booking"},    {"kilto", "compiler"},
      {"tadjust", "timeadjust"}, {"testdoor", "testing"},
  };
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return n;
  std::string exe(self, static_cast<size_t>(len));
  // Two cuts remove the file name and its folder: /b/testing/e2e becomes /b, so "velan" gives
  // /b/logon/velan and an unlisted "x" gives /b/x.
  std::string build = exe.substr(0, exe.rfind('/'));
  build = build.substr(0, build.rfind('/'));
  for (const auto& [program, folder] : kFolders)
    if (n == program) return build + "/" + folder + "/" + program;
  return build + "/" + n;
}

}  // namespace testing_support
