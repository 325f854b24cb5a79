#include "doorkit/line.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    copy[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(option[i])));
  }
  return std::strstr(copy, "PORT") != nullptr;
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
  struct stat sa {}, sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int parse_port_options(const char* option_1, const char* option_2, PortOptions& options) {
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

}  // namespace

LineChoice choose_line(const DoorSession& s, const PortOptions& port_options) {
  LineChoice choice;
  if (s.local_mode) return choice;
  const PortOptions options = port_options.given ? port_options : options_of_handed_line(s.bbsdev);

  if (options.given && options.fossil) {
    choice.fossil = true;
    if (options.fossil_port < 0) {
      choice.error = kFossilNotAnswering;
      return choice;
    }
    int fd = open_device("/dev/ttyS" + std::to_string(options.fossil_port));
    if (fd >= 0) choice.port = open_tty_port(fd, true);
    if (!choice.port) {
      if (fd >= 0) ::close(fd);
      choice.error = kFossilNotAnswering;
    }
    return choice;
  }

  if (options.given) {
    choice.overridden = true;
    choice.base = options.base;
    choice.irq = options.irq;
    std::string device = find_serial_device(options.base, options.irq);
    int fd = device.empty() ? -1 : open_device(device);
    if (fd >= 0) choice.port = open_tty_port(fd, true);
    if (!choice.port) {
      if (fd >= 0) ::close(fd);
      choice.error = kBadPortOption;
    }
    return choice;
  }

  if (s.bbsdev.line == HandedLine::kSocket || s.bbsdev.line == HandedLine::kSerial) {
    // The BBS already speaks to the caller's terminal: bytes pass as they are.
    const int fd = s.bbsdev.descriptor;
    if (fcntl(fd, F_GETFD) == -1) {
      choice.error = kBadPortOption;
      return choice;
    }
    choice.port =
        s.bbsdev.line == HandedLine::kSocket ? open_stream_port(fd, fd) : open_tty_port(fd, false);
    if (!choice.port) choice.error = kBadPortOption;
    return choice;
  }

  if (s.door32_comm_type == 1 || s.door32_comm_type == 2) {
    // The handle must be one this process inherited; anything else names no line.
    const int descriptor_flags = s.door32_handle < 0 ? -1 : fcntl(s.door32_handle, F_GETFD);
    // Our descriptor of the line closes on exec (the BBS keeps its own), so that a
    // program the sysop starts from the door never holds the caller.
    if (descriptor_flags == -1 ||
        fcntl(s.door32_handle, F_SETFD, descriptor_flags | FD_CLOEXEC) == -1) {
      choice.error = kBadPortOption;
      return choice;
    }
    choice.port = s.door32_comm_type == 1 ? open_tty_port(s.door32_handle, false)
                                          : open_telnet_port(s.door32_handle);
    if (!choice.port) choice.error = kBadPortOption;
    // A BBS may hand the call over on standard input and output as well: then
    // there is no local screen or keyboard there, only the caller.
    choice.uses_stdout = same_file(s.door32_handle, STDOUT_FILENO);
    choice.uses_stdin = same_file(s.door32_handle, STDIN_FILENO);
    return choice;
  }

  // The line the BBS left open for the door.
  choice.uses_stdin = true;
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
  } else {
    choice.uses_stdout = true;
    choice.port = open_stream_port(0, 1);
  }
  return choice;
}

}  // namespace doorkit
