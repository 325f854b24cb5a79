/*
 * Pins down how option texts and drop-file values turn into a caller's line or a refusal. Texts go
 * through parse_port_options, parse_kit_options or parse_line_override, which fill plain structs.
 * choose_line then takes a DoorSession and a PortOptions, some parsed and some set by hand, and
 * answers with a port or an error in its result. No fixture is shared: each test builds its own
 * session and options from their defaults and sets only the fields that steer the choice. Where a
 * descriptor or file is needed, a real socket pair or temporary directory supplies it.
 */
#include "doorkit/line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "doorkit/drop_files.h"
#include "testing/temp_dir.h"

namespace doorkit {
namespace {

// One row holds two option texts and the outcome expected of them. The fossil port is compared
// only when fossil is set, and base and irq only for accepted rows that are not FOSSIL, so the
// base and irq written in refused rows are not checked.
struct OptionCase {
  const char* option_1;
  const char* option_2;
  int result;
  bool given;
  bool fossil;
  int fossil_port;
  uint16_t base;
  int irq;
};

TEST(PortOptions, ParsesEachOptionAsTheDosKitDid) {
  // FOSSIL ports are stored from 0, so "PORT:F:2" gives 1, and "PORT:FOSS:4" gives 3 although more
  // letters follow the F. An unchecked hex digit still counts by its distance from A: in 2G8 the G
  // is worth 16, so the base is 0x200 + 16 * 16 + 8 = 0x308.
  const OptionCase cases[] = {
      // option 1, option 2, result, given, fossil, fossil port, base, irq
      {"PORT:2F8:3", nullptr, 0, true, false, 0, 0x2F8, 3},
      {"port:3f8:4", nullptr, 0, true, false, 0, 0x3F8, 4},
      {"Port:3E8:7", nullptr, 0, true, false, 0, 0x3E8, 7},
      {"PORT:2E8:0", nullptr, 0, true, false, 0, 0x2E8, 0},
      {"PORT:F:2", nullptr, 0, true, true, 1, 0, 0},
      {"port:f:1", nullptr, 0, true, true, 0, 0, 0},
      {"PORT:FOSS:4", nullptr, 0, true, true, 3, 0, 0},
      {"PORT:2F8", nullptr, kBadPortOption, true, false, 0, 0, 0},
      {"PORT", nullptr, kBadPortOption, true, false, 0, 0, 0},
      {"PORT:2F8:3:", nullptr, kBadPortOption, true, false, 0, 0, 0},
      {"PORT:2F8:9", nullptr, kBadPortOption, true, false, 0, 0x2F8, 9},
      {"PORT:2F8:15", nullptr, kBadPortOption, true, false, 0, 0x2F8, 15},
      // Only two IRQ digits count; only four address characters.
      {"PORT:2F8:345", nullptr, kBadPortOption, true, false, 0, 0x2F8, 34},
      {"PORT:12345:3", nullptr, 0, true, false, 0, 0x1234, 3},
      // No validation of the hex digits, as on DOS.
      {"PORT:2G8:3", nullptr, 0, true, false, 0, 0x308, 3},
      // Options without PORT change nothing; the second is used when the first
      // has none.
      {"-N5", nullptr, 0, false, false, 0, 0, 0},
      {nullptr, nullptr, 0, false, false, 0, 0, 0},
      {"", "", 0, false, false, 0, 0, 0},
      {"-N5", "PORT:2F8:3", 0, true, false, 0, 0x2F8, 3},
      {"PORT:3F8:4", "PORT:2F8:3", 0, true, false, 0, 0x3F8, 4},
      // A colon past the twelfth character is not counted.
      {"PORT:2F8:3    :", nullptr, 0, true, false, 0, 0x2F8, 3},
      // PORT past the fifteenth character is not seen.
      {"XXXXXXXXXXXXPORT:2F8:3", nullptr, 0, false, false, 0, 0, 0},
  };
  for (const OptionCase& c : cases) {
    // A null option is swapped for a printable text first, because building a std::string from a
    // null pointer is undefined.
    SCOPED_TRACE(std::string(c.option_1 ? c.option_1 : "(null)") + " / " +
                 (c.option_2 ? c.option_2 : "(null)"));
    // Fresh options for each row, so that given and fossil start out false and nothing from the
    // row before can satisfy a check.
    PortOptions options;
    EXPECT_EQ(parse_port_options(c.option_1, c.option_2, options), c.result);
    EXPECT_EQ(options.given, c.given);
    EXPECT_EQ(options.fossil, c.fossil);
    if (c.fossil) {
      EXPECT_EQ(options.fossil_port, c.fossil_port);
    }
    // A refused option promises no base or IRQ, and a FOSSIL one has none, so they are compared
    // only for an accepted serial device.
    if (c.result == 0 && !c.fossil) {
      EXPECT_EQ(options.base, c.base);
      EXPECT_EQ(options.irq, c.irq);
    }
  }
}

// "PORT:F:" has its two colons, so parsing accepts it even with the digit missing. The fault
// travels on as a negative fossil_port and becomes an error only in choose_line.
TEST(PortOptions, FossilPortThatIsNoDigitNamesNoDevice) {
  PortOptions options;
  ASSERT_EQ(parse_port_options("PORT:F:", nullptr, options), 0);
  EXPECT_TRUE(options.fossil);
  // Any negative number will do, since real ports count from 0; the exact value is left open.
  EXPECT_LT(options.fossil_port, 0);

  DoorSession session;
  LineChoice choice = choose_line(session, options);
  EXPECT_EQ(choice.result.error, kFossilNotAnswering);
  EXPECT_EQ(choice.result.why, "");  // a PORT option's error is its number alone
  EXPECT_EQ(choice.port, nullptr);
}

TEST(FindSerialDevice, FindsNothingAmongFilesThatAreNoSerialPorts) {
  testing_support::TempDir dir;
  std::string plain = dir.path() + "/ttyS0";
  // The file has to exist so that the first pattern matches something: the search must then turn
  // down a regular file that has a serial device's name. The second pattern matches nothing at
  // all.
  int fd = ::open(plain.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(find_serial_device(0x3F8, 4, dir.path() + "/ttyS*"), "");
  EXPECT_EQ(find_serial_device(0x3F8, 4, dir.path() + "/nothing*"), "");
}

TEST(ChooseLine, LocalSessionHasNoLine) {
  DoorSession session;
  PortOptions options;
  options.local = true;
  // A PORT option is marked as given too, which shows that a local session wins over it and is no
  // error.
  options.given = true;
  LineChoice choice = choose_line(session, options);
  EXPECT_EQ(choice.port, nullptr);
  EXPECT_EQ(choice.result.error, kDoorOk);
}

TEST(ChooseLine, PortOptionWithoutAMatchingDeviceIsErrorSeven) {
  DoorSession session;
  PortOptions options;
  options.given = true;
  options.base = 0x1234;  // no UART lives there
  // 7 is the highest IRQ the option parser accepts, so the refusal comes from finding no device
  // and not from the IRQ range.
  options.irq = 7;
  LineChoice choice = choose_line(session, options);
  EXPECT_EQ(choice.result.error, kBadPortOption);
  EXPECT_EQ(choice.port, nullptr);
}

// Both comm types are tried with the same dead handle. The refusal expected here presumes that
// standard input and output are not a live line, which line.h says would be taken instead.
TEST(ChooseLine, Door32HandleThatIsNotOpenIsRefused) {
  for (int comm_type : {1, 2}) {
    DoorSession session;
    session.door32_comm_type = comm_type;
    session.door32_handle = 987;  // never opened by this process
    LineChoice choice = choose_line(session, PortOptions{});
    EXPECT_EQ(choice.result.error, kBadPortOption) << comm_type;
    EXPECT_EQ(choice.port, nullptr) << comm_type;
  }
}

TEST(ChooseLine, Door32TelnetHandleBecomesATelnetLine) {
  int pair[2];
  // A connected stream pair gives choose_line a descriptor that really is an open socket, without
  // any network.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  DoorSession session;
  session.door32_comm_type = 2;
  session.door32_handle = pair[0];
  LineChoice choice = choose_line(session, PortOptions{});
  // Stops the test here on a null port, which the lines below would dereference.
  ASSERT_NE(choice.port, nullptr);
  EXPECT_EQ(choice.port->kind(), "Telnet");
  EXPECT_TRUE(choice.handed_over);
  EXPECT_FALSE(choice.uses_stdin);
  EXPECT_FALSE(choice.uses_stdout);
  // The port goes first, while its socket is still open; the two raw descriptors are closed after
  // it.
  choice.port->close();
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace doorkit

namespace doorkit {
namespace {

TEST(KitOptions, LineAndCharsetAfterTheDoorsArguments) {
  struct Case {
    std::vector<const char*> argv;
    LineOverride::Kind kind;
    int descriptor;
    const char* path;
    const char* charset;
    const char* error;
  };
  using K = LineOverride::Kind;
  // Scanning starts at index 4, after the program name and three door arguments. So "--line" at
  // index 1 is the door's own and leaves kNone, while "PORT:F:1" at index 4 is passed over without
  // an error. Descriptor 0 is a valid number, -1 is not.
  const Case kCases[] = {
      {{"door", "a", "b", "c"}, K::kNone, -1, "", "", ""},
      {{"door", "a", "b", "c", "--line", "stdio"}, K::kStdio, -1, "", "", ""},
      {{"door", "a", "b", "c", "--line=local"}, K::kLocal, -1, "", "", ""},
      {{"door", "a", "b", "c", "PORT:F:1", "--line", "socket:12"}, K::kSocket, 12, "", "", ""},
      {{"door", "a", "b", "c", "--line", "telnet:0", "--charset", "UTF-8"},
       K::kTelnet,
       0,
       "",
       "UTF-8",
       ""},
      {{"door", "a", "b", "c", "--charset=US-ASCII", "--line", "tty:/dev/ttyS1"},
       K::kTty,
       -1,
       "/dev/ttyS1",
       "US-ASCII",
       ""},
      {{"door", "--line", "stdio", "b", "c"}, K::kNone, -1, "", "", ""},  // a positional one
      {{"door", "a", "b", "c", "--line"}, K::kNone, -1, "", "", "--line needs a value"},
      {{"door", "a", "b", "c", "--line", "socket:-1"},
       K::kNone,
       -1,
       "",
       "",
       "--line socket:-1 names no line (stdio, socket:N, telnet:N, tty:PATH, connect:HOST:PORT or local)"},
      {{"door", "a", "b", "c", "--line", "serial"},
       K::kNone,
       -1,
       "",
       "",
       "--line serial names no line (stdio, socket:N, telnet:N, tty:PATH, connect:HOST:PORT or local)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argv.size());
    const KitOptions o = parse_kit_options(static_cast<int>(c.argv.size()), c.argv.data(), 4);
    EXPECT_EQ(o.error, c.error);
    // With an error expected and matched, the remaining fields of the row are not compared.
    if (!o.error.empty()) continue;
    EXPECT_EQ(o.line.kind, c.kind);
    EXPECT_EQ(o.line.descriptor, c.descriptor);
    EXPECT_EQ(o.line.path, c.path);
    EXPECT_EQ(o.charset, c.charset);
  }
}

// Ports 1 to 65535 are accepted, so 0 and 65536 fail, as do an empty host, an empty port and
// trailing letters. The brackets of "[::1]" are stripped from the stored host. An allowed host
// matches regardless of case: "BBS.example" covers "bbs.example". Allowing some other host still
// parses but leaves any_host false, so refusing it is left to choose_line.
TEST(KitOptions, ConnectNamesHostAndPortAndAllowHostOnlyThatHost) {
  struct Case {
    std::vector<const char*> argv;
    bool parsed;
    const char* host;
    int port;
    bool any_host;
  } cases[] = {
      {{"door", "a", "b", "c", "--line", "connect:127.0.0.1:4711"}, true, "127.0.0.1", 4711, false},
      {{"door", "a", "b", "c", "--line=connect:localhost:1"}, true, "localhost", 1, false},
      {{"door", "a", "b", "c", "--line", "connect:[::1]:65535"}, true, "::1", 65535, false},
      {{"door", "a", "b", "c", "--allow-host", "BBS.example", "--line", "connect:bbs.example:23"},
       true, "bbs.example", 23, true},
      {{"door", "a", "b", "c", "--line", "connect:bbs.example:23", "--allow-host=other"},
       true, "bbs.example", 23, false},
      {{"door", "a", "b", "c", "--line", "connect:host:0"}, false, "", 0, false},
      {{"door", "a", "b", "c", "--line", "connect:host:65536"}, false, "", 0, false},
      {{"door", "a", "b", "c", "--line", "connect:host:"}, false, "", 0, false},
      {{"door", "a", "b", "c", "--line", "connect::23"}, false, "", 0, false},
      {{"door", "a", "b", "c", "--line", "connect:host:2x"}, false, "", 0, false},
      {{"door", "a", "b", "c", "--line", "connect:host"}, false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const KitOptions o = parse_kit_options(static_cast<int>(c.argv.size()), c.argv.data(), 4);
    // The parser's own message is printed on a mismatch, which tells why a row was refused.
    EXPECT_EQ(o.error.empty(), c.parsed) << o.error;
    if (!c.parsed) continue;
    EXPECT_EQ(o.line.kind, LineOverride::Kind::kConnect);
    EXPECT_EQ(o.line.path, c.host);
    EXPECT_EQ(o.line.port, c.port);
    EXPECT_EQ(o.line.any_host, c.any_host);
  }
  EXPECT_EQ(kit_option_span("--allow-host"), 2);
  // The value is part of the same argument here, so only one is skipped, whatever colons it holds.
  EXPECT_EQ(kit_option_span("--line=connect:airport:23"), 1);
  EXPECT_EQ(kit_option_span("PORT:F:1"), 0);
}

// Only loopback unless the sysop named the host: an address elsewhere is never
// connected to (192.0.2.1 is a documentation address; nothing is sent to it).
TEST(ChooseLine, ConnectToAnotherMachineIsRefusedUnlessTheHostIsAllowed) {
  DoorSession s;
  PortOptions options;
  // Parsing the line text alone leaves any_host at false, because only --allow-host sets it, and
  // that is handled by parse_kit_options.
  ASSERT_TRUE(parse_line_override("connect:192.0.2.1:2323", &options.forced));
  LineChoice choice = choose_line(s, options);
  EXPECT_EQ(choice.result.error, kBadPortOption);
  EXPECT_FALSE(choice.port);
  EXPECT_EQ(choice.why,
            "connect: 192.0.2.1 is not this machine (loopback); --allow-host 192.0.2.1 lets the "
            "door connect to it");
  // A refused --line carries its reason in the result behind "Line: ", unlike a PORT option, whose
  // result.why stays empty.
  EXPECT_EQ(choice.result.why, "Line: " + choice.why);
}

}  // namespace
}  // namespace doorkit
