// The serial driver: the DOS driver's behaviour for the caller's line on top of a
// Port. A 128-byte receive queue and a 2048-byte transmit queue with their index
// and count rules, Ctrl-S hold and release, Ctrl-K abort, RTS throttling at 96 and
// release at 64, CTS hold, carrier, the off-hook sequence and drain rounds.
//
// What ran in the UART interrupt runs from service(), which the event pump calls
// when the line's descriptor is ready. Waits (the transmit stall, drain, delays)
// go through the Waiter, which runs the event pump; nothing here spins. The
// driver owns its Port: what the rest of the kit needs to know of the line
// (descriptors, hang-up, what the port still holds, its kind) it asks here.
//
// One Enter is one Enter whatever the caller's terminal sends: a NUL or LF that
// directly follows a CR from the line is dropped here, before the receive rules,
// on every kind of line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "doorkit/clocks.h"
#include "doorkit/port.h"
#include "doorkit/session_state.h"

namespace doorkit {

class SerialDriver {
 public:
  // Runs the event pump for about `ms` milliseconds (keys, ticks and the line stay
  // serviced) and returns early when the session is ending.
  using Waiter = std::function<void(int ms)>;

  explicit SerialDriver(SessionState& state);

  void set_waiter(Waiter waiter) { waiter_ = std::move(waiter); }
  // The clock delay_ms measures with (and, without a waiter, waits on).
  // Default: the system's monotonic clock.
  void set_monotonic_clock(const MonotonicClock& clock) { clock_ = &clock; }

  // FOSSIL mode: the kernel's buffering is used directly, no queues of the kit's.
  void set_fossil_mode(bool on) { fossil_mode_ = on; }
  bool fossil_mode() const { return fossil_mode_; }
  // A "PORT:<base>:<irq>" option chose the line.
  void set_override(uint16_t base, int irq);
  // The BBS handed the line over ready to use (standard input and output, a
  // DOOR32.SYS handle): the drop file's COM number does not choose it.
  void set_handed_over(bool on) { handed_over_ = on; }

  // Takes the line (null: no line, nothing is sent or received) and opens it for
  // com_port `n`: without an override a number outside 1-4 leaves the port
  // inactive. No carrier at open: leave_flag, remote_off and DTR dropped.
  void open_port(std::unique_ptr<Port> port, int n);
  // Drains, restores the line and closes it.
  void close_port();

  // The event pump's side: descriptor to poll, what to poll for, and the work to
  // do when it is ready.
  int poll_fd() const;
  // Descriptor to poll for POLLOUT when the line writes elsewhere (a pipe pair);
  // the same as poll_fd() otherwise.
  int poll_write_fd() const;
  bool wants_read() const;
  bool wants_write() const;
  void service(bool readable, bool writable);
  // The port holds received bytes that no poll of its descriptor would show.
  bool input_ready() const { return port_ && wants_read() && port_->input_ready(); }
  // What the port still holds of its own, not yet handed to the OS, and what
  // the OS has taken but not yet sent (Port::output_held, Port::output_pending).
  size_t output_held() const { return port_ ? port_->output_held() : 0; }
  size_t output_pending() { return port_ ? port_->output_pending() : 0; }
  // Received characters so far, taken or not (the keyboard-idle counters clear
  // whenever it moves on).
  uint64_t receipts() const { return receipts_; }

  // The upper layer's side.
  void transmit_string(std::string_view text);
  // On: short texts stay queued until the session next waits (the event loop
  // sends what is queued before it sleeps) or the queue fills, so that what a
  // prompt writes leaves in one write.
  void gather_output(bool on) { gather_ = on; }
  void transmit_char(uint8_t c);
  void transmit_chars(std::string_view text);
  int rx_count() const;
  uint8_t get_byte();
  void purge_input();
  void purge_output();
  void drop_dtr();
  void raise_dtr();
  bool carrier_present();
  int modem_status();
  void send_modem(std::string_view text);
  void modem_off_hook();
  void ctrl_k_on();
  void ctrl_k_off();
  void delay_ms(int ms);
  void drain();

