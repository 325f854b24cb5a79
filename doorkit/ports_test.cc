// The real line backends over real descriptors: a socket pair and a pipe pair for
// the stream line, a pty pair for the tty line, a socket pair with a scripted
// telnet client for the telnet line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libtelnet.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "doorkit/line.h"
#include "doorkit/serial_driver.h"

namespace doorkit {
namespace {

// Waits are only there so that a broken backend fails instead of hanging.
constexpr int kPatienceMs = 3000;

// Collects at least `want` bytes, possibly more since one read may take up to 256. A timeout, end
// of file or error returns what came so far, so a failing test shows the short text in its
// comparison.
std::string PeerReads(int fd, size_t want) {
  std::string got;
  while (got.size() < want) {
    struct pollfd p = {fd, POLLIN, 0};
    // The patience starts afresh with each poll, so a slow trickle of bytes may take longer than
    // kPatienceMs in all.
    if (poll(&p, 1, kPatienceMs) <= 0) break;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer sees end of file (or a hang-up error) within the patience.
bool PeerSeesEnd(int fd) {
  // Bytes still queued are read and thrown away, because end of file shows only once they are
  // gone.
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) <= 0) return false;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
  }
}

// Returns void because ASSERT_EQ needs it. A failure ends this helper but not the calling test.
// One write has to take everything, so the texts must fit the socket, pipe or pty buffer.
void PeerWrites(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads through the port rather than the raw descriptor, so telnet decoding applies. A read of 0
// adds nothing and goes back to the poll; -1 ends the loop with what was gathered.
std::string DoorReads(Port& port, size_t want) {
  std::string got;
  while (got.size() < want) {
    struct pollfd p = {port.poll_fd(), POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) <= 0) break;
    uint8_t buffer[256];
    ssize_t n = port.read(buffer, sizeof buffer);
    if (n < 0) break;
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  return got;
}

// What the door takes from a serial driver over the port, as the event loop
// would service it.
std::string DriverReads(SerialDriver& driver, size_t want) {
  std::string got;
  while (got.size() < want) {
    // Bytes the driver already holds are taken before polling, since the descriptor would not show
    // them and the poll would wait in vain.
    while (driver.rx_count() > 0 && got.size() < want) {
      got.push_back(static_cast<char>(driver.get_byte()));
    }
    if (got.size() >= want) break;
    // Polling is skipped when the port itself holds received bytes: they have left the socket and
    // raise no event on it.
    if (!driver.status().input_ready) {
      struct pollfd p = {driver.status().poll_fd, POLLIN, 0};
      if (poll(&p, 1, kPatienceMs) <= 0) break;
    }
    // Tells the driver that the line is readable and not writable, so this loop drives input
    // alone.
    driver.service(true, false);
  }
  return got;
}

void DoorWrites(Port& port, std::string_view bytes) {
  size_t done = 0;
  // The port may take 0 bytes while the line is full. Nothing here waits or empties the other end,
  // so the guard stops the retries after 1000 rounds and the last assertion then fails.
  for (int guard = 0; done < bytes.size() && guard < 1000; ++guard) {
    ssize_t n = port.write(reinterpret_cast<const uint8_t*>(bytes.data()) + done,
                           bytes.size() - done);
    ASSERT_GE(n, 0);
    done += static_cast<size_t>(n);
  }
  ASSERT_EQ(done, bytes.size());
}

// A failed fcntl gives -1, which has every bit set, so a closed descriptor would also read as
// non-blocking.
bool IsNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Owns both ends. Declare it before the port or driver that uses it: locals are destroyed in
// reverse order, so the port can still restore the flags on an open descriptor.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    door = fds[0];
    caller = fds[1];
  }
  ~SocketPair() {
    if (door >= 0) ::close(door);
    if (caller >= 0) ::close(caller);
  }
  void CallerHangsUp() {
    ::close(caller);
    // The -1 keeps the destructor from closing the number a second time, when it might already
    // belong to something else.
    caller = -1;
  }
  int door = -1;
  int caller = -1;
};

// ------------------------------------------------------------------ stream

