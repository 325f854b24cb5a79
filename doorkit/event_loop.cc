#include "doorkit/event_loop.h"

#include <poll.h>

#include <algorithm>

namespace doorkit {

EventLoop::EventLoop(const MonotonicClock& clock, SessionState& state, SerialDriver& line)
    : clock_(clock), state_(state), line_(line) {
  line_.set_waiter([this](int ms) { pump(ms); });
  receipts_seen_ = line_.status().receipts;
}

void EventLoop::set_local(LocalScreen* screen, Keyboard* keyboard) {
  screen_ = screen;
  keyboard_ = keyboard;
}

void EventLoop::start() {
  signals_.install();
  counter_.start(clock_.now_ms());
}

void EventLoop::stop() { signals_.remove(); }

bool EventLoop::take_refresh() {
  bool due = refresh_requested_;
  refresh_requested_ = false;
  return due;
}

void EventLoop::take_console_keys() {
  if (keyboard_ && !local_input_ended_) take_local_keys();
  while (!local_keys_.empty() && (local_keys_.front() & 0xFF) == 0) {
    int key = local_keys_.front();
    if (!console_key(key)) return;
    local_keys_.pop_front();
    ticks_.clear_idle();
  }
}

bool EventLoop::console_key(int key) { return handlers_.console_key && handlers_.console_key(key); }

void EventLoop::before_key() {
  if (handlers_.time_check) handlers_.time_check();
  if (take_refresh() && handlers_.refresh) handlers_.refresh();
}

int EventLoop::next_local_key() {
  if (local_keys_.empty() && keyboard_ && !local_input_ended_) take_local_keys();
  if (local_keys_.empty()) {
    if (local_input_ended_) state_.leave_flag = true;
    return 0;
  }
  int key = local_keys_.front();
  local_keys_.pop_front();
  return key;
}

void EventLoop::check_signals() {
  CaughtSignals caught = signals_.take();
  if (caught.interrupt) state_.leave_flag = true;
  if (caught.hangup) {
    if (!state_.local_mode) {
      state_.remote_off = true;
      state_.exit_reason = ExitReason::kCarrierLost;
    }
    state_.leave_flag = true;
  }
  if (caught.terminate) state_.leave_flag = true;
}

// A pty, pipe or socket says once and for good that the caller has gone: that is
// carrier loss at once, as SIGHUP is. Readings against the ten misses are for
// modem lines, whose carrier can come back. The catch-up ticks after a long
// sleep would also count the live time before the hang-up as misses, so how
// soon the door ended hung on how long it had slept. A line the door dropped
// itself takes the usual way.
void EventLoop::check_hang_up() {
  if (state_.local_mode || state_.remote_off) return;
  const SerialDriver::Status line = line_.status();
  if (!line.port_active || !line.dtr_on || !line.line_hung_up || !line.hang_up_is_an_event) return;
  state_.remote_off = true;
  state_.exit_reason = ExitReason::kCarrierLost;
  state_.leave_flag = true;
}


// The carrier as the tick logic reads it. A line whose hang-up is an event (a
// pty, pipe or socket) is asked every time, which costs no wake-up; one with
// modem lines, whose carrier change raises no event, is read at most twice a
// second and the reading kept meanwhile.
bool EventLoop::carrier_reading() {
  if (line_.status().hang_up_is_an_event) return line_.line_control().carrier_present();
  int64_t now = clock_.now_ms();
  if (carrier_read_at_ < 0 || now - carrier_read_at_ >= kCarrierReadMs) {
    carrier_ = line_.line_control().carrier_present();
    carrier_read_at_ = now;
  }
  return carrier_;
}

void EventLoop::look_at_line() {
  if (line_.rx_count() > 0) return;
  const SerialDriver::Status line = line_.status();
  if (!line.line_hung_up && line.wants_read) {
    line_.service(true, false);
  }
}

// A character from the caller is activity: the idle counts start again.
void EventLoop::note_receipts() {
  const uint64_t receipts = line_.status().receipts;
  if (receipts == receipts_seen_) return;
  receipts_seen_ = receipts;
  ticks_.clear_idle();
}

bool EventLoop::run_ticks() {
  // What the door took from the line since the last count came before the ticks
  // that fall due now.
  note_receipts();
  int64_t count = counter_.take_due(clock_.now_ms());
  if (count == 0) return false;
  // After a long stop (the machine suspended) a day of ticks is plenty.
  if (count > 18 * 86400) count = 18 * 86400;
  bool guarded = false;
  bool watch_carrier = !state_.local_mode && line_.status().port_active;
  bool fired = false;
  const std::function<bool()> carrier = [this] { return carrier_reading(); };
  for (int64_t i = 0; i < count; ++i) {
    TickEvents ev = ticks_.tick(!watch_carrier, state_.remote_off, guarded, carrier);
    if (ev.carrier_lost) {
      state_.remote_off = true;
      state_.exit_reason = ExitReason::kCarrierLost;
      state_.leave_flag = true;
    }
    if (ev.idle_timeout) {
      state_.idle_timeout = true;
      state_.exit_reason = ExitReason::kKeyboardTimeout;
      state_.leave_flag = true;
    }
    if (ev.beep && handlers_.beep) handlers_.beep();
    if (ev.refresh) refresh_requested_ = true;
    fired = fired || ev.carrier_lost || ev.idle_timeout || ev.beep || ev.refresh;
  }
  return fired;
}

// The nearest moment something is due that no descriptor announces.
int64_t EventLoop::next_timer_ms() {
  int64_t now = clock_.now_ms();
  int64_t next = kNever;
  auto sooner = [&next](int64_t at) {
    if (at < next) next = at;
  };
  // The tick that sounds a bell, ends the session or refreshes the status rows;
  // the counts in between are made up from the clock at the next wake-up.
  bool watch_carrier = !state_.local_mode && line_.status().port_active;
  bool carrier = !watch_carrier || carrier_reading();
  bool refresh_matters = screen_ && screen_->is_terminal();
  int64_t ahead = ticks_.ticks_until_event(!watch_carrier, state_.remote_off, carrier,
                                           refresh_matters, kTickLookAhead);
  sooner(counter_.due_at(ahead));
  if (watch_carrier && !line_.status().hang_up_is_an_event)
    sooner(carrier_read_at_ + kCarrierReadMs);
  if (handlers_.time_limit_at) sooner(handlers_.time_limit_at(now));
  // A terminal that takes nothing is given up at the end of its stall.
  if (screen_wait_fd() >= 0) sooner(screen_stuck_from_ + kScreenStallMs);
  if (keyboard_ && !local_input_ended_ && local_keys_.size() < kLocalKeyQueue) {
    int64_t at = keyboard_->wake_at_ms();
    if (at >= 0) sooner(at);
  }
  // Output held by CTS has no event of its own that ends the hold.
  if (line_.status().output_held_by_cts) sooner(now + kTickMs);
  return next;
}

void EventLoop::pump(int ms) { pump_until(clock_.now_ms() + (ms > 0 ? ms : 0)); }

void EventLoop::wait_event() { pump_until(kNever); }

void EventLoop::pump_until(int64_t deadline) {
  for (;;) {
    check_signals();
    check_hang_up();
    if (run_ticks() && !state_.leave_flag) return;
    if (local_input_ended_ && local_keys_.empty()) state_.leave_flag = true;
    if (state_.leave_flag) return;
    flush_screen();

    struct pollfd fds[7];
    nfds_t n = 0;
    int read_index = -1, write_index = -1, key_index = -1, watched_index = -1;
    int screen_index = -1;
    const SerialDriver::Status polled = line_.status();
    const bool line = polled.has_line;
    bool input_ready = false;
    if (line) {
      // After the caller's side has ended, output may still be on its way out.
      int rfd = polled.poll_fd;
      int wfd = polled.poll_write_fd;
      input_ready = polled.input_ready;
      short read_events = polled.wants_read && rfd >= 0 ? POLLIN : 0;
      short write_events = polled.wants_write && wfd >= 0 ? POLLOUT : 0;
      if (rfd == wfd && (read_events | write_events)) {
        fds[n] = {rfd, static_cast<short>(read_events | write_events), 0};
        read_index = write_index = static_cast<int>(n++);
      } else {
        if (read_events) {
          fds[n] = {rfd, read_events, 0};
          read_index = static_cast<int>(n++);
        }
        // A separate output descriptor is watched even with nothing to send, so
        // that a reader who goes away is seen as a hang-up.
        if (wfd >= 0 && wfd != rfd) {
          fds[n] = {wfd, write_events, 0};
          write_index = static_cast<int>(n++);
        }
      }
    }
    if (keyboard_ && !local_input_ended_ && keyboard_->poll_fd() >= 0 &&
        local_keys_.size() < kLocalKeyQueue) {
      fds[n] = {keyboard_->poll_fd(), POLLIN, 0};
      key_index = static_cast<int>(n++);
    }
    // A signal writes to this pipe; check_signals empties it.
    if (signals_.poll_fd() >= 0) fds[n++] = {signals_.poll_fd(), POLLIN, 0};
    if (watched_fd_ >= 0) {
      fds[n] = {watched_fd_, POLLIN, 0};
      watched_index = static_cast<int>(n++);
    }
    // What the sysop's terminal did not take yet.
    if (screen_wait_fd() >= 0) {
      fds[n] = {screen_wait_fd(), POLLOUT, 0};
      screen_index = static_cast<int>(n++);
    }

    int64_t now = clock_.now_ms();
    int64_t timer = next_timer_ms();
    int64_t until = std::min(deadline, timer);
    int timeout = -1;
    if (input_ready || until <= now) {
      timeout = 0;
    } else if (until != kNever) {
      timeout = static_cast<int>(std::min<int64_t>(until - now, INT32_MAX));
    }
    // At the end, what the OS still holds for the line raises no event as it is
    // sent: while the drain waits for it, it is looked at every few milliseconds;
    // gone since the drain looked, nothing would wake the wait.
    const SerialDriver::Status before_wait = line_.status();
    const bool drain_waits_on_os = line && before_wait.draining && before_wait.tx_count == 0;
    const bool drain_look = drain_waits_on_os && line_.output_pending() > 0;
    if (drain_waits_on_os && !drain_look) return;
    if (!before_wait.draining) drain_look_ms_ = 1;
    if (drain_look) {
      if (timeout < 0 || timeout > drain_look_ms_) timeout = drain_look_ms_;
      drain_look_ms_ = std::min(drain_look_ms_ * 2, kDrainLookMs);
    }
    int r = clock_.wait(fds, n, timeout);
    check_signals();
    // The ticks up to this moment come before what woke the loop.
    bool fired = run_ticks();
    bool arrived = false;
    if (r > 0 || input_ready) {
      bool readable = input_ready || (read_index >= 0 &&
                                      (fds[read_index].revents & (POLLIN | POLLHUP | POLLERR)));
      bool writable = write_index >= 0 && (fds[write_index].revents & (POLLOUT | POLLERR | POLLHUP));
      if (readable || writable) {
        const int received = line_.rx_count();
        const SerialDriver::Status before = line_.status();
        line_.service(readable, writable);
        // Bytes in, or the line took some of what waits to go out.
        if (line_.rx_count() > received) arrived = true;
        const SerialDriver::Status after = line_.status();
        if (after.tx_count < before.tx_count || after.output_held < before.output_held) {
          arrived = true;
        }
      }
      // An error or hang-up on the line: the port finds out which by looking.
      for (int index : {read_index, write_index}) {
        if (index >= 0 && (fds[index].revents & (POLLHUP | POLLERR | POLLNVAL))) {
          line_.line_control().carrier_present();
        }
      }
      if (key_index >= 0 && fds[key_index].revents) arrived = take_local_keys() || arrived;
      check_hang_up();
    }
    if (keyboard_ && key_index >= 0 && keyboard_->wake_at_ms() >= 0 &&
        keyboard_->wake_at_ms() <= clock_.now_ms()) {
      arrived = take_local_keys() || arrived;
    }
    const SerialDriver::Status held = line_.status();
    if (held.output_held_by_cts || held.output_held) line_.service(false, false);
    if (screen_index >= 0) flush_screen();
    if (watched_index >= 0 && fds[watched_index].revents) return;
    if (arrived || fired || state_.leave_flag) return;
    if (drain_look && line_.output_pending() == 0) return;
    now = clock_.now_ms();
    if (now >= deadline) return;
    // A timer fell due (the time limit's minute): the caller looks for itself.
    if (timer <= now) return;
  }
}

int EventLoop::screen_wait_fd() const {
  return screen_ && screen_->pending() > 0 ? screen_->pending_fd() : -1;
}

void EventLoop::flush_screen() {
  if (!screen_) return;
  const size_t before = screen_->pending();
  screen_->flush();
  const size_t after = screen_->pending();
  const int64_t now = clock_.now_ms();
  if (after == 0 || screen_->pending_fd() < 0) {
    screen_stuck_from_ = -1;
  } else if (screen_stuck_from_ < 0 || after < before) {
    screen_stuck_from_ = now;
  } else if (now - screen_stuck_from_ >= kScreenStallMs) {
    // A stuck terminal loses what it would have shown, not the session.
    screen_->drop_pending();
    screen_stuck_from_ = -1;
  }
}

void EventLoop::drain_screen() {
  for (;;) {
    flush_screen();
    const int fd = screen_wait_fd();
    if (fd < 0) return;
    struct pollfd p = {fd, POLLOUT, 0};
    const int64_t left = screen_stuck_from_ + kScreenStallMs - clock_.now_ms();
    clock_.wait(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, kScreenStallMs)));
  }
}

void EventLoop::hand_on() {
  line_.service(false, true);
  drain_screen();
}

bool EventLoop::take_local_keys() {
  bool any = false;
  while (local_keys_.size() < kLocalKeyQueue) {
    int key = keyboard_->read_key();
    if (key == 0) break;
    if (key == kKeyEndOfInput) {
      // The session ends once the keys typed before the end are used up.
      local_input_ended_ = true;
      break;
    }
    local_keys_.push_back(key);
    any = true;
  }
  return any;
}

}  // namespace doorkit
