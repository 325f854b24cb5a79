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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "doorkit/clocks.h"
#include "doorkit/port.h"
#include "doorkit/serial_queues.h"
#include "doorkit/session_state.h"

namespace doorkit {

// How the session chose the line (SerialDriver::open_port).
struct LineSetup {
  // FOSSIL mode: the kernel's buffering is used directly, no queues of the kit's.
  bool fossil = false;
  // The BBS handed the line over ready to use (standard input and output, a
  // DOOR32.SYS handle): the drop file's COM number does not choose it.
  bool handed_over = false;
  // A "PORT:<base>:<irq>" option chose the line.
  bool overridden = false;
  uint16_t base = 0;
  int irq = 0;
};

class SerialDriver {
 public:
  // Runs the event pump for about `ms` milliseconds (keys, ticks and the line stay
  // serviced) and returns early when the session is ending.
  using Waiter = std::function<void(int ms)>;

  // `clock`: what delay_ms measures with (and, without a waiter, waits on).
  explicit SerialDriver(SessionState& state,
                        const MonotonicClock& clock = system_monotonic_clock());

  void set_waiter(Waiter waiter) { waiter_ = std::move(waiter); }

  // Takes the line (null: no line, nothing is sent or received) and opens it for
  // com_port `n`: without an override a number outside 1-4 leaves the port
  // inactive. No carrier at open: leave_flag, remote_off and DTR dropped.
  void open_port(std::unique_ptr<Port> port, int n, const LineSetup& setup = {});
  // Drains, restores the line and closes it.
  void close_port();

  // The event pump's side: the work to do when the line's descriptors (in
  // status()) are ready.
  void service(bool readable, bool writable);
  // What the OS has taken but not yet sent (Port::output_pending; asks the OS).
  size_t output_pending() { return port_ ? port_->output_pending() : 0; }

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
  void modem_off_hook();
  // Ctrl-K from the caller aborts what is being sent (off: also forgets an abort).
  void set_ctrl_k(bool on);
  void delay_ms(int ms);

  // One read of the line and the driver's flags.
  struct Status {
    // The event pump's side: descriptor to poll for reading (-1: none), for
    // POLLOUT (poll_fd's own, or the write end of a pipe pair), what to poll for,
    // and whether the port holds received bytes that no poll would show.
    int poll_fd = -1;
    int poll_write_fd = -1;
    bool wants_read = false;
    bool wants_write = false;
    bool input_ready = false;
    // What the port still holds of its own, not yet handed to the OS.
    size_t output_held = 0;
    // Received characters so far, taken or not (the keyboard-idle counters clear
    // whenever it moves on).
    uint64_t receipts = 0;

    bool port_active = false;
    // There is a line (a port was given to open_port, local or not).
    bool has_line = false;
    // The line is known to be gone (Port::hung_up).
    bool line_hung_up = false;
    // Losing the line shows as an event on its descriptor: a pty, pipe or socket
    // (Port::carrier_is_an_event).
    bool hang_up_is_an_event = false;
    // Dropping DTR ends the caller's call (see Port::can_hang_up).
    bool can_hang_up = false;
    // False once the door has dropped the line itself.
    bool dtr_on = false;
    bool carrier_watch = false;
    // The closing drain is waiting for the line to take what is left.
    bool draining = false;
    bool output_held_by_cts = false;
    bool output_paused = false;
    bool tx_busy = false;
    bool rx_throttled = false;
    bool ctrl_k_abort = false;
    int tx_count = 0;
    int tx_overflow = 0;
    // For the status rows: "Stream", "Serial", "Telnet"; "No line".
    std::string line_kind;
    uint16_t port_base = 0;
    int irq = 0;
  };
  Status status() const;

  void clear_ctrl_k_abort() { ctrl_k_abort_ = false; }
  void set_carrier_watch(bool on) { carrier_watch_ = on; }

  // RTS drops when the receive queue reaches kRxThrottle and rises again once
  // the door has taken it down to kRxRelease.
  static constexpr int kRxThrottle = 96;
  static constexpr int kRxRelease = 64;

 private:
  void send_modem(std::string_view text);
  void drain();
  int poll_fd() const;
  int poll_write_fd() const;
  bool wants_read() const;
  bool wants_write() const;
  void receive_step(uint8_t c);
  void transmit_step();
  bool queue_char(uint8_t c);
  bool stall();
  void wait(int ms);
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
  const MonotonicClock* clock_;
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

  ReceiveQueue rx_;
  bool rx_throttled_ = false;
  TransmitQueue tx_;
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