TEST(StreamPort, CarriesBytesBothWaysOverASocket) {
  SocketPair line;
  // One descriptor serves both directions, as when a BBS puts the same socket on standard input
  // and output.
  auto port = open_stream_port(line.door, line.door);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->kind(), "Stream");
  // Ten bytes, the last being 0xff: the stream line must pass it as a single byte, where the
  // telnet line would double it.
  DoorWrites(*port, "Welcome\r\n\xff");
  EXPECT_EQ(PeerReads(line.caller, 10), "Welcome\r\n\xff");
  PeerWrites(line.caller, "y\r");
  EXPECT_EQ(DoorReads(*port, 2), "y\r");
  EXPECT_TRUE(port->modem_lines().dcd);
  EXPECT_FALSE(port->hung_up());
}

TEST(StreamPort, ReadsNothingWithoutBlockingAndRestoresTheFlagsAtClose) {
  SocketPair line;
  ASSERT_FALSE(IsNonBlocking(line.door));
  auto port = open_stream_port(line.door, line.door);
  uint8_t c;
  // An empty but open line gives EAGAIN, which the port turns into 0; end of file would have given
  // -1.
  EXPECT_EQ(port->read(&c, 1), 0);
  EXPECT_TRUE(IsNonBlocking(line.door));
  port->close();
  EXPECT_FALSE(IsNonBlocking(line.door)) << "the BBS shares the description";
}

TEST(StreamPort, CallerHangingUpIsCarrierLoss) {
  SocketPair line;
  auto port = open_stream_port(line.door, line.door);
  line.CallerHangsUp();
  // modem_lines() polls the socket itself. Nothing is unread here, so the closed peer counts as a
  // hang-up at once.
  EXPECT_FALSE(port->modem_lines().dcd) << "seen before any read";
  uint8_t c;
  EXPECT_EQ(port->read(&c, 1), -1);
  EXPECT_TRUE(port->hung_up());
  // Losing the input does not stop output by itself, so this write still reaches send(). That
  // fails with EPIPE, and MSG_NOSIGNAL holds back the signal.
  EXPECT_EQ(port->write(&c, 1), -1) << "no SIGPIPE, just a hang-up";
}

TEST(StreamPort, BytesSentBeforeTheHangUpAreStillRead) {
  SocketPair line;
  auto port = open_stream_port(line.door, line.door);
  PeerWrites(line.caller, "bye");
  line.CallerHangsUp();
  uint8_t buffer[8];
  // The three queued bytes outlive the caller's close. End of file comes with the next read, and
  // it alone turns into -1.
  EXPECT_EQ(port->read(buffer, sizeof buffer), 3);
  EXPECT_EQ(port->read(buffer, sizeof buffer), -1);
}

TEST(StreamPort, DroppingDtrShutsTheSocketDownThoughTheBbsHoldsADuplicate) {
  SocketPair line;
  // With this duplicate open, closing the door's descriptor would not end the connection.
  // shutdown() acts on the socket behind both numbers, so the caller sees the end regardless.
  int bbs_copy = dup(line.door);
  SessionState state;
  SerialDriver driver(state);
  driver.open_port(open_stream_port(line.door, line.door), 1);
  ASSERT_TRUE(driver.status().port_active);
  driver.drop_dtr();
  EXPECT_TRUE(PeerSeesEnd(line.caller));
  EXPECT_FALSE(driver.carrier_present());
  ::close(bbs_copy);
}

TEST(StreamPort, DroppingDtrOnAPipePairEndsTheCallersInput) {
  // Each pipe array holds the reading end at [0] and the writing end at [1]. The port gets one end
  // of each, and the test plays the caller on the other two.
  int to_door[2], to_caller[2];
  ASSERT_EQ(pipe(to_door), 0);
  ASSERT_EQ(pipe(to_caller), 0);
  auto port = open_stream_port(to_door[0], to_caller[1]);
  DoorWrites(*port, "hi");
  EXPECT_EQ(PeerReads(to_caller[0], 2), "hi");
  PeerWrites(to_door[1], "k");
  EXPECT_EQ(DoorReads(*port, 1), "k");

  port->set_dtr(false);
  // to_caller[1] is the pipe's last writer. Putting /dev/null in its place with dup2 closes that
  // writer, and so the caller reads end of file.
  EXPECT_TRUE(PeerSeesEnd(to_caller[0]));
  EXPECT_TRUE(port->hung_up());
  EXPECT_NE(fcntl(to_caller[1], F_GETFD), -1) << "the number stays taken";
  // The port leaves the descriptors open, so the test closes all four afterwards, to_caller[1] now
  // being /dev/null.
  port->close();
  for (int fd : {to_door[0], to_door[1], to_caller[0], to_caller[1]}) ::close(fd);
}

