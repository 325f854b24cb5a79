// An expect-style caller for end-to-end tests: runs a real program with its
// standard input and output as the caller's line (a pipe pair, a socket pair or a
// pty), optionally under faketime, and lets the test wait for text and type.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

enum class LineKind { kPipe, kSocketPair, kPty };

struct CallerOptions {
  std::vector<std::string> argv;  // program and arguments
  std::string cwd;                // working directory ("" = inherit)
  std::string faketime;           // e.g. "2024-01-01 10:05:00"; "" = real time
  LineKind line = LineKind::kPipe;
  std::vector<std::string> env;  // extra NAME=value entries
  // Extra descriptors the child inherits under the same numbers (DOOR32.SYS).
  std::vector<int> inherit_fds;
  // Standard error on the caller's line too, as a BBS that runs its doors on a
  // pty or socket hands it over (sysop_output() is then empty).
  bool stderr_on_line = false;
  // The program in a process group of its own (a pty line gives it a session of its
  // own anyway). A test that stops its doors needs it: a group that holds a stopped
  // process and loses its last parent outside it (the shell that started the tests
  // ending) is sent SIGHUP by the kernel, which a door rightly takes as a hang-up.
  bool own_process_group = false;
};

class Caller {
 public:
  explicit Caller(CallerOptions options);
  ~Caller();  // kills the program if it still runs
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Waits until `text` has arrived after the end of the previous match; false on
  // time-out or when the line ends first.
  bool expect(std::string_view text, int timeout_ms = 5000);
  // Waits for whichever of `texts` arrives first after the previous match: its
  // index, or -1 on time-out or when the line ends first. What arrived from the
  // previous match to the end of this one is kept in last_match().
  int expect_first(std::initializer_list<std::string_view> texts, int timeout_ms = 5000);
  const std::string& last_match() const { return last_match_; }
  // Sends bytes to the program as the caller's keys.
  void type(std::string_view bytes);
  // Closes the caller's end of the line (the caller hangs up).
  void hang_up();
  // True when the program has closed or shut down its end of the line.
  bool wait_line_closed(int timeout_ms = 10000);
  // Exit status of the program, or -1 when it did not end in time (it is killed).
  int wait_exit(int timeout_ms = 15000);

  // Everything the caller has received so far, and what the program wrote to
  // standard error.
  const std::string& received() const { return received_; }
  std::string sysop_output() const;
  pid_t pid() const { return pid_; }

 private:
  void read_available(int timeout_ms);

  pid_t pid_ = -1;
  int line_fd_ = -1;        // our end (read and write for socket and pty)
  int line_write_fd_ = -1;  // pipe: the write end to the program's stdin
  std::string stderr_path_;
  std::string received_;
  size_t match_end_ = 0;
  std::string last_match_;
  bool line_eof_ = false;
  int exit_status_ = -2;
};

// Path of a built program, from the build's definitions.
std::string program_path(const char* name);

}  // namespace testing_support
