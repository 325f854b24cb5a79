/*
 * Runs a serving program in the background and drives a terminal client against it through tmux.
 * Each tmux call is a separate command that finds the caller's server by its socket name; keys go
 * in with send-keys, and the waits poll fresh captures of the pane until a condition holds or time
 * runs out.
 */
#include "testing/telnet_caller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace testing_support {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, so bind lets the kernel choose one and getsockname reads it back.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  return ok ? ntohs(addr.sin_port) : -1;
}

bool listening(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  const std::string table = read_file("/proc/net/tcp");
  for (size_t at = table.find(local); at != std::string::npos; at = table.find(local, at + 1)) {
    // "local_address rem_address st": the state follows the remote address.
    size_t state = table.find(' ', table.find(' ', at) + 1);
    // 0A is the listening state; a connection on the same port has another state, and the search
    // goes on.
    if (state != std::string::npos && table.compare(state + 1, 2, "0A") == 0) return true;
  }
  return false;
}

Background::Background(const std::vector<std::string>& argv, const std::string& log_path,
                       const std::vector<std::string>& env) {
  std::vector<std::string> env_copy = env;  // putenv keeps the pointers
  pid_ = fork();
  if (pid_ == 0) {
    // Set here and again in the parent, so the group exists whichever side runs first and a kill
    // of -pid_ finds it.
    setpgid(0, 0);
    int null_in = open("/dev/null", O_RDONLY);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null_in < 0 || log < 0) _exit(126);
    dup2(null_in, 0);
    dup2(log, 1);
    dup2(log, 2);
    for (std::string& e : env_copy) putenv(e.data());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  if (pid_ > 0) setpgid(pid_, pid_);
}

Background::~Background() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);  // the program, or whatever it left behind
  // -2 means not yet reaped; after wait_exit the child is already collected.
  if (status_ == -2) waitpid(pid_, nullptr, 0);
}

int Background::wait_exit(int timeout_ms) {
  // A later call returns the stored status without waiting again; a failed fork gives -1.
  if (status_ != -2 || pid_ <= 0) return status_ == -2 ? -1 : status_;
  int wstatus = 0;
  const bool ended = wait_for([&] { return waitpid(pid_, &wstatus, WNOHANG) == pid_; }, timeout_ms);
  if (!ended) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = -1;
  } else {
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  return status_;
}

TelnetCaller::TelnetCaller(int port)
    : TelnetCaller("telnet 127.0.0.1 " + std::to_string(port)) {}

TelnetCaller::TelnetCaller(const std::string& client) {
  static int counter = 0;
  // Process id and counter keep callers apart, since each names its session "caller".
  socket_ = "velantrix-telnet-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  // The sleep keeps the pane alive after the client ends, so its last output and the kEnded mark
  // can still be captured.
  const std::string command = client + "; echo '" + std::string(kEnded) + "'; sleep 120";
  started_ =
      tmux({"new-session", "-d", "-s", "caller", "-x", "80", "-y", "25", command}).status == 0;
}

TelnetCaller::~TelnetCaller() {
  tmux({"kill-server"});
}

std::string TelnetCaller::screen() {
  return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "caller"}).out;
}

std::string TelnetCaller::last_line() {
  const std::string text = tmux({"capture-pane", "-p", "-t", "caller"}).out;
  std::string last;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) last = line;
    start = end + 1;
  }
  return last;
}

bool TelnetCaller::wait_for(const std::string& text, size_t times, int timeout_ms) {
  // The history counts too: to wait for a second showing of a text, pass 2, not 1.
  return testing_support::wait_for([&] { return count(screen(), text) >= times; }, timeout_ms);
}

bool TelnetCaller::wait_for_prompt(const std::string& text, int timeout_ms) {
  // last_line() drops trailing blanks, so the prompt must lose them as well: "Your choice? " is
  // compared as "Your choice?".
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  return testing_support::wait_for(
      [&] {
        const std::string last = last_line();
        return last.size() >= trimmed.size() &&
               last.compare(last.size() - trimmed.size(), trimmed.size(), trimmed) == 0;
      },
      timeout_ms);
}

void TelnetCaller::type_keys(const std::string& text) {
  // With -l the text is typed literally; without it, a word such as "Enter" would be taken as a
  // key name.
  if (!text.empty()) tmux({"send-keys", "-t", "caller", "-l", text});
}

void TelnetCaller::type_line(const std::string& text) {
  type_keys(text);
  tmux({"send-keys", "-t", "caller", "Enter"});
}

bool TelnetCaller::enter_until_hung_up(int timeout_ms) {
  std::string answered;
  return testing_support::wait_for(
      [&] {
        const std::string all = screen();
        if (all.find(kEnded) != std::string::npos) return true;
        const std::string last = last_line();
        const bool prompt = last.find("Press (Enter) to continue:") != std::string::npos ||
                            last.find("Your choice?") != std::string::npos;
        // One Enter for each distinct capture: polling an unchanged screen sends nothing more,
        // while the same prompt shown again further down makes the history differ and is answered.
        if (prompt && all != answered) {
          answered = all;
          type_line("");
        }
        return false;
      },
      timeout_ms);
}

size_t TelnetCaller::count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TelnetCaller::Result TelnetCaller::tmux(std::vector<std::string> args) {
  // The socket name selects this caller's own server, and /dev/null keeps the user's tmux
  // configuration out.
  args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
  Outcome run = run_program(args, "", {"TERM=xterm"}, "", 20);
  return {run.status, run.out};
}

}  // namespace testing_support
