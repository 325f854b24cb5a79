// Port: the caller's line. This is the test seam of the serial driver; the real
// ones are the serial tty (a modem on /dev/ttyS*, or the pty a BBS gives), the
// stream (pipe or socket pair on standard input/output) and the telnet socket
// handed over in DOOR32.SYS. Tests use FakePort from testing/fake_port.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace doorkit {

struct ModemLines {
  bool cts = true;
  bool dsr = true;
  bool dcd = true;
};

class Port {
 public:
  virtual ~Port() = default;
  // Never blocks. Returns the bytes read, 0 when none are waiting, -1 when the
  // line has hung up (end of file, EIO, a reset).
  virtual ssize_t read(uint8_t* buffer, size_t size) = 0;
  // Never blocks. Returns the bytes taken (possibly 0), -1 when the line has hung up.
  virtual ssize_t write(const uint8_t* data, size_t size) = 0;
  virtual ModemLines modem_lines() = 0;
  // Whether output may go now (CTS). A line without flow control answers without
  // asking the OS: it is asked before every write.
  virtual bool clear_to_send() { return modem_lines().cts; }
  virtual void set_dtr(bool on) = 0;
  // True when dropping DTR ends the call for the caller: a modem's DTR, a
  // socket's shutdown. A pty or pipe that the BBS holds stays the BBS's line: the
  // door only lets go of it, and the BBS must hang up.
  virtual bool can_hang_up() const { return false; }
  virtual void set_rts(bool on) = 0;
  // Bytes the OS has taken but not yet sent (0 when it cannot tell).
  virtual size_t output_pending() { return 0; }
  // Discards what the OS holds for the line in either direction.
  virtual void discard_input() {}
  virtual void discard_output() {}
  // Descriptor to poll for reading and writing, -1 for none.
  virtual int poll_fd() const = 0;
  // True when the port holds received bytes of its own that no poll of its
  // descriptor would show (telnet input already taken from the socket).
  virtual bool input_ready() const { return false; }
  // Descriptor to poll for writing when it differs from poll_fd() (a pipe pair).
  virtual int poll_write_fd() const { return poll_fd(); }
  // True when the line has real modem lines (a modem on a serial tty); a pty,
  // pipe or socket has none, and the modem's off-hook sequence means nothing there.
  virtual bool has_modem_lines() const { return false; }
  // True when losing the line shows as an event on poll_fd() (a pty, pipe or
  // socket); a line with modem lines raises none when carrier goes, so the
  // event loop reads them, at most twice a second.
  virtual bool carrier_is_an_event() const { return poll_fd() >= 0 && !has_modem_lines(); }
  // Bytes the port holds of its own, not yet handed to the OS (telnet escaping),
  // and the call that hands them on as far as the OS takes them; never blocks.
  virtual size_t output_held() const { return 0; }
  virtual void push_output() {}
  // True while the port takes in nothing more of its own accord (the telnet line
  // while its answers to the caller's negotiation wait to be sent): the event pump
  // then does not wait for the line to be readable.
  virtual bool input_paused() const { return false; }
  // True once the line is known to be gone; carrier then reads as absent.
  virtual bool hung_up() const = 0;
  // True once nothing more can be sent. A stream whose caller closed only the
  // sending side still takes output until the door sees the carrier go.
  virtual bool output_gone() const { return hung_up(); }
  // Restores what open changed (terminal modes, modem lines). Idempotent.
  virtual void close() = 0;
  // For the status rows: "Stream", "Serial", "Telnet".
  virtual std::string kind() const = 0;
};

}  // namespace doorkit
