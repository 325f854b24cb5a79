// The signals a session ends on: SIGINT (a local Ctrl-C, as Ctrl-Break was),
// SIGHUP (the line or the terminal hung up) and SIGTERM (end in order). The
// handlers only note the signal and write a byte to a pipe, so that the event
// loop's poll() wakes for a signal that comes at any moment, even just before it
// blocks. SIGPIPE is ignored: a write to a line that is gone fails instead.
#pragma once

namespace doorkit {

struct CaughtSignals {
  bool interrupt = false;
  bool hangup = false;
  bool terminate = false;
};

class SignalWatch {
 public:
  SignalWatch() = default;
  ~SignalWatch() { remove(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void install();
  // Puts back the actions found at install; idempotent.
  void remove();
  // Descriptor that is readable once a signal has come; -1 when not installed.
  int poll_fd() const;
  // The signals that came since the last call.
  CaughtSignals take();
  // For a child (the sysop's shell): the default actions back, before exec.
  static void reset_in_child();

 private:
  bool installed_ = false;
};

}  // namespace doorkit
