#include "doorkit/serial_driver.h"

#include <unistd.h>

#include <cerrno>

namespace doorkit {

namespace {

constexpr uint8_t kCtrlK = 0x0B;
constexpr uint8_t kCtrlS = 0x13;
constexpr int kStallWaitMs = 200;
constexpr int kDrainWaitMs = 55;
constexpr int kDrainGiveUpRounds = 5;
constexpr size_t kDirectWriteMin = 256;

struct StandardPort {
  uint16_t base;
  int irq;
};
constexpr StandardPort kStandardPorts[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

}  // namespace

SerialDriver::SerialDriver(SessionState& state, const MonotonicClock& clock)
    : state_(state), clock_(&clock) {}

void SerialDriver::open_port(std::unique_ptr<Port> port, int n, const LineSetup& setup) {
  fossil_mode_ = setup.fossil;
  handed_over_ = setup.handed_over;
  override_ = setup.overridden;
  if (override_) {
    port_base_ = setup.base;
    irq_ = setup.irq;
  }
  port_ = std::move(port);
  port_active_ = false;
  line_usable_ = false;
  fossil_held_ = false;
  after_cr_ = false;
  if (!state_.local_mode && port_) {
    // A line the BBS handed over ready to use is not one of the four COM ports,
    // so its number says nothing about it.
    bool handed_over = override_ || handed_over_;
    if (fossil_mode_) {
      line_usable_ = true;
      port_active_ = true;
    } else if (handed_over || (n >= 1 && n <= 4)) {
      if (!handed_over) {
        port_base_ = kStandardPorts[n - 1].base;
        irq_ = kStandardPorts[n - 1].irq;
      }
      line_usable_ = true;
      raise_dtr();
      if (!carrier_present()) {
        state_.leave_flag = true;
        state_.remote_off = true;
        port_active_ = false;
        drop_dtr();
      } else {
        port_active_ = true;
      }
    }
  }
  rx_throttled_ = false;
  output_paused_ = false;
  tx_overflow_ = 0;
  ctrl_k_abort_ = false;
  carrier_watch_ = true;
}

void SerialDriver::close_port() {
  if (port_) {
    if (!state_.local_mode && port_active_) {
      drain_rounds_ = tx_.count() ? tx_.count() : 1;
      carrier_watch_ = true;
      drain();
    }
    port_->close();
  }
  port_active_ = false;
}

// ------------------------------------------------------------------ event pump

SerialDriver::Status SerialDriver::status() const {
  Status s;
  s.poll_fd = poll_fd();
  s.poll_write_fd = poll_write_fd();
  s.wants_read = wants_read();
  s.wants_write = wants_write();
  s.input_ready = port_ && s.wants_read && port_->input_ready();
  s.output_held = port_ ? port_->output_held() : 0;
  s.receipts = receipts_;
  s.port_active = port_active_;
  s.has_line = port_ != nullptr;
  s.line_hung_up = port_ && port_->hung_up();
  s.hang_up_is_an_event = port_ && port_->carrier_is_an_event();
  s.can_hang_up = port_ && line_usable_ && port_->can_hang_up();
  s.dtr_on = dtr_state_;
  s.carrier_watch = carrier_watch_;
  s.draining = draining_;
  s.output_held_by_cts = cts_low_;
  s.output_paused = output_paused_;
  s.tx_busy = tx_busy_;
  s.rx_throttled = rx_throttled_;
  s.ctrl_k_abort = ctrl_k_abort_;
  s.tx_count = tx_.count();
  s.tx_overflow = tx_overflow_;
  s.line_kind = port_ ? port_->kind() : "No line";
  s.port_base = port_base_;
  s.irq = irq_;
  return s;
}

bool SerialDriver::line_gone() const { return !port_ || port_->hung_up(); }

int SerialDriver::poll_fd() const {
  if (!port_active_ || line_gone()) return -1;
  return port_->poll_fd();
}

int SerialDriver::poll_write_fd() const {
  if (!port_active_ || !port_ || port_->output_gone()) return -1;
  return port_->poll_write_fd();
}

bool SerialDriver::wants_read() const {
  if (!port_active_ || line_gone()) return false;
  if (fossil_mode_) return !fossil_held_;
  if (port_->input_paused()) return false;
  // While throttled the kernel holds the rest, as the modem does when RTS is low.
  return !rx_throttled_;
}

bool SerialDriver::wants_write() const {
  if (!port_active_ || !port_ || port_->output_gone()) return false;
  if (port_->output_held() > 0) return true;
  return !fossil_mode_ && tx_.count() > 0 && !output_paused_ && !cts_low_;
}

void SerialDriver::service(bool readable, bool writable) {
  if (!port_active_ || !port_) return;
  if (readable) {
    if (fossil_mode_) {
      fossil_check_ctrl_k();
    } else {
      receive_from_port();
    }
  }
  // A held transmitter (CTS low) raises no poll event of its own; it is looked at
  // again on every call. Writes never block, so trying costs one call.
  if (!fossil_mode_ && (writable || cts_low_ || tx_.count() > 0)) {
    transmit_step();
  } else if (writable) {
    port_->push_output();
  }
}

void SerialDriver::receive_from_port() {
  uint8_t buffer[64];
  // Never read more than fits below the throttle mark: what is read and then
  // discarded is lost, what is left unread the kernel keeps.
  size_t room = sizeof buffer;
  if (rx_throttled_) {
    room = 16;
  } else if (kRxThrottle - rx_.count() < static_cast<int>(room)) {
    room = rx_.count() < kRxThrottle ? static_cast<size_t>(kRxThrottle - rx_.count()) : 1;
  }
  ssize_t n = port_->read(buffer, room);
  if (n <= 0) return;  // nothing, or the line hung up (the port remembers)
  for (ssize_t i = 0; i < n; ++i) {
    if (enter_tail(buffer[i])) continue;
    receive_step(buffer[i]);
    if (tx_restart_) {
      tx_restart_ = false;
      transmit_step();
    }
  }
}

void SerialDriver::receive_step(uint8_t c) {
  ++receipts_;
  if (c == kCtrlK) {
    ctrl_k_abort_ = true;
    if (ctrl_k_enabled_) {
      tx_.clear();
      tx_busy_ = false;
      // What the kernel still holds would show after the abort too.
      port_->discard_output();
    }
    return;
  }
  ctrl_k_abort_ = false;
  if (c == kCtrlS) {
    output_paused_ = true;
    return;
  }
  if (output_paused_) {
    output_paused_ = false;
    tx_restart_ = true;
    return;
  }
  if (tx_restart_) {
    tx_restart_ = false;
    output_paused_ = false;
    return;
  }
  if (rx_throttled_) {
    if (rx_.count() != 0 && rx_.count() >= kRxThrottle) return;  // RTS stays low
    rx_throttled_ = false;
    output_paused_ = false;
  }
  rx_.put(c);
  bool rts = true;
  if (rx_.count() == kRxThrottle) {
    rx_throttled_ = true;
    rts = false;
  }
  if (rts != rts_state_) {
    rts_state_ = rts;
    port_->set_rts(rts);
  }
}

void SerialDriver::transmit_step() {
  if (!port_ || port_->output_gone()) {
    tx_busy_ = false;
    return;
  }
  if (port_->output_held() > 0) port_->push_output();
  if (output_paused_ || tx_.count() == 0) {
    tx_busy_ = false;
    return;
  }
  cts_low_ = !port_->clear_to_send();
  if (cts_low_) {
    tx_busy_ = false;
    return;
  }
  // One write of the contiguous part; the rest waits for the next writable.
  ssize_t n = port_->write(tx_.front(), tx_.front_size());
  if (n > 0) tx_.consume(static_cast<size_t>(n));
  tx_busy_ = n >= 0 && tx_.count() > 0;
}

// ---------------------------------------------------------------- transmitting

bool SerialDriver::queue_char(uint8_t c) {
  if (!tx_.has_room()) {
    ++tx_overflow_;
    return false;
  }
  tx_.put(c);
  if (!output_paused_ && !cts_low_) tx_busy_ = true;
  return true;
}

void SerialDriver::transmit_string(std::string_view text) {
  if (state_.local_mode || !port_active_ || state_.remote_off || !port_) return;
  if (fossil_mode_) {
    for (size_t i = 0; i < text.size(); ++i) {
      fossil_check_ctrl_k();
      if (ctrl_k_enabled_ && ctrl_k_abort_) break;
      // FOSSIL function 01h sends with wait: one character at a time, so that a
      // Ctrl-K seen while waiting stops the rest.
      auto c = static_cast<uint8_t>(text[i]);
      if (!write_direct(&c, 1)) break;
    }
  } else {
    for (;;) {
      // With nothing queued ahead of it, a long text goes straight to the line and
      // the queue keeps only what the line does not take at once; once the queue
      // has drained, the rest goes straight again.
      if (tx_.count() == 0 && !output_paused_ && text.size() > kDirectWriteMin &&
          !port_->output_gone() && port_->output_held() == 0) {
        cts_low_ = !port_->clear_to_send();
        if (!cts_low_) {
          ssize_t n = port_->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
          if (n > 0) text.remove_prefix(static_cast<size_t>(n));
        }
      }
      while (!text.empty()) {
        if (ctrl_k_enabled_ && ctrl_k_abort_) goto done;
        if (tx_.full() || !queue_char(static_cast<uint8_t>(text.front()))) break;
        text.remove_prefix(1);
      }
      if (text.empty()) break;
      if (!stall()) goto done;
    }
    if (!gather_) transmit_step();
  }
done:
  ctrl_k_abort_ = ctrl_k_enabled_ && ctrl_k_abort_;
}

// Waits for room in the queue. Returns false when the string must end: the
// session is ending, Ctrl-K, or the line took nothing for all the rounds. Rounds
// count waits without progress, so a slow caller is never cut off while reading.
bool SerialDriver::stall() {
  int rounds = tx_.count() ? tx_.count() : 200;
  int idle = 0;
  int last_count = tx_.count();
  for (;;) {
    if (state_.leave_flag || state_.idle_timeout) return false;
    if (ctrl_k_enabled_ && ctrl_k_abort_) return false;
    if (port_->output_gone()) {
      // Hung up: nothing will be taken again.
      state_.remote_off = true;
      state_.leave_flag = true;
      return false;
    }
    transmit_step();
    if (tx_.has_room()) {
      tx_overflow_ = 0;
      return true;
    }
    wait(kStallWaitMs);
    transmit_step();
    if (tx_.count() < last_count) {
      last_count = tx_.count();
      idle = 0;
    } else if (++idle >= rounds) {
      int status = modem_status();
      // A caller holding output with Ctrl-S is ended by the keyboard time-out;
      // a line that took nothing for all the rounds is as good as gone.
      if (status == 3 || !output_paused_) {
        cts_low_ = true;
        state_.leave_flag = true;
        state_.remote_off = true;
        return false;
      }
      idle = 0;
    }
  }
}

bool SerialDriver::write_direct(const uint8_t* data, size_t size) {
  int idle = 0;
  while (size > 0) {
    if (state_.leave_flag || state_.idle_timeout) return false;
    if (ctrl_k_enabled_ && ctrl_k_abort_) return false;
    ssize_t n = port_->write(data, size);
    if (n < 0) {
      state_.remote_off = true;
      state_.leave_flag = true;
      return false;
    }
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      idle = 0;
      continue;
    }
    wait(kStallWaitMs);
    fossil_check_ctrl_k();
    if (++idle >= 200) {
      // Carrier gone (modem_status 3) or a line that took nothing for all the
      // rounds: either way the session cannot go on.
      modem_status();
      cts_low_ = true;
      state_.leave_flag = true;
      state_.remote_off = true;
      return false;
    }
  }
  return true;
}

void SerialDriver::transmit_char(uint8_t c) {
  if (state_.local_mode || !port_active_ || state_.remote_off || !port_) return;
  if (fossil_mode_) {
    port_->write(&c, 1);  // never waits: a full line drops it
    return;
  }
  if (tx_.full()) return;
  if (queue_char(c)) transmit_step();
}

// What does not fit in the queue is dropped, as by transmit_char; the queue is
// sent when it is full and at the end rather than after every character.
void SerialDriver::transmit_chars(std::string_view text) {
  if (state_.local_mode || !port_active_ || state_.remote_off || !port_) return;
  if (fossil_mode_) {
    for (char c : text) transmit_char(static_cast<uint8_t>(c));
    return;
  }
  for (char c : text) {
    if (!tx_.has_room()) {
      transmit_step();
      if (!tx_.has_room()) break;
    }
    queue_char(static_cast<uint8_t>(c));
  }
  transmit_step();
}

// -------------------------------------------------------------------- receiving

// Before the receive rules, so that a CR they take (the key that releases a
// Ctrl-S) takes the rest of its Enter with it, and on a telnet line the pair is
// one CR as the protocol means it. A pair split across two reads still counts.
bool SerialDriver::enter_tail(uint8_t c) const {
  const bool tail = after_cr_ && (c == 0 || c == '\n');
  after_cr_ = !tail && c == '\r';
  return tail;
}

bool SerialDriver::fossil_fill() const {
  if (fossil_held_) return true;
  if (!port_active_ || line_gone()) return false;
  uint8_t c = 0;
  do {
    if (port_->read(&c, 1) != 1) return false;
  } while (enter_tail(c));
  fossil_byte_ = c;
  fossil_held_ = true;
  return true;
}

// The FOSSIL driver's Ctrl-K check: with ctrl_k_enabled the key aborts output and
// is not delivered; without it, it is delivered and only flagged (by get_byte).
void SerialDriver::fossil_check_ctrl_k() {
  if (!fossil_fill() || fossil_byte_ != kCtrlK || !ctrl_k_enabled_) return;
  fossil_held_ = false;
  ctrl_k_abort_ = true;
  ++receipts_;
  port_->discard_output();
}

int SerialDriver::rx_count() const {
  if (fossil_mode_) return fossil_fill() ? 1 : 0;
  return rx_.count();
}

uint8_t SerialDriver::get_byte() {
  if (fossil_mode_) {
    if (!fossil_fill()) return 0;
    fossil_held_ = false;
    uint8_t c = fossil_byte_;
    if (c == kCtrlK) ctrl_k_abort_ = true;
    ++receipts_;
    return c;
  }
  if (rx_.count() == 0) return 0;
  uint8_t c = rx_.take();
  if (rx_throttled_ && rx_.count() <= kRxRelease) {
    rx_throttled_ = false;
    rts_state_ = true;
    if (port_) port_->set_rts(true);
  }
  ++receipts_;
  return c;
}

void SerialDriver::purge_input() {
  rx_.clear();
  fossil_held_ = false;
  // An empty queue must not stay throttled: nothing would ever be read again.
  if (rx_throttled_) {
    rx_throttled_ = false;
    rts_state_ = true;
    if (port_ && port_active_) port_->set_rts(true);
  }
  if (port_ && port_active_) port_->discard_input();
}

void SerialDriver::purge_output() {
  if (fossil_mode_) return;
  tx_.clear();
  tx_busy_ = false;
  // The point is that nothing waits for a line that will not take it.
  if (port_ && port_active_) port_->discard_output();
}

// ------------------------------------------------------------ modem lines

void SerialDriver::drop_dtr() {
  // What was gathered goes out first, as it would have before the hang-up.
  // Twice: the queue's two parts when it has wrapped round.
  for (int part = 0; part < 2 && gather_ && tx_.count() > 0; ++part) transmit_step();
  if (port_ && line_usable_) {
    port_->set_dtr(false);
    port_->set_rts(false);
  }
  dtr_state_ = false;
  rts_state_ = false;
}

void SerialDriver::raise_dtr() {
  if (port_ && line_usable_) {
    port_->set_dtr(true);
    port_->set_rts(true);
  }
  dtr_state_ = true;
  rts_state_ = true;
}

bool SerialDriver::carrier_present() {
  if (line_gone()) return false;
  return port_->modem_lines().dcd && !port_->hung_up();
}

// The DOS call also wrote DTR and RTS high; here that would undo a hang-up and
// the receive throttle, so only the lines are read.
int SerialDriver::modem_status() {
  ModemLines lines = port_ ? port_->modem_lines() : ModemLines{};
  bool dcd = lines.dcd && !line_gone();
  dsr_state_ = lines.dsr;
  cts_low_ = !lines.cts;
  dcd_state_ = dcd;
  int result = cts_low_ ? 1 : 0;
  if (!dcd && (cts_low_ || carrier_watch_)) result = 3;
  return result;
}

void SerialDriver::send_modem(std::string_view text) {
  tx_.clear();
  carrier_watch_ = false;
  drain_rounds_ = 5;
  if (!port_ || !line_usable_) return;
  for (char ch : text) {
    auto c = static_cast<uint8_t>(ch);
    if (!write_direct(&c, 1)) return;
    drain();
  }
}

void SerialDriver::modem_off_hook() {
  if (!port_active_ || !port_) return;
  drop_dtr();
  // A pty, pipe or socket has no modem to take off hook: dropping the line is
  // the whole of it there.
  if (!port_->has_modem_lines()) return;
  delay_ms(2000);
  raise_dtr();
  delay_ms(1000);
  send_modem("ATH1\r");
}

void SerialDriver::set_ctrl_k(bool on) {
  ctrl_k_enabled_ = on;
  if (!on) ctrl_k_abort_ = false;
}

// ---------------------------------------------------------------------- waits

int64_t SerialDriver::now_ms() const { return clock_->now_ms(); }

// Without the event pump (the driver on its own) a wait is a plain sleep.
void SerialDriver::sleep_ms(int ms) { clock_->wait(nullptr, 0, ms); }

void SerialDriver::wait(int ms) {
  if (waiter_) {
    waiter_(ms);
  } else {
    sleep_ms(ms);
    service(true, true);
  }
}

void SerialDriver::delay_ms(int ms) {
  if (ms <= 0) return;
  if (!waiter_) {
    sleep_ms(ms);
    return;
  }
  // The pump returns early when something arrives; the delay still lasts.
  int64_t end = now_ms() + ms;
  for (;;) {
    if (state_.leave_flag) return;
    int64_t left = end - now_ms();
    if (left <= 0) return;
    waiter_(static_cast<int>(left));
  }
}

void SerialDriver::drain() {
  if (!port_ || !line_usable_) return;
  struct Draining {
    bool& on;
    explicit Draining(bool& flag) : on(flag) { on = true; }
    ~Draining() { on = false; }
  } draining(draining_);
  int idle = 0;
  int64_t last = -1;
  for (;;) {
    if (state_.leave_flag) return;
    if (carrier_watch_ && state_.remote_off) return;
    if (port_->output_gone()) return;
    if (!fossil_mode_) transmit_step();
    port_->push_output();
    int64_t left = tx_.count() + static_cast<int64_t>(port_->output_pending());
    if (left == 0) return;
    // DOS waited without limit while CTS was high, as a UART always sends; a
    // socket whose peer stops reading does not, so both count rounds without
    // progress.
    // Once the keyboard time-out has ended the session the caller has had all the
    // time there is: a line that takes nothing for a few rounds is given up then,
    // so that no queue length stretches the time-out.
    const int give_up_rounds = kDrainGiveUpRounds * (state_.idle_timeout ? 1 : drain_rounds_);
    if (last < 0 || left < last) {
      idle = 0;
    } else if (++idle >= give_up_rounds) {
      cts_low_ = true;
      return;
    }
    last = left;
    wait(kDrainWaitMs);
  }
}

}  // namespace doorkit
