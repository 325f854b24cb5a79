// Small tools for end-to-end tests that start programs themselves: a monotonic
// clock, a bounded wait, shell quoting, a command's output, and a door started on
// descriptors of the test's choosing (a pty slave, a socket, a DOOR32.SYS handle).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Generous bounds: they only stop a broken program from hanging the test.
constexpr int kPatienceMs = 15000;

long long monotonic_ms();
// Polls `done` every 50 ms until it holds or `timeout_ms` has passed.
bool wait_for(const std::function<bool()>& done, int timeout_ms = kPatienceMs);
// `text` in single quotes for /bin/sh.
std::string shell_quoted(const std::string& text);
// Standard output of a shell command line (standard error discarded).
std::string command_output(const std::string& command);

// libfaketime keeps a shared-memory file and a semaphore in /dev/shm for each
// process it runs in and removes them at a normal exit; a process that was killed
// leaves them behind, and the faketime wrapper then refuses to start under that
// process number. Called once a child has been reaped.
void forget_faketime_files(pid_t pid);

// A program started with the descriptors given as its standard input, output and
// error, and `inherit` kept open under their numbers. Killed if it still runs
// when the object goes.
class DoorProcess;

// Why `door` is not (yet) stuck sending on its line, or "" once it is: the door
// still runs and sleeps in poll() waiting for its line to take output
// (POLLOUT on the open file that `line_fd` of the test also refers to), the
// kernel will not take another byte on that line (`line_fd` polls not writable),
// and the caller's side, `peer_fd`, holds the same unread bytes over two looks.
// Read through /proc/<pid>/syscall and /proc/<pid>/mem, which a parent may read.
std::string stuck_sending(DoorProcess& door, int line_fd, int peer_fd);
// Waits until stuck_sending() says "", and returns its last answer.
std::string wait_stuck_sending(DoorProcess& door, int line_fd, int peer_fd,
                               int timeout_ms = kPatienceMs);

class DoorProcess {
 public:
  DoorProcess(std::vector<std::string> argv, int in_fd, int out_fd, int err_fd,
              std::vector<int> inherit = {}, const std::string& cwd = "");
  ~DoorProcess();
  DoorProcess(const DoorProcess&) = delete;
  DoorProcess& operator=(const DoorProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Exit status, 128 + signal, or -1 when it did not end in time (it is killed).
  int wait_exit(int timeout_ms = kPatienceMs);

 private:
  pid_t pid_ = -1;
  int status_ = -2;
};

}  // namespace testing_support