  bool port_active() const { return port_active_; }
  // Dropping DTR ends the caller's call (see Port::can_hang_up).
  bool can_hang_up() const { return port_ && line_usable_ && port_->can_hang_up(); }
  // The closing drain is waiting for the line to take what is left.
  bool draining() const { return draining_; }
  bool output_held_by_cts() const { return cts_low_; }
  int tx_overflow() const { return tx_overflow_; }
  int tx_count() const { return tx_count_; }
  bool ctrl_k_abort() const { return ctrl_k_abort_; }
  void clear_ctrl_k_abort() { ctrl_k_abort_ = false; }
  bool ctrl_k_enabled() const { return ctrl_k_enabled_; }
  bool rx_throttled() const { return rx_throttled_; }
  bool output_paused() const { return output_paused_; }
  bool tx_busy() const { return tx_busy_; }
  bool carrier_watch() const { return carrier_watch_; }
  // False once the door has dropped the line itself.
  bool dtr_on() const { return dtr_state_; }
  void set_carrier_watch(bool on) { carrier_watch_ = on; }
  // There is a line (a port was given to open_port, local or not).
  bool has_line() const { return port_ != nullptr; }
  // The line is known to be gone (Port::hung_up).
  bool line_hung_up() const { return port_ && port_->hung_up(); }
  // Losing the line shows as an event on its descriptor: a pty, pipe or socket
  // (Port::carrier_is_an_event).
  bool hang_up_is_an_event() const { return port_ && port_->carrier_is_an_event(); }
  // For the status rows: "Stream", "Serial", "Telnet"; "No line".
  std::string line_kind() const { return port_ ? port_->kind() : "No line"; }
  uint16_t port_base() const { return port_base_; }
  int irq() const { return irq_; }

  static constexpr int kRxSize = 128;
  static constexpr int kTxSize = 2048;
  static constexpr int kRxThrottle = 96;
  static constexpr int kRxRelease = 64;

 private:
  void receive_step(uint8_t c);
  void transmit_step();
  bool queue_char(uint8_t c);
  bool stall();
  void wait(int ms);
  bool tx_room() const;
  void receive_from_port();
  bool fossil_fill() const;
  void fossil_check_ctrl_k();
  bool write_direct(const uint8_t* data, size_t size);
  bool line_gone() const;
  // True for a NUL or LF that directly follows a CR: the rest of one Enter.
  bool enter_tail(uint8_t c) const;
  int64_t now_ms() const;
  void sleep_ms(int ms);

  SessionState& state_;
  Waiter waiter_;
  uint64_t receipts_ = 0;
  const MonotonicClock* clock_ = &system_monotonic_clock();
  std::unique_ptr<Port> port_;

  bool port_active_ = false;
  bool line_usable_ = false;  // the com port number (or an override) names a line
  bool fossil_mode_ = false;
  bool gather_ = false;
  bool override_ = false;
  bool handed_over_ = false;
  bool draining_ = false;
  uint16_t port_base_ = 0;
  int irq_ = 0;

  std::array<uint8_t, kRxSize> rx_queue_{};
  int rx_write_ = 0, rx_read_ = 0, rx_count_ = 0;
  bool rx_throttled_ = false;
  std::array<uint8_t, kTxSize> tx_queue_{};
  int tx_write_ = 0, tx_read_ = 0, tx_count_ = 0;
  bool tx_busy_ = false;
  int tx_overflow_ = 0;
  bool output_paused_ = false;
  bool tx_restart_ = false;
  bool ctrl_k_enabled_ = false;
  bool ctrl_k_abort_ = false;
  bool carrier_watch_ = false;
  bool cts_low_ = false;
  bool dsr_state_ = false;
  bool dtr_state_ = false;
  bool dcd_state_ = false;
  bool rts_state_ = true;
  int drain_rounds_ = 1;
  mutable bool after_cr_ = false;  // the last byte from the line was CR
  // FOSSIL mode: the one byte read ahead to answer rx_count.
  mutable bool fossil_held_ = false;
  mutable uint8_t fossil_byte_ = 0;
};

}  // namespace doorkit
