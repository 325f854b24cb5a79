// The event loop: every wait of a session runs here. It blocks in one poll() on
// what can happen (the caller's line readable, or writable while output is
// queued, or hung up; the local keyboard; the signal pipe) until the nearest
// deadline among the timers that are needed: the tick that sounds an idle bell,
// ends the session or refreshes the status rows, the minute at which the time
// limit runs out, a keyboard's lone Esc, a held output, a wait's own end. No
// timer runs for its own sake: the tick counts (carrier, idle seconds and
// minutes, a running beep) are made up from the monotonic clock on waking.
// Only a line with modem lines, whose carrier change raises no event, is read,
// at most twice a second.
//
// Once leave_flag is set every wait returns at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "doorkit/clocks.h"
#include "doorkit/local_screen.h"
#include "doorkit/serial_driver.h"
#include "doorkit/session_state.h"
#include "doorkit/signals.h"
#include "doorkit/ticks.h"

namespace doorkit {

class EventLoop {
 public:
  // What the loop asks of the rest of the session.
  struct Hooks {
    std::function<void()> beep;  // an idle bell (or the disconnect's) sounds
    // The monotonic moment the caller's time runs out, kNever for none.
    std::function<int64_t(int64_t now_ms)> time_limit_at;
  };

  EventLoop(const MonotonicClock& clock, SessionState& state, SerialDriver& line);
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // The sysop's side; either may be null.
  void set_local(LocalScreen* screen, Keyboard* keyboard);

  // The session opens (signals caught, ticks counted from now) and closes.
  void start();
  void stop();

  // Runs the loop for at most `ms` milliseconds; returns early when a key or a
  // byte arrived or a timer did something.
  void pump(int ms);
  // Waits until something happens: a key or byte, a signal, a timer.
  void wait_event();
  // One more descriptor whose becoming readable ends a pump (the node lock's
  // hand-over); -1 for none.
  void watch_fd(int fd) { watched_fd_ = fd; }

  // The local keys, in the order typed: the next one, 0 for none. Once the
  // keyboard's input has ended and its keys are used up, the session ends.
  int next_local_key();
  // Hands the sysop's extended keys at the front of the queue to `console`
  // while it takes them (true); the first it does not take stays for the door.
  void take_console_keys(const std::function<bool(int key)>& console);

  // The tick logic's idle counters.
  void clear_idle() { ticks_.clear_idle(); }
  // The ticks that passed meanwhile do not count (the sysop's shell).
  void skip_ticks() { counter_.start(clock_.now_ms()); }

  // The once-a-minute refresh of the status rows fell due since the last call.
  bool take_refresh();

  static constexpr size_t kLocalKeyQueue = 64;

 private:
  void pump_until(int64_t deadline);
  void check_signals();
  void check_hang_up();
  bool run_ticks();
  bool carrier_reading();
  bool hang_up_is_an_event();
  int64_t next_timer_ms();
  bool take_local_keys();

  static constexpr int64_t kCarrierReadMs = 500;
  // The drain's looks start short (a reader that keeps up is done at once) and
  // grow to this.
  static constexpr int kDrainLookMs = 5;
  // Ticks looked ahead for the next one that does something (two idle minutes).
  static constexpr int64_t kTickLookAhead = 19 * 59 * 2 + 1;

  const MonotonicClock& clock_;
  SessionState& state_;
  SerialDriver& line_;
  Hooks hooks_;
  LocalScreen* screen_ = nullptr;
  Keyboard* keyboard_ = nullptr;
  TickLogic ticks_;
  TickCounter counter_;
  SignalWatch signals_;
  int64_t carrier_read_at_ = -1;
  bool carrier_ = true;
  bool refresh_requested_ = false;
  bool local_input_ended_ = false;
  int drain_look_ms_ = 1;
  int watched_fd_ = -1;
  std::deque<int> local_keys_;
};

}  // namespace doorkit
