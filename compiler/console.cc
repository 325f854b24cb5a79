/*
 * Provides the real console on standard output and standard input. A key wait on a terminal saves
 * the modes, installs signal handlers, changes the modes, reads a byte and then undoes this in
 * reverse.
 */
#include "compiler/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tamb {

namespace {

// The terminal's modes while a key wait has changed them, for the signal handler.
struct termios saved_modes;
volatile sig_atomic_t modes_changed = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The raised signal stays blocked until this handler returns; then its default action ends the
// program, so the parent sees the true cause.
void restore_and_reraise(int signal_number) {
  if (modes_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void read_one_byte() {
  char c;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &c, 1);
  } while (n < 0 && errno == EINTR);
}

class StandardConsole : public Console {
 public:
  void write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }

  void wait_key() override {
    std::fflush(stdout);
    struct termios modes;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &modes) != 0) {
      read_one_byte();
      return;
    }
    saved_modes = modes;
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    struct sigaction previous[std::size(kEndingSignals)];
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], &action, &previous[i]);
    }
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    // Set before the modes change and cleared after they are restored, so a signal at either edge
    // at worst restores them once more than needed.
    modes_changed = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    read_one_byte();
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
    modes_changed = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
  }
};

}  // namespace

std::unique_ptr<Console> make_standard_console() { return std::make_unique<StandardConsole>(); }

}  // namespace tamb
