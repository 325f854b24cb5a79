// A caller on a telnet node, for end-to-end tests that run the doors as a BBS
// does: the Debian telnet client in a detached tmux pane of 80 by 25, a program
// in its own process group that serves the connection (socat, a socket
// activator), and the ports they meet on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// A port on 127.0.0.1 that was free a moment ago (socat cannot be told port 0);
// -1 when none could be had.
int free_port();
// True once something listens on 127.0.0.1:port, from /proc/net/tcp.
bool listening(int port);

// A program in its own process group, its output appended to a log file, the
// whole group killed at the end.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& log_path,
             const std::vector<std::string>& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Exit status, or -1 when it did not end within `timeout_ms` (it is killed).
  int wait_exit(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int status_ = -2;
};

// The caller: telnet to 127.0.0.1:port (or another client) in a tmux session on a
// server of its own.
class TelnetCaller {
 public:
  static constexpr char kEnded[] = "[telnet ended]";

  explicit TelnetCaller(int port);
  // Any other client's command line in the pane (ssh, say), ended as telnet's is.
  explicit TelnetCaller(const std::string& command);
  ~TelnetCaller();
  TelnetCaller(const TelnetCaller&) = delete;
  TelnetCaller& operator=(const TelnetCaller&) = delete;

  bool started() const { return started_; }
  // The pane with its history, wrapped lines joined.
  std::string screen();
  // The last line of the pane that is not blank, trailing blanks removed.
  std::string last_line();
  // Waits until `text` is on the screen `count` times.
  bool wait_for(const std::string& text, size_t count = 1, int timeout_ms = 20000);
  // Waits until the last line of the screen ends with `text` (a prompt).
  bool wait_for_prompt(const std::string& text, int timeout_ms = 20000);
  // True once telnet has ended (the connection closed).
  bool ended() { return screen().find(kEnded) != std::string::npos; }
  // Keys as typed, without Enter.
  void type_keys(const std::string& text);
  // A line as the caller types it: the text, then Enter.
  void type_line(const std::string& text);
  // Presses Enter at every "Press (Enter)" and menu prompt that shows up, once
  // each, until the connection has closed; false when it did not in time.
  bool enter_until_hung_up(int timeout_ms = 30000);

  static size_t count(const std::string& text, const std::string& piece);

 private:
  struct Result {
    int status;
    std::string out;
  };
  Result tmux(std::vector<std::string> args);

  std::string socket_;
  bool started_ = false;
};

}  // namespace testing_support
