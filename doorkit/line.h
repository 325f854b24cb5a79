// Choosing and opening the caller's line, in the order: a --line option names it
// outright; a local session has none; a "PORT" option picks a serial device
// (PORT:<hex base>:<irq>) or FOSSIL mode on COM n (PORT:F:<n>); BBSDEV.DRP or
// DOOR32.SYS names an inherited tty or socket (a DOOR32.SYS handle that is no such
// open descriptor gives way to standard input and output when they are a live
// line); otherwise the caller is on standard input and output (a pty, pipe or
// socket; a tty's modem lines are then used).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "doorkit/open_result.h"
#include "doorkit/port.h"
#include "doorkit/session.h"

namespace doorkit {

// The line as the sysop names it after the door's arguments, overriding every
// guess: --line stdio | socket:N | telnet:N | tty:PATH | connect:HOST:PORT | local.
// connect: the door connects to a BBS that listens for it (ENiGMA's socket
// mode) and the bytes pass as they are; HOST must be loopback unless
// --allow-host names it.
struct LineOverride {
  enum class Kind { kNone, kLocal, kStdio, kSocket, kTelnet, kTty, kConnect };
  Kind kind = Kind::kNone;
  int descriptor = -1;  // socket, telnet
  std::string path;     // tty; connect: the host as given
  int port = 0;         // connect
  bool any_host = false;  // connect: --allow-host named this host
};
// The value after --line; false when it names no line.
bool parse_line_override(std::string_view text, LineOverride* out);

// What the sysop adds after a door's own arguments for the kit: the line and the
// caller's character set. `error` says what was wrong with them (empty: nothing).
struct KitOptions {
  LineOverride line;
  std::string charset;
  std::string error;
};
// Looks through argv[first..] for "--line X", "--charset X" and "--allow-host X"
// (also "--line=X").
KitOptions parse_kit_options(int argc, const char* const* argv, int first);
// How many arguments from `arg` on are a kit option and its value (2 for
// "--line X", 1 for "--line=X", 0 for none): a door's own scan skips them.
int kit_option_span(std::string_view arg);

struct PortOptions {
  LineOverride forced;  // --line
  bool local = false;   // a local session: no line unless --line names one
  bool given = false;   // an option holding "PORT" was found
  bool fossil = false;  // PORT:F:<n>
  int fossil_port = 0;  // 0-based: COM n is n - 1
  uint16_t base = 0;    // PORT:<base>:<irq>
  int irq = 0;
};

// Parses the first of the two option texts that holds "PORT" (case-insensitive).
// Returns kDoorOk, or kBadPortOption (7) for other than two colons in the first
// 12 characters or an IRQ above 7. Null or empty options count as none.
DoorError parse_port_options(const char* option_1, const char* option_2, PortOptions& options);

// The serial device whose base and IRQ, as TIOCGSERIAL reports them, match; empty
// when none does. `device_glob` is the set of devices to look through.
std::string find_serial_device(uint16_t base, int irq,
                               const std::string& device_glob = "/dev/ttyS*");

struct LineChoice {
  std::unique_ptr<Port> port;  // null: no line (local, or nothing to talk on)
  bool uses_stdout = false;    // standard output is the caller's line
  bool uses_stdin = false;     // standard input is the caller's line
  bool fossil = false;
  bool overridden = false;  // a PORT option chose the line
  // The BBS handed the line over ready to use (standard input and output, a
  // descriptor in the drop file, --line): it is none of the four COM ports, so
  // the drop file's COM number does not decide whether it is used.
  bool handed_over = false;
  uint16_t base = 0;
  int irq = 0;
  std::string why;  // the choice and its reason, for the sysop
  // Whether the session can open on this line: kDoorOk, or kBadPortOption (7)
  // or kFossilNotAnswering (8), what door_open then returns as it stands.
  OpenResult result;
  // The choice was not the usual one for the drop file (a --line option, a
  // DOOR32.SYS handle that gave way, BBSDEV.DRP): the sysop is told.
  bool announce = false;
};

// Picks and opens the line for a session whose drop file has been read. A local
// session (options.local) gets no port. A refused line's reason is in
// result.why ("Line: " and why) when the choice was not the usual one; a PORT
// option that cannot be used is its error number alone.
LineChoice choose_line(const DoorSession& s, const PortOptions& options);

// The backends.
std::unique_ptr<Port> open_stream_port(int in_fd, int out_fd);
// A tty: raw mode keeping speed and character format, modem lines through
// TIOCMGET/TIOCMBIS/TIOCMBIC (a pty has none: carrier until hang-up); the saved
// termios and modem lines come back at close. `owns_fd` closes it at close.
std::unique_ptr<Port> open_tty_port(int fd, bool owns_fd);
// A socket to a BBS that relays the caller (connect:): the door owns it, and
// dropping DTR closes it, but the call stays the BBS's to end.
std::unique_ptr<Port> open_relay_port(int socket_fd);
// A socket spoken telnet through libtelnet: WILL ECHO, WILL SGA, IAC sequences out
// of the input, 0xFF doubled in the output (CR NUL and CR LF become one CR in the
// serial driver, as on every line). Dropping DTR is shutdown(SHUT_RDWR).
std::unique_ptr<Port> open_telnet_port(int socket_fd);

}  // namespace doorkit
