#include "doorkit/serial_driver.h"

#include <unistd.h>

#include <cerrno>

namespace doorkit {

namespace {

constexpr uint8_t kCtrlK = 0x0B;
constexpr uint8_t kCtrlS = 0x13;
constexpr int kRxMask = SerialDriver::kRxSize - 1;
constexpr int kTxMask = SerialDriver::kTxSize - 1;
constexpr int kTxLast = SerialDriver::kTxSize - 1;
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

SerialDriver::SerialDriver(SessionState& state) : state_(state) {}

void SerialDriver::set_override(uint16_t base, int irq) {
  override_ = true;
  port_base_ = base;
  irq_ = irq;
}

void SerialDriver::open_port(std::unique_ptr<Port> port, int n) {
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
      drain_rounds_ = tx_count_ ? tx_count_ : 1;
      carrier_watch_ = true;
      drain();
    }
    port_->close();
  }
  port_active_ = false;
}

// ------------------------------------------------------------------ event pump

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
  return !fossil_mode_ && tx_count_ > 0 && !output_paused_ && !cts_low_;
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
  if (!fossil_mode_ && (writable || cts_low_ || tx_count_ > 0)) {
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
  } else if (kRxThrottle - rx_count_ < static_cast<int>(room)) {
    room = rx_count_ < kRxThrottle ? static_cast<size_t>(kRxThrottle - rx_count_) : 1;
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
      tx_read_ = tx_write_ = tx_count_ = 0;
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
    if (rx_count_ != 0 && rx_count_ >= kRxThrottle) return;  // RTS stays low
    rx_throttled_ = false;
    output_paused_ = false;
  }
  if (rx_count_ >= kRxSize - 1) {
    rx_read_ = (rx_read_ + 1) & kRxMask;
    --rx_count_;
  }
  rx_queue_[rx_write_] = c;
  rx_write_ = (rx_write_ + 1) & kRxMask;
  ++rx_count_;
  bool rts = true;
  if (rx_count_ == kRxThrottle) {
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
  if (output_paused_ || tx_count_ == 0) {
    tx_busy_ = false;
    return;
  }
  cts_low_ = !port_->clear_to_send();
  if (cts_low_) {
    tx_busy_ = false;
    return;
  }
  // One write of the contiguous part; the rest waits for the next writable.
  int run = tx_count_;
  if (tx_read_ + run > kTxSize) run = kTxSize - tx_read_;
  ssize_t n = port_->write(&tx_queue_[tx_read_], static_cast<size_t>(run));
  if (n > 0) {
    tx_read_ = (tx_read_ + static_cast<int>(n)) & kTxMask;
    tx_count_ -= static_cast<int>(n);
  }
  tx_busy_ = n >= 0 && tx_count_ > 0;
}

// ---------------------------------------------------------------- transmitting

bool SerialDriver::tx_room() const {
  if (kTxLast - tx_count_ <= 0) return false;
  // The DOS queue refuses its last slot unless the reader has come round to it.
  return !(tx_write_ == kTxLast && tx_count_ != 0 && tx_read_ < kTxLast);
}

bool SerialDriver::queue_char(uint8_t c) {
  if (!tx_room()) {
    ++tx_overflow_;
    return false;
  }
  tx_queue_[tx_write_] = c;
  tx_write_ = (tx_write_ + 1) & kTxMask;
  ++tx_count_;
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
      if (tx_count_ == 0 && !output_paused_ && text.size() > kDirectWriteMin &&
          !port_->output_gone() && port_->output_held() == 0) {
        cts_low_ = !port_->clear_to_send();
        if (!cts_low_) {
          ssize_t n = port_->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
          if (n > 0) text.remove_prefix(static_cast<size_t>(n));
        }
      }
      while (!text.empty()) {
        if (ctrl_k_enabled_ && ctrl_k_abort_) goto done;
        if (kTxLast - tx_count_ <= 0 || !queue_char(static_cast<uint8_t>(text.front()))) break;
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
  int rounds = tx_count_ ? tx_count_ : 200;
  int idle = 0;
  int last_count = tx_count_;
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
    if (tx_room()) {
      tx_overflow_ = 0;
      return true;
    }
    wait(kStallWaitMs);
    transmit_step();
    if (tx_count_ < last_count) {
      last_count = tx_count_;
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
  if (kTxLast - tx_count_ <= 0) return;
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
    if (!tx_room()) {
      transmit_step();
      if (!tx_room()) break;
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
  return rx_count_;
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
  if (rx_count_ == 0) return 0;
  uint8_t c = rx_queue_[rx_read_];
  rx_read_ = (rx_read_ + 1) & kRxMask;
  --rx_count_;
  if (rx_throttled_ && rx_count_ <= kRxRelease) {
    rx_throttled_ = false;
    rts_state_ = true;
    if (port_) port_->set_rts(true);
  }
  ++receipts_;
  return c;
}

void SerialDriver::purge_input() {
  rx_read_ = rx_write_ = rx_count_ = 0;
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
  tx_read_ = tx_write_ = tx_count_ = 0;
  tx_busy_ = false;
  // The point is that nothing waits for a line that will not take it.
  if (port_ && port_active_) port_->discard_output();
}

// ------------------------------------------------------------ modem lines

void SerialDriver::drop_dtr() {
  // What was gathered goes out first, as it would have before the hang-up.
  // Twice: the queue's two parts when it has wrapped round.
  for (int part = 0; part < 2 && gather_ && tx_count_ > 0; ++part) transmit_step();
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
  tx_read_ = tx_write_ = tx_count_ = 0;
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

void SerialDriver::ctrl_k_on() { ctrl_k_enabled_ = true; }

void SerialDriver::ctrl_k_off() {
  ctrl_k_enabled_ = false;
  ctrl_k_abort_ = false;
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
    int64_t left = tx_count_ + static_cast<int64_t>(port_->output_pending());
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
