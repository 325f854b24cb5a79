#include "doorkit/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii_case.h"
#include "doorkit/door_arguments.h"
#include "doorkit/drop_files.h"

namespace doorkit {

namespace {

constexpr size_t kOptionCopy = 15;
constexpr size_t kColonSpan = 12;
constexpr size_t kAddressStart = 5;  // after "PORT:"
constexpr size_t kAddressMax = 4;
constexpr size_t kIrqMax = 2;

// The option upper-cased, at most 15 characters, NUL-padded so that the field
// scans below always end inside the buffer.
bool copy_option(const char* option, char (&copy)[kOptionCopy + 1]) {
  std::memset(copy, 0, sizeof copy);
  if (option == nullptr) return false;
  for (size_t i = 0; i < kOptionCopy && option[i] != '\0'; ++i) {
    copy[i] = static_cast<char>(tamb::ascii_upper(option[i]));
  }
  return names_port(copy);
}

int open_device(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

long read_sysfs_number(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char text[32] = {};
  bool ok = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  return ok ? std::strtol(text, nullptr, 0) : -1;
}

// What the kernel reports for a device: from sysfs for a /dev node, without
// opening it (opening an idle port raises its DTR); TIOCGSERIAL otherwise.
bool serial_base_and_irq(const std::string& device, long& base, long& irq) {
  if (device.rfind("/dev/", 0) == 0) {
    std::string sys = "/sys/class/tty/" + device.substr(5) + "/";
    long type = read_sysfs_number(sys + "type");
    base = read_sysfs_number(sys + "port");
    irq = read_sysfs_number(sys + "irq");
    if (type >= 0 && base >= 0 && irq >= 0) return type != PORT_UNKNOWN;
  }
  int fd = open_device(device);
  if (fd < 0) return false;
  struct serial_struct info {};
  bool ok = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  ::close(fd);
  base = static_cast<long>(info.port);
  irq = info.irq;
  return ok;
}

// True when both descriptors are the same open file, socket or terminal.
bool same_file(int a, int b) {
  struct stat sa {
  }, sb{};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

DoorError parse_port_options(const char* option_1, const char* option_2, PortOptions& options) {
  char copy[kOptionCopy + 1];
  if (!copy_option(option_1, copy) && !copy_option(option_2, copy)) return kDoorOk;
  options = PortOptions{};
  options.given = true;

  int colons = 0;
  for (size_t i = 0; i < kColonSpan; ++i) {
    if (copy[i] == ':') {
      copy[i] = '\0';
      ++colons;
    }
  }
  if (colons != 2) return kBadPortOption;

  const char* address = copy + kAddressStart;
  size_t address_length = strnlen(address, kOptionCopy - kAddressStart);
  const char* number = address + address_length + 1;
  if (number > copy + kOptionCopy) number = copy + kOptionCopy;  // the final NUL

  if (address[0] == 'F') {
    options.fossil = true;
    // Unchecked as on DOS: a port that is no digit names no device (error 8).
    options.fossil_port = number[0] - '0' - 1;
    return kDoorOk;
  }

  uint16_t base = 0;
  for (size_t i = 0; i < kAddressMax && i < address_length; ++i) {
    char c = address[i];
    int digit = c <= '9' ? c - '0' : c - 'A' + 10;
    base = static_cast<uint16_t>((base << 4) + digit);
  }
  int irq = 0;
  for (size_t i = 0; i < kIrqMax && std::isdigit(static_cast<unsigned char>(number[i])); ++i) {
    irq = irq * 10 + (number[i] - '0');
  }
  options.base = base;
  options.irq = irq;
  // The IRQ's bit in the 8259 mask must fit the byte: IRQ 0-7.
  if (irq > 7) return kBadPortOption;
  return kDoorOk;
}

std::string find_serial_device(uint16_t base, int irq, const std::string& device_glob) {
  glob_t found{};
  std::string match;
  if (glob(device_glob.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc && match.empty(); ++i) {
      long device_base = -1, device_irq = -1;
      if (serial_base_and_irq(found.gl_pathv[i], device_base, device_irq) && device_base == base &&
          device_irq == irq) {
        match = found.gl_pathv[i];
      }
    }
  }
  globfree(&found);
  return match;
}

namespace {

// A BBSDEV.DRP's UART or FOSSIL line, as the PORT option that names it.
PortOptions options_of_handed_line(const BbsdevFacts& f) {
  PortOptions options;
  if (f.line == HandedLine::kUart) {
    options.given = true;
    options.base = f.uart_base;
    options.irq = f.uart_irq;
  } else if (f.line == HandedLine::kFossil) {
    options.given = true;
    options.fossil = true;
    options.fossil_port = f.fossil_port;
  }
  return options;
}

// A choice the sysop is told of, with its reason.
LineChoice with_reason(LineChoice choice, const std::string& reason) {
  choice.why += reason;
  choice.announce = true;
  return choice;
}

bool is_socket(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool is_terminal(int fd) {
  return fd >= 0 && isatty(fd) == 1;
}

// Standard input and output can carry a caller: a terminal, a pipe or a socket
// (not /dev/null or a file), both open.
bool standard_line_is_live() {
  struct stat in {
  }, out{};
  if (fstat(STDIN_FILENO, &in) != 0 || fstat(STDOUT_FILENO, &out) != 0) return false;
  return isatty(STDIN_FILENO) == 1 || S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode);
}

// The line the BBS left open for the door: standard input and output.
LineChoice standard_line() {
  LineChoice choice;
  choice.uses_stdin = true;
  // On Linux the line a BBS leaves on standard input and output is the caller's
  // whatever COM number its drop file gives; the number is kept for the status rows.
  choice.handed_over = true;
  if (isatty(0)) {
    struct stat in {
    }, out{};
    choice.uses_stdout =
        isatty(1) && fstat(0, &in) == 0 && fstat(1, &out) == 0 && in.st_rdev == out.st_rdev;
    if ((fcntl(0, F_GETFL) & O_ACCMODE) == O_RDWR) {
      choice.port = open_tty_port(0, false);
    } else {
      // Standard input opened for reading only: the same terminal by name.
      const char* name = ttyname(0);
      int fd = name ? open_device(name) : -1;
      if (fd >= 0) choice.port = open_tty_port(fd, true);
      if (!choice.port && fd >= 0) ::close(fd);
    }
    choice.why = "standard input and output, a terminal";
  } else {
    choice.uses_stdout = true;
    choice.port = open_stream_port(0, 1);
    choice.why = is_socket(STDIN_FILENO) ? "standard input and output, a socket"
                                         : "standard input and output";
  }
  return choice;
}

enum class Handed { kTty, kTelnet, kStream };

const char* kind_of(int fd, const struct stat& st) {
  if (isatty(fd) == 1) return "a terminal";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  return "a device";
}

// Why the descriptor is not the line the BBS says it is, or "" when it is: a
// socket or a terminal as claimed, and not the sysop's standard error (unless
// that is the caller's line as well, as under inetd). A file or the sysop's
// messages taken for the caller would be written over with the door's screens.
std::string not_the_line(int fd, Handed how) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return "is not open";
  const bool tty = how == Handed::kTty;
  if (tty ? isatty(fd) != 1 : !S_ISSOCK(st.st_mode))
    return std::string("is ") + kind_of(fd, st) + ", not " + (tty ? "a terminal" : "a socket");
  if (same_file(fd, STDERR_FILENO) && !same_file(fd, STDIN_FILENO) &&
      !same_file(fd, STDOUT_FILENO))
    return "is standard error, the sysop's messages, not the caller's line";
  return "";
}

// A descriptor the BBS handed over.
LineChoice handed_line(int fd, Handed how) {
  LineChoice choice;
  static constexpr const char* kWhat[] = {"terminal", "telnet socket", "socket"};
  const std::string what =
      std::string(kWhat[static_cast<int>(how)]) + " on descriptor " + std::to_string(fd);
  const std::string wrong = not_the_line(fd, how);
  if (!wrong.empty()) {
    choice.result.error = kBadPortOption;
    choice.why = what + " " + wrong;
    return choice;
  }
  const int descriptor_flags = fcntl(fd, F_GETFD);
  // Our descriptor of the line closes on exec (the BBS keeps its own), so that a
  // program the sysop starts from the door never holds the caller.
  if (descriptor_flags == -1 || fcntl(fd, F_SETFD, descriptor_flags | FD_CLOEXEC) == -1) {
    choice.result.error = kBadPortOption;
    choice.why = what + " is not open";
    return choice;
  }
  switch (how) {
    case Handed::kTty:
      choice.port = open_tty_port(fd, false);
      break;
    case Handed::kTelnet:
      choice.port = open_telnet_port(fd);
      break;
    case Handed::kStream:
      choice.port = open_stream_port(fd, fd);
      break;
  }
  if (!choice.port) {
    choice.result.error = kBadPortOption;
    choice.why = what + " cannot be used";
    return choice;
  }
  // A BBS may hand the call over on standard input and output as well: then
  // there is no local screen or keyboard there, only the caller.
  choice.uses_stdout = same_file(fd, STDOUT_FILENO);
  choice.uses_stdin = same_file(fd, STDIN_FILENO);
  choice.handed_over = true;
  choice.why = what;
  return choice;
}

}  // namespace

namespace {

// Each line but the standard one is set up out of line: a door on standard input
// and output, the usual case, then runs (and pages in) none of their code.

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// A connect that the BBS does not answer must not keep the caller waiting
// without end: ten seconds, then the door does not open.
constexpr int kConnectWaitMs = 10000;

// 0, or the errno the connect ended with.
int finish_connect(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kConnectWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

[[gnu::noinline]] LineChoice connected_line(const LineOverride& forced) {
  LineChoice choice;
  choice.announce = true;
  const std::string where = forced.path + " port " + std::to_string(forced.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked_up =
      getaddrinfo(forced.path.c_str(), std::to_string(forced.port).c_str(), &hints, &found);
  if (looked_up != 0) {
    choice.result.error = kBadPortOption;
    choice.why = "connect: " + forced.path + " cannot be looked up: " + gai_strerror(looked_up);
    return choice;
  }
  int fd = -1;
  int failure = 0;
  bool other_host = false;
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    // Only the sysop's own machine unless the sysop named the host.
    if (!forced.any_host && !is_loopback(a->ai_addr)) {
      other_host = true;
      continue;
    }
    const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                           a->ai_protocol);
    if (s < 0) {
      failure = errno;
      continue;
    }
    int error = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) error = finish_connect(s);
    if (error == 0) {
      fd = s;
    } else {
      failure = error;
      ::close(s);
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    choice.result.error = kBadPortOption;
    if (failure == 0 && other_host)
      choice.why = "connect: " + forced.path + " is not this machine (loopback); --allow-host " +
                   forced.path + " lets the door connect to it";
    else
      choice.why = "connect: " + where + " cannot be reached: " + std::strerror(failure);
    return choice;
  }
  choice.port = open_relay_port(fd);
  choice.handed_over = true;
  choice.why = "socket connected to " + where + ", as --line says";
  return choice;
}

[[gnu::noinline]] LineChoice forced_line(const LineOverride& forced) {
  switch (forced.kind) {
    case LineOverride::Kind::kNone:
      break;
    case LineOverride::Kind::kLocal: {
      LineChoice choice;
      choice.why = "none, a local session (--line local)";
      choice.announce = true;
      return choice;
    }
    case LineOverride::Kind::kStdio:
      return with_reason(standard_line(), ", as --line says");
    case LineOverride::Kind::kConnect:
      return connected_line(forced);
    case LineOverride::Kind::kSocket:
      return with_reason(handed_line(forced.descriptor, Handed::kStream), ", as --line says");
    case LineOverride::Kind::kTelnet:
      return with_reason(handed_line(forced.descriptor, Handed::kTelnet), ", as --line says");
    case LineOverride::Kind::kTty: {
      LineChoice choice;
      const int fd = open_device(forced.path);
      if (fd >= 0) choice.port = open_tty_port(fd, true);
      if (!choice.port) {
        if (fd >= 0) ::close(fd);
        choice.result.error = kBadPortOption;
        choice.why = "terminal " + forced.path + " cannot be opened as a line (--line)";
        choice.announce = true;
        return choice;
      }
      choice.uses_stdout = same_file(fd, STDOUT_FILENO);
      choice.uses_stdin = same_file(fd, STDIN_FILENO);
      choice.handed_over = true;
      choice.why = "terminal " + forced.path + ", as --line says";
      choice.announce = true;
      return choice;
    }
  }
  return LineChoice();
}

[[gnu::noinline]] LineChoice fossil_line(const PortOptions& options, const char* source,
                                         bool given) {
  LineChoice choice;
  choice.fossil = true;
  if (options.fossil_port < 0) {
    choice.result.error = kFossilNotAnswering;
    choice.why = std::string("FOSSIL port names no device (") + source + ")";
    choice.announce = !given;
    return choice;
  }
  const std::string device = "/dev/ttyS" + std::to_string(options.fossil_port);
  int fd = open_device(device);
  if (fd >= 0) choice.port = open_tty_port(fd, true);
  if (!choice.port) {
    if (fd >= 0) ::close(fd);
    choice.result.error = kFossilNotAnswering;
    choice.why = "FOSSIL " + device + " does not open (" + source + ")";
    choice.announce = !given;
    return choice;
  }
  choice.why = "FOSSIL " + device + " on the kernel's buffering (" + source + ")";
  choice.announce = !given;
  return choice;
}

[[gnu::noinline]] LineChoice serial_line(const PortOptions& options, const char* source,
                                         bool given) {
  LineChoice choice;
  choice.overridden = true;
  choice.base = options.base;
  choice.irq = options.irq;
  char where[48];
  std::snprintf(where, sizeof where, "base %X, IRQ %d", options.base, options.irq);
  std::string device = find_serial_device(options.base, options.irq);
  int fd = device.empty() ? -1 : open_device(device);
  if (fd >= 0) choice.port = open_tty_port(fd, true);
  if (!choice.port) {
    if (fd >= 0) ::close(fd);
    choice.result.error = kBadPortOption;
    choice.why = std::string("no serial port at ") + where + " (" + source + ")";
    choice.announce = !given;
    return choice;
  }
  choice.why = "serial port " + device + " at " + where + " (" + source + ")";
  choice.announce = !given;
  return choice;
}

[[gnu::noinline]] LineChoice door32_line(const DoorSession& s) {
  const bool telnet = s.door32_comm_type == 2;
  const int fd = s.door32_handle;
  const Handed how = telnet ? Handed::kTelnet : Handed::kTty;
  const bool right_kind = telnet ? is_socket(fd) : is_terminal(fd);
  if (right_kind && not_the_line(fd, how).empty()) {
    LineChoice handed = handed_line(fd, how);
    handed.why += " (DOOR32.SYS)";
    return handed;
  }
  // BBSes that run doors on standard input and output often write a handle of
  // -1 or 0, or one they did not pass on.
  const std::string reason =
      "DOOR32.SYS handle " + std::to_string(fd) +
      (right_kind ? " " + not_the_line(fd, how)
                  : std::string(" is not an open ") + (telnet ? "socket" : "terminal"));
  if (!standard_line_is_live()) {
    LineChoice choice;
    choice.result.error = kBadPortOption;
    choice.why = reason + ", and standard input is no line either";
    choice.announce = true;
    return choice;
  }
  return with_reason(standard_line(), "; " + reason);
}

LineChoice pick_line(const DoorSession& s, const PortOptions& port_options) {
  if (port_options.forced.kind != LineOverride::Kind::kNone) return forced_line(port_options.forced);

  if (port_options.local) {
    LineChoice choice;
    choice.why = "none, a local session";
    choice.announce = s.drop_format == DropFormat::kBbsdev;
    return choice;
  }
  const PortOptions options = port_options.given ? port_options : options_of_handed_line(s.bbsdev);
  const char* const source = port_options.given ? "PORT option" : "BBSDEV.DRP";

  if (options.given && options.fossil) return fossil_line(options, source, port_options.given);
  if (options.given) return serial_line(options, source, port_options.given);

  if (s.bbsdev.line == HandedLine::kSocket || s.bbsdev.line == HandedLine::kSerial) {
    // The BBS already speaks to the caller's terminal: bytes pass as they are.
    const bool socket = s.bbsdev.line == HandedLine::kSocket;
    return with_reason(handed_line(s.bbsdev.descriptor, socket ? Handed::kStream : Handed::kTty),
                       " (BBSDEV.DRP)");
  }

  if (s.door32_comm_type == 1 || s.door32_comm_type == 2) return door32_line(s);

  LineChoice standard = standard_line();
  standard.announce = s.drop_format == DropFormat::kBbsdev;
  return standard;
}

}  // namespace

LineChoice choose_line(const DoorSession& s, const PortOptions& options) {
  LineChoice choice = pick_line(s, options);
  // The PORT options' errors 7 and 8 are the door's whole message, as ever.
  if (!choice.result.ok() && choice.announce) choice.result.why = "Line: " + choice.why;
  return choice;
}

bool parse_line_override(std::string_view text, LineOverride* out) {
  LineOverride line;
  auto number_after = [&](std::string_view prefix, int* value) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    const std::string_view digits = text.substr(prefix.size());
    if (digits.empty() || digits.size() > 9) return false;
    *value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      *value = *value * 10 + (c - '0');
    }
    return true;
  };
  if (text == "stdio") {
    line.kind = LineOverride::Kind::kStdio;
  } else if (text == "local") {
    line.kind = LineOverride::Kind::kLocal;
  } else if (number_after("socket:", &line.descriptor)) {
    line.kind = LineOverride::Kind::kSocket;
  } else if (number_after("telnet:", &line.descriptor)) {
    line.kind = LineOverride::Kind::kTelnet;
  } else if (text.substr(0, 4) == "tty:" && text.size() > 4) {
    line.kind = LineOverride::Kind::kTty;
    line.path = std::string(text.substr(4));
  } else if (text.substr(0, 8) == "connect:") {
    // HOST:PORT, an IPv6 address in brackets.
    const std::string_view rest = text.substr(8);
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find_first_of("[]/ ") != std::string_view::npos) return false;
    const std::string_view digits = rest.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    int port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return false;
    line.kind = LineOverride::Kind::kConnect;
    line.path = std::string(host);
    line.port = port;
  } else {
    return false;
  }
  *out = line;
  return true;
}

