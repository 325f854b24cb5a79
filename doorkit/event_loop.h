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
// The loop is the session's one dispatcher: what happens on waking (a bell, the
// status rows' refresh) and what the door's key looks ask for (the time limit,
// the sysop's console keys) goes to the handlers the session gives it once;
// no other part calls back up. The serial driver's waits (a full transmit
// queue, the closing drain, delays) are this loop's pump: the loop sets itself
// as the driver's waiter when it is made. The local screen's output that the
// terminal did not take at once drains here too, and a terminal that takes
// nothing for two seconds loses it, never the session.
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
  // Where the loop dispatches what happens; any may be empty.
  struct Handlers {
    std::function<void()> beep;  // an idle bell (or the disconnect's) sounds
    // The monotonic moment the caller's time runs out, kNever for none.
    std::function<int64_t(int64_t now_ms)> time_limit_at;
    // Before each look for a key: the time limit is checked.
    std::function<void()> time_check;
    // The status rows are drawn again (the once-a-minute refresh fell due or was asked for).
    std::function<void()> refresh;
    // A sysop's extended key; true when it was the console's (F5, F8, ...).
    std::function<bool(int key)> console_key;
  };

  // Sets itself as `line`'s waiter; it must outlive the driver's waits.
  EventLoop(const MonotonicClock& clock, SessionState& state, SerialDriver& line);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }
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
  // Hands the sysop's extended keys at the front of the queue to the console
  // while it takes them; the first it does not take stays for the door.
  void take_console_keys();
  // Hands one sysop's extended key to the console: true when it took it.
  bool console_key(int key);
  // The door is about to look for a key: the time limit is checked, and the
  // status rows drawn when their refresh fell due.
  void before_key();
  // The door looks for the caller's next byte and none is queued: what the line
  // holds is read now, without waiting.
  void look_at_line();

  // The tick logic's idle counters.
  void clear_idle() { ticks_.clear_idle(); }
  // The ticks that passed meanwhile do not count (the sysop's shell).
  void skip_ticks() { counter_.start(clock_.now_ms()); }

  // Waits until the local screen's terminal has taken what it holds, or has
  // taken nothing for kScreenStallMs (what is left is then dropped). Runs
  // whether or not the session is ending: the door's last words reach the sysop.
  void drain_screen();
  // The session ends without door_close: what is queued for the line is sent
  // as far as it takes it now, and the screen drained.
  void hand_on();

  static constexpr size_t kLocalKeyQueue = 64;

 private:
  // The once-a-minute refresh of the status rows fell due since the last call.
  bool take_refresh();
  void pump_until(int64_t deadline);
  void check_signals();
  void check_hang_up();
  bool run_ticks();
  void note_receipts();
  bool carrier_reading();
  int64_t next_timer_ms();
  bool take_local_keys();
  // Hands the terminal what waits for it; drops it once nothing was taken for
  // kScreenStallMs.
  void flush_screen();
  int screen_wait_fd() const;

  static constexpr int64_t kCarrierReadMs = 500;
  // The drain's looks start short (a reader that keeps up is done at once) and
  // grow to this.
  static constexpr int kDrainLookMs = 5;
  // Ticks looked ahead for the next one that does something (two idle minutes).
  static constexpr int64_t kTickLookAhead = 19 * 59 * 2 + 1;
  // A stuck terminal loses its output after this, not the session.
  static constexpr int64_t kScreenStallMs = 2000;

  const MonotonicClock& clock_;
  SessionState& state_;
  SerialDriver& line_;
  Handlers handlers_;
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
  uint64_t receipts_seen_ = 0;
  int64_t screen_stuck_from_ = -1;  // the last time the terminal took something
  std::deque<int> local_keys_;
};

}  // namespace doorkit