TEST(StreamPort, CallerClosingThePipeIsCarrierLoss) {
  int to_door[2], to_caller[2];
  ASSERT_EQ(pipe(to_door), 0);
  ASSERT_EQ(pipe(to_caller), 0);
  auto port = open_stream_port(to_door[0], to_caller[1]);
  ::close(to_caller[0]);  // the caller stops listening
  // A pipe is written with plain write(), which has no MSG_NOSIGNAL, so the default SIGPIPE would
  // kill the test program before EPIPE could be returned. The setting lasts for the rest of the
  // process.
  signal(SIGPIPE, SIG_IGN);  // as the door runs
  uint8_t c = 'x';
  EXPECT_EQ(port->write(&c, 1), -1);
  EXPECT_TRUE(port->hung_up());
  port->close();
  // to_caller[0] is missing from the list because it was closed above.
  for (int fd : {to_door[0], to_door[1], to_caller[1]}) ::close(fd);
}

TEST(StreamPort, ReportsWhatThePeerHasNotYetRead) {
  SocketPair line;
  auto port = open_stream_port(line.door, line.door);
  DoorWrites(*port, std::string(100, 'x'));
  // Linux counts buffer memory for a Unix socket, not just the payload, so the test asks for more
  // than zero instead of exactly 100.
  EXPECT_GT(port->output_pending(), 0u);
  PeerReads(line.caller, 100);
  EXPECT_EQ(port->output_pending(), 0u);
}

// ------------------------------------------------------------------ tty

class PtyPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // A line as a BBS might leave it: 2400 baud, two stop bits, cooked, echoing.
    // (A pty keeps CS8 and no parity whatever it is told.)
    struct termios t {};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    t.c_cflag |= CSTOPB;
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    // Read back after setting, because the pty may not keep every bit it was told. The tests
    // compare with what the line really had.
    ASSERT_EQ(tcgetattr(slave, &before), 0);
  }
  void TearDown() override {
    // A test that closes the master itself must set it to -1, or this would close the number
    // twice.
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  int master = -1;
  int slave = -1;
  struct termios before {};
};

TEST_F(PtyPair, RawModeKeepsSpeedAndCharacterFormat) {
  auto port = open_tty_port(slave, false);
  ASSERT_NE(port, nullptr);
  struct termios t {};
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(cfgetospeed(&t), B2400);
  EXPECT_EQ(cfgetispeed(&t), B2400);
  // These bits belong to the BBS's line setup and must come through raw mode as they were,
  // including CLOCAL and CRTSCTS.
  const tcflag_t format = CSIZE | PARENB | PARODD | CSTOPB | CLOCAL | CRTSCTS;
  EXPECT_EQ(t.c_cflag & format, before.c_cflag & format);
  // Shows that the comparison above had something to lose: the two stop bits set in SetUp are
  // still there.
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_FALSE(port->has_modem_lines()) << "a pty has none";
  EXPECT_TRUE(port->modem_lines().dcd);
}

TEST_F(PtyPair, CarriesBytesUntranslated) {
  auto port = open_tty_port(slave, false);
  DoorWrites(*port, "a\nb\r\n");
  // With OPOST and ONLCR left on, each \n would gain a \r, and these 5 bytes would arrive as the 7
  // bytes "a\r\nb\r\r\n".
  EXPECT_EQ(PeerReads(master, 5), "a\nb\r\n");
  // In the cooked mode from SetUp, \r would become \n, 0x13 would be swallowed as XOFF, 0x03 would
  // raise an interrupt, and ICANON would hold the input back for a whole line.
  PeerWrites(master, "x\r\x13\x03");
  EXPECT_EQ(DoorReads(*port, 4), "x\r\x13\x03") << "no ICRNL, no XON/XOFF, no signals";
}

TEST_F(PtyPair, CloseRestoresTheSavedModes) {
  auto port = open_tty_port(slave, false);
  port->close();
  struct termios after {};
  // The slave is still open after the port's close, which is what lets the test read the modes
  // back.
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_FALSE(IsNonBlocking(slave));
  EXPECT_NE(fcntl(slave, F_GETFD), -1) << "not ours to close";
}

TEST_F(PtyPair, MasterClosingIsAHangUp) {
  auto port = open_tty_port(slave, false);
  ::close(master);
  master = -1;
  // Asked before any read, so the port has to notice the closed master by itself.
  EXPECT_FALSE(port->modem_lines().dcd);
  uint8_t c;
  EXPECT_EQ(port->read(&c, 1), -1);
  EXPECT_TRUE(port->hung_up());
}

