#include "doorkit/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace doorkit {

namespace {

volatile sig_atomic_t g_interrupt = 0;
volatile sig_atomic_t g_hangup = 0;
volatile sig_atomic_t g_terminate = 0;
int g_wake_pipe[2] = {-1, -1};

const int kHandledSignals[3] = {SIGINT, SIGHUP, SIGTERM};
struct sigaction g_saved_actions[3];

void on_signal(int sig) {
  int saved_errno = errno;
  if (sig == SIGINT) g_interrupt = 1;
  if (sig == SIGHUP) g_hangup = 1;
  if (sig == SIGTERM) g_terminate = 1;
  if (g_wake_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(g_wake_pipe[1], &byte, 1);  // a full pipe is awake already
    (void)ignored;
  }
  errno = saved_errno;
}

}  // namespace

void SignalWatch::install() {
  if (installed_) return;
  if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe a signal still interrupts poll() (no SA_RESTART); one
    // that comes just before it blocks waits for the next wake-up.
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal also interrupts a blocking call
  for (int i = 0; i < 3; ++i) sigaction(kHandledSignals[i], &sa, &g_saved_actions[i]);
  signal(SIGPIPE, SIG_IGN);
  installed_ = true;
}

void SignalWatch::remove() {
  if (!installed_) return;
  for (int i = 0; i < 3; ++i) sigaction(kHandledSignals[i], &g_saved_actions[i], nullptr);
  installed_ = false;
}

int SignalWatch::poll_fd() const { return installed_ ? g_wake_pipe[0] : -1; }

CaughtSignals SignalWatch::take() {
  if (g_wake_pipe[0] >= 0) {
    char buffer[64];
    while (::read(g_wake_pipe[0], buffer, sizeof buffer) > 0) {
    }
  }
  CaughtSignals caught;
  caught.interrupt = g_interrupt != 0;
  caught.hangup = g_hangup != 0;
  caught.terminate = g_terminate != 0;
  if (caught.interrupt) g_interrupt = 0;
  if (caught.hangup) g_hangup = 0;
  if (caught.terminate) g_terminate = 0;
  return caught;
}

void SignalWatch::reset_in_child() {
  for (int sig : kHandledSignals) signal(sig, SIG_DFL);
}

}  // namespace doorkit