namespace {

bool same_host(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
  };
  a = bare(a);
  b = bare(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

KitOptions parse_kit_options(int argc, const char* const* argv, int first) {
  KitOptions options;
  std::string allowed_host;
  for (int i = first; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg(argv[i]);
    for (std::string_view name : {"--line", "--charset", "--allow-host"}) {
      std::string_view value;
      if (arg == name) {
        if (i + 1 >= argc || argv[i + 1] == nullptr) {
          options.error = std::string(name) + " needs a value";
          return options;
        }
        value = argv[++i];
      } else if (arg.substr(0, name.size()) == name && arg.size() > name.size() &&
                 arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
      } else {
        continue;
      }
      if (name == "--charset") {
        options.charset = std::string(value);
      } else if (name == "--allow-host") {
        allowed_host = std::string(value);
      } else if (!parse_line_override(value, &options.line)) {
        options.error = "--line " + std::string(value) +
                        " names no line (stdio, socket:N, telnet:N, tty:PATH, "
                        "connect:HOST:PORT or local)";
        return options;
      }
      break;
    }
  }
  if (options.line.kind == LineOverride::Kind::kConnect && !allowed_host.empty())
    options.line.any_host = same_host(allowed_host, options.line.path);
  return options;
}

int kit_option_span(std::string_view arg) {
  for (std::string_view name : {"--line", "--charset", "--allow-host"}) {
    if (arg == name) return 2;
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
      return 1;
  }
  return 0;
}

}  // namespace doorkit