TEST_F(PtyPair, DroppingDtrLetsGoOfTheLine) {
  SessionState state;
  SerialDriver driver(state);
  driver.open_port(open_tty_port(slave, false), 1);
  ASSERT_TRUE(driver.status().port_active);
  driver.drop_dtr();
  EXPECT_FALSE(driver.carrier_present());
  struct termios t {};
  // Checked before close_port(), so dropping DTR alone must already have put the modes back.
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_lflag, before.c_lflag) << "the BBS gets its modes back";
  driver.close_port();
}

TEST_F(PtyPair, ADriverOnThePtySendsAndReceives) {
  SessionState state;
  SerialDriver driver(state);
  driver.open_port(open_tty_port(slave, false), 1);
  driver.transmit_string("Press Enter");
  // The driver is not serviced in between, so transmit_string() itself must have put the 11 bytes
  // on the line.
  EXPECT_EQ(PeerReads(master, 11), "Press Enter");
  PeerWrites(master, "\r");
  struct pollfd p = {driver.status().poll_fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kPatienceMs), 1);
  driver.service(true, false);
  EXPECT_EQ(driver.rx_count(), 1);
  EXPECT_EQ(driver.get_byte(), '\r');
  driver.close_port();
}

TEST(TtyPort, RefusesADescriptorThatIsNoTerminal) {
  SocketPair line;
  EXPECT_EQ(open_tty_port(line.door, false), nullptr);
}

// ------------------------------------------------------------------ telnet

// A telnet client the test scripts: raw bytes go out as given, what arrives is
// decoded by libtelnet so that data and negotiation can be told apart.
class TelnetClient {
 public:
  explicit TelnetClient(int fd) : fd_(fd) {
    // An empty option table, closed by the -1 entry. It is static because libtelnet keeps the
    // pointer for as long as the client lives.
    static const telnet_telopt_t kNone[] = {{-1, 0, 0}};
    // `this` is handed to libtelnet for the callback, so a client must stay where it was built and
    // not be copied.
    telnet_ = telnet_init(kNone, &TelnetClient::on_event, 0, this);
  }
  ~TelnetClient() { telnet_free(telnet_); }

  void SendRaw(std::string_view bytes) { PeerWrites(fd_, bytes); }
  // Reads until `want` data bytes have arrived (or nothing more comes).
  void Receive(size_t want) {
    // Counts decoded bytes, not raw ones: negotiation adds to `raw` without bringing the loop
    // nearer its end.
    while (data.size() < want) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, kPatienceMs) <= 0) return;
      char buffer[256];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      raw.append(buffer, static_cast<size_t>(n));
      telnet_recv(telnet_, buffer, static_cast<size_t>(n));
    }
  }
  // Reads what is there now. The door sends its negotiation and its answers
  // within the calls that cause them, so nothing is late.
  void ReceiveNow() {
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      // A timeout of zero returns as soon as the socket is empty, so this can be called from the
      // pump without holding it up.
      if (poll(&p, 1, 0) <= 0) return;
      char buffer[256];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      raw.append(buffer, static_cast<size_t>(n));
      telnet_recv(telnet_, buffer, static_cast<size_t>(n));
    }
  }

  // Everything as it came over the wire, negotiation and doubled 0xff included; `data` holds the
  // same stream after decoding.
  std::string raw;
  std::string data;

 private:
  static void on_event(telnet_t*, telnet_event_t* ev, void* user) {
    auto* self = static_cast<TelnetClient*>(user);
    // Other events are dropped, among them the replies libtelnet would like sent. The client
    // therefore answers no negotiation unless the test does so with SendRaw.
    if (ev->type == TELNET_EV_DATA) self->data.append(ev->data.buffer, ev->data.size);
  }

  int fd_;
  telnet_t* telnet_;
};

const char kIac = '\xff';
const char kWill = '\xfb';
const char kDo = '\xfd';
const char kDont = '\xfe';
const char kWont = '\xfc';
const char kSb = '\xfa';
const char kSe = '\xf0';
const char kEcho = 1, kSga = 3, kNaws = 31;

// The braces make a string of exactly three chars: Iac(kDo, kEcho) is ff fd 01.
std::string Iac(char verb, char option) { return std::string{kIac, verb, option}; }

TEST(TelnetPort, OffersEchoAndSuppressGoAhead) {
  SocketPair line;
  auto port = open_telnet_port(line.door);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->kind(), "Telnet");
  TelnetClient client(line.caller);
  client.ReceiveNow();
  // Compared whole, so both the order and the absence of any further offer count. The client has
  // sent nothing yet: the offers go out when the port opens.
  EXPECT_EQ(client.raw, Iac(kWill, kEcho) + Iac(kWill, kSga));
}

// The door's side of a telnet line: the port under the serial driver, as the
// session opens a DOOR32.SYS socket.
struct TelnetLine {
  // The body runs once all members exist. They are destroyed in reverse, so the driver goes while
  // its state and the socket are still there.
  TelnetLine() { driver.open_port(open_telnet_port(line.door), 0, {.handed_over = true}); }
  SocketPair line;
  SessionState state;
  SerialDriver driver{state};
};

TEST(TelnetPort, TakesNegotiationOutOfTheInputAndReadsEnterAsOneCr) {
  TelnetLine door;
  ASSERT_TRUE(door.driver.status().port_active);
  TelnetClient client(door.line.caller);
  client.ReceiveNow();
  // Without the negotiation this is a, CR NUL, b, CR LF, c, which folds to the five bytes
  // "a\rb\rc". The subnegotiation reports a window of 80 by 24 and sits between b and its Enter.
  // The NUL is built apart because a literal would end at it.
  client.SendRaw(Iac(kDo, kEcho) + Iac(kWill, kNaws) + "a\r" + std::string(1, '\0') + "b" +
                 std::string{kIac, kSb, kNaws, 0, 80, 0, 24, kIac, kSe} + "\r\n" +
                 Iac(kDo, kSga) + "c");
  std::string got = DriverReads(door.driver, 5);
  EXPECT_EQ(got, "a\rb\rc");
  EXPECT_EQ(got.find(kIac), std::string::npos);

  // The opening offers were read before this, so after clearing, `raw` holds just the door's
  // answers.
  client.raw.clear();
  client.ReceiveNow();
  EXPECT_NE(client.raw.find(Iac(kDont, kNaws)), std::string::npos) << "window size is refused";
  EXPECT_EQ(client.raw.find(Iac(kWont, kEcho)), std::string::npos) << "echo stays on";
  EXPECT_EQ(client.raw.find(Iac(kWont, kSga)), std::string::npos);
}

TEST(TelnetPort, CrAndItsNulMayArriveInSeparateReads) {
  TelnetLine door;
  TelnetClient client(door.line.caller);
  client.SendRaw("x\r");
  // The CR must be handed over at once, without waiting to see whether a NUL or LF follows.
  EXPECT_EQ(DriverReads(door.driver, 2), "x\r");
  // The leading NUL belongs to the CR of the earlier read and must vanish, so the driver has to
  // remember that CR between reads. The rest is y, a lone CR, then CR LF, giving "y\r\r".
  client.SendRaw(std::string(1, '\0') + "y\r\r\n");
  EXPECT_EQ(DriverReads(door.driver, 3), "y\r\r") << "a lone CR stays, the pair is one";
}

// Enter is folded once, in the driver, whatever the line: the telnet port hands
// on the pair as the caller sent it, and a pipe or pty line is read the same way.
TEST(Lines, EachKindOfLineGivesTheDoorOneCrForEachEnter) {
  // The lengths are given because the text contains NULs. Its 13 bytes fold to 9: CR NUL after a,
  // CR LF after b, CR NUL after c (split over the two literals), a lone CR, and CR LF before d.
  const std::string sent = std::string("a\r\0b\r\nc\r", 8) + std::string("\0\r\r\nd", 5);
  const std::string door_sees = "a\rb\rc\r\r\rd";
  {
    SCOPED_TRACE("telnet port alone");
    SocketPair line;
    auto port = open_telnet_port(line.door);
    TelnetClient client(line.caller);
    client.SendRaw(sent);
    EXPECT_EQ(DoorReads(*port, sent.size()), sent) << "the port itself folds nothing";
  }
  {
    SCOPED_TRACE("telnet");
    TelnetLine door;
    TelnetClient client(door.line.caller);
    client.SendRaw(sent);
    EXPECT_EQ(DriverReads(door.driver, door_sees.size()), door_sees);
  }
  {
    SCOPED_TRACE("socket pair");
    SocketPair line;
    SessionState state;
    SerialDriver driver(state);
    driver.open_port(open_stream_port(line.door, line.door), 0, {.handed_over = true});
    PeerWrites(line.caller, sent);
    EXPECT_EQ(DriverReads(driver, door_sees.size()), door_sees);
  }
  {
    SCOPED_TRACE("pipe pair");
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    SessionState state;
    SerialDriver driver(state);
    driver.open_port(open_stream_port(in[0], out[1]), 0, {.handed_over = true});
    PeerWrites(in[1], sent);
    EXPECT_EQ(DriverReads(driver, door_sees.size()), door_sees);
    // The port is closed before its descriptors, so that it restores the flags on numbers that are
    // still open.
    driver.close_port();
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  }
  {
    SCOPED_TRACE("pty");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    SessionState state;
    SerialDriver driver(state);
    driver.open_port(open_tty_port(slave, false), 0, {.handed_over = true});
    PeerWrites(master, sent);
    EXPECT_EQ(DriverReads(driver, door_sees.size()), door_sees);
    driver.close_port();
    ::close(master);
    ::close(slave);
  }
}

TEST(TelnetPort, DoublesIacInTheOutput) {
  SocketPair line;
  auto port = open_telnet_port(line.door);
  TelnetClient client(line.caller);
  client.ReceiveNow();
  client.raw.clear();
  DoorWrites(*port, "\xffz");
  // Two data bytes are three on the wire. DoorWrites above expects the port to count the two it
  // was given, not the three it sends.
  client.Receive(2);
  EXPECT_EQ(client.raw, "\xff\xffz");
  EXPECT_EQ(client.data, "\xffz") << "one data byte after telnet decoding";
}

TEST(TelnetPort, ALargeWriteGetsThroughWhenTheSocketIsFull) {
  SocketPair line;
  // A small send buffer makes the 20000 bytes fill the socket, so that the driver has to wait.
  int small = 4096;
  setsockopt(line.door, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  SessionState state;
  SerialDriver driver(state);
  TelnetClient client(line.caller);
  // The pump: polls the line as the door's does while the driver waits.
  driver.set_waiter([&](int ms) {
    // The test has one thread, so the caller's side must be emptied here or the socket would stay
    // full.
    client.ReceiveNow();
    struct pollfd p = {driver.status().poll_fd, 0, 0};
    // The driver says which events it needs; asking for others could wake the pump with nothing to
    // do.
    if (driver.status().wants_write) p.events |= POLLOUT;
    if (driver.status().wants_read) p.events |= POLLIN;
    if (p.fd >= 0 && p.events != 0 && poll(&p, 1, ms) > 0) {
      driver.service(p.revents & POLLIN, p.revents & POLLOUT);
    }
  });
  // Handed over, as the session tells it of a DOOR32.SYS socket.
  driver.open_port(open_telnet_port(line.door), 0, {.handed_over = true});
  std::string text;
  // Each byte value comes round in turn, so a lost or swapped piece shows. 0xff occurs 78 times,
  // and with those doubled the wire carries 20078 bytes of text.
  for (int i = 0; i < 20000; ++i) text.push_back(static_cast<char>(i % 256));
  driver.transmit_string(text);
  // The waiter refers to `client`, which is destroyed before the driver, so the port is closed
  // while the client still exists.
  driver.close_port();
  // Adds what is still in the socket to the bytes the waiter has already gathered in `data`.
  client.Receive(text.size());
  EXPECT_EQ(client.data.size(), text.size());
  EXPECT_TRUE(client.data == text) << "bytes lost or reordered";
  EXPECT_FALSE(state.leave_flag);
}

TEST(TelnetPort, CallerHangingUpIsCarrierLoss) {
  SocketPair line;
  auto port = open_telnet_port(line.door);
  line.CallerHangsUp();
  EXPECT_FALSE(port->modem_lines().dcd);
  uint8_t c;
  // The opening offers were never read, so on Linux the closed socket may report a reset instead
  // of a plain end of file. Either must come back as -1.
  EXPECT_EQ(port->read(&c, 1), -1);
  EXPECT_TRUE(port->hung_up());
}

TEST(TelnetPort, DroppingDtrShutsTheSocketDown) {
  SocketPair line;
  auto port = open_telnet_port(line.door);
  port->set_dtr(false);
  // The opening offers are still queued for the caller, and PeerSeesEnd reads past them to reach
  // the end.
  EXPECT_TRUE(PeerSeesEnd(line.caller));
  EXPECT_TRUE(port->hung_up());
}

}  // namespace
}  // namespace doorkit
