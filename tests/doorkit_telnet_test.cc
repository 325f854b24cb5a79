// The door kit end to end on a telnet line: the test is the BBS, listening on
// 127.0.0.1; it accepts one caller and runs testdoor with DOOR32.SYS comm type 2
// naming the accepted socket. The caller is a scripted client speaking real
// negotiation, or Debian's telnet in a tmux pane. What the caller types reaches
// the door as typed, and a 0xFF the door sends reaches the caller as one byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::command_output;
using testing_support::DoorProcess;
using testing_support::kPatienceMs;
using testing_support::monotonic_ms;
using testing_support::read_file;
using testing_support::shell_quoted;
using testing_support::TempDir;
using testing_support::wait_for;
using testing_support::write_file;

constexpr char kIac = '\xff';
constexpr char kDont = '\xfe';
constexpr char kDo = '\xfd';
constexpr char kWont = '\xfc';
constexpr char kWill = '\xfb';
constexpr char kSb = '\xfa';
constexpr char kNop = '\xf1';
constexpr char kSe = '\xf0';
constexpr char kEcho = 1;
constexpr char kSga = 3;
constexpr char kTtype = 24;
constexpr char kNaws = 31;

std::string Iac(char command, char option) {
  return {kIac, command, option};
}

// The data bytes of a telnet stream: IAC IAC is one 0xFF, negotiation and
// subnegotiation are taken out. (Whole stream at once: no state across calls.)
std::string TelnetData(std::string_view raw) {
  std::string data;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != kIac) {
      data += raw[i];
      continue;
    }
    if (++i >= raw.size()) break;
    char command = raw[i];
    if (command == kIac) {
      data += kIac;
    } else if (command == kWill || command == kWont || command == kDo || command == kDont) {
      ++i;
    } else if (command == kSb) {
      while (i + 1 < raw.size() && !(raw[i] == kIac && raw[i + 1] == kSe)) ++i;
      ++i;
    }
  }
  return data;
}

size_t Count(std::string_view text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

std::string Door32Sys(int socket_fd) {
  std::vector<std::string> lines = {"2",     std::to_string(socket_fd),
                                    "38400", "Testboard",
                                    "1",     "John Smith",
                                    "JS",    "50",
                                    "60",    "1",
                                    "2"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// The BBS's side: a listening socket on a free port of 127.0.0.1, and the door
// it runs on the caller it accepts. The door's local screen is a file.
class TelnetBbs {
 public:
  explicit TelnetBbs(const TempDir& dir) : dir_(dir) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
      return;
    }
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~TelnetBbs() {
    door_.reset();
    if (caller_ >= 0) ::close(caller_);
    if (listener_ >= 0) ::close(listener_);
  }

  int port() const { return port_; }

  // Accepts the caller and runs testdoor on it with `arguments` after the drop file;
  // a `send_buffer` in bytes fixes the kernel's buffer on the door's side.
  bool AcceptAndRunDoor(const std::vector<std::string>& arguments, int send_buffer = 0) {
    std::vector<std::string> argv = {TESTDOOR_BIN, dir_.file("DOOR32.SYS")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return AcceptAndRun(argv, false, send_buffer);
  }
  // The same with a whole command line, which names DOOR32.SYS in the directory.
  // `on_stdio`: the call is the door's standard input and output, handle 0, as
  // socat or an inetd-style BBS hands it over.
  bool AcceptAndRun(const std::vector<std::string>& argv, bool on_stdio = false,
                    int send_buffer = 0) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) <= 0) return false;
    caller_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller_ < 0) return false;
    if (send_buffer > 0 &&
        setsockopt(caller_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
      return false;
    write_file(dir_.file("DOOR32.SYS"), Door32Sys(on_stdio ? 0 : caller_));
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int screen =
        ::open(dir_.file("screen").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The BBS keeps its own descriptor of the call, as a BBS does.
    if (on_stdio) {
      door_ = std::make_unique<DoorProcess>(argv, caller_, caller_, err, std::vector<int>{},
                                            dir_.path());
    } else {
      door_ = std::make_unique<DoorProcess>(argv, null_in, screen, err,
                                            std::vector<int>{caller_}, dir_.path());
    }
    ::close(null_in);
    ::close(screen);
    ::close(err);
    return true;
  }
  int WaitExit() { return door_ ? door_->wait_exit() : -1; }
  std::string Stderr() const { return read_file(dir_.file("stderr")); }
  // The BBS lets go of the call after the door.
  void HangUp() {
    if (caller_ >= 0) ::close(caller_);
    caller_ = -1;
  }
  pid_t DoorPid() const { return door_ ? door_->pid() : -1; }
  std::string WaitStuckSending(int client_fd) {
    return door_ ? testing_support::wait_stuck_sending(*door_, caller_, client_fd) : "no door";
  }
  std::string LocalScreen() const { return read_file(dir_.file("screen")); }

 private:
  const TempDir& dir_;
  int listener_ = -1;
  int port_ = 0;
  int caller_ = -1;
  std::unique_ptr<DoorProcess> door_;
};

// A scripted telnet client on a real TCP connection.
class ScriptedClient {
 public:
  // A `receive_buffer` in bytes fixes the kernel's buffer, which otherwise grows to
  // megabytes on loopback.
  explicit ScriptedClient(int port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~ScriptedClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the data (telnet decoded) holds `text` after the last match.
  bool Expect(std::string_view text) {
    long long deadline = monotonic_ms() + kPatienceMs;
    for (;;) {
      std::string data = TelnetData(raw_);
      size_t at = data.find(text, match_end_);
      if (at != std::string::npos) {
        match_end_ = at + text.size();
        return true;
      }
      long long left = deadline - monotonic_ms();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      raw_.append(buffer, static_cast<size_t>(n));
    }
  }
  // True when the door's side ends the connection within the time.
  bool WaitEnd() {
    long long deadline = monotonic_ms() + kPatienceMs;
    for (;;) {
      long long left = deadline - monotonic_ms();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      raw_.append(buffer, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  const std::string& raw() const { return raw_; }
  std::string data() const { return TelnetData(raw_); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string raw_;
  size_t match_end_ = 0;
};

class TelnetLineTest : public ::testing::Test {
 protected:
  TelnetLineTest() : bbs_(dir_) {}
  TempDir dir_;
  TelnetBbs bbs_;
};

TEST_F(TelnetLineTest, TypedLinesArriveAsTypedThroughTheCallersNegotiation) {
  ScriptedClient client(bbs_.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(bbs_.AcceptAndRunDoor({}));
  // A terminal program's opening: it takes the door's echo and wants to tell its
  // window size and terminal type.
  client.Send(Iac(kDo, kEcho) + Iac(kDo, kSga) + Iac(kWill, kNaws) + Iac(kWill, kTtype));
  client.Send(std::string{kIac, kSb, kNaws, 0, 80, 0, 25, kIac, kSe});
  ASSERT_TRUE(client.Expect("Hello John Smith\r\nSay: ")) << client.data();

  // Enter as CR NUL, with a command in the middle of the line.
  client.Send(std::string("he") + kIac + kNop + std::string("llo\r\0", 5));
  ASSERT_TRUE(client.Expect("hello\r\nYou said: HELLO\r\nSay: ")) << client.data();
  // Enter as CR LF, the pair split over two sends.
  client.Send("a b\r");
  client.Send("\n");
  ASSERT_TRUE(client.Expect("a b\r\nYou said: A B\r\nSay: ")) << client.data();
  // An 0xFF typed by the caller (IAC IAC on the wire) is one character.
  client.Send(std::string("x") + kIac + kIac + "y\r\n");
  ASSERT_TRUE(client.Expect(std::string("x") + kIac + "y\r\nYou said: X" + kIac + "Y\r\nSay: "))
      << client.data();
  client.Send(std::string("\r\0", 2));
  ASSERT_TRUE(client.Expect("Returning to system, Please wait..."));
  EXPECT_EQ(bbs_.WaitExit(), 0);

  // The door offered to echo and to suppress go-ahead, and refused the rest.
  EXPECT_NE(client.raw().find(Iac(kWill, kEcho)), std::string::npos);
  EXPECT_NE(client.raw().find(Iac(kWill, kSga)), std::string::npos);
  EXPECT_NE(client.raw().find(Iac(kDont, kNaws)), std::string::npos);
  EXPECT_NE(client.raw().find(Iac(kDont, kTtype)), std::string::npos);
  // Exactly one Enter per line: each Enter ended one line, none ended an empty one.
  EXPECT_EQ(client.data().find("You said: \r\n"), std::string::npos) << client.data();
  EXPECT_EQ(Count(client.data(), '\0'), 0u);

  // The sysop saw exactly what was typed: no negotiation byte reached the input.
  std::string screen = bbs_.LocalScreen();
  EXPECT_NE(screen.find("Say: hello\r\nYou said: HELLO\r\nSay: a b\r\nYou said: A B\r\n"
                        "Say: x\xffy\r\nYou said: X\xffY\r\nSay: \r\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(Count(screen, kIac), 2u) << screen;
}

TEST_F(TelnetLineTest, ByteFfInTheDoorsOutputArrivesAsOneDataByte) {
  write_file(dir_.file("iac.txt"),
             "A\xff"
             "B\r\n");
  ScriptedClient client(bbs_.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(bbs_.AcceptAndRunDoor({"show", dir_.file("iac.txt")}));
  ASSERT_TRUE(client.Expect("Say: ")) << client.data();
  EXPECT_NE(client.raw().find("A\xff\xff"
                              "B"),
            std::string::npos)
      << "doubled on the wire";
  EXPECT_NE(client.data().find("A\xff"
                               "B\r\n"),
            std::string::npos)
      << client.data();
  EXPECT_EQ(Count(client.data(), kIac), 1u);
  client.Send("\r\n");
  EXPECT_EQ(bbs_.WaitExit(), 0);
}

TEST_F(TelnetLineTest, CallerHangingUpMidPromptEndsTheDoorAndTheSysopSeesCarrierLost) {
  ScriptedClient client(bbs_.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(bbs_.AcceptAndRunDoor({}));
  client.Send(Iac(kDo, kEcho) + Iac(kDo, kSga));
  ASSERT_TRUE(client.Expect("Say: "));
  client.Send("half a li");
  ASSERT_TRUE(client.Expect("half a li"));
  client.Close();
  EXPECT_EQ(bbs_.WaitExit(), 0);
  std::string screen = bbs_.LocalScreen();
  const std::string goodbye = "\r\n\aCARRIER LOST!!";
  ASSERT_GE(screen.size(), goodbye.size()) << screen;
  EXPECT_EQ(screen.substr(screen.size() - goodbye.size()), goodbye) << screen;
}

TEST_F(TelnetLineTest, CallerHangingUpWhileTheDoorIsStuckSendingEndsTheDoor) {
  std::string big;
  // 0xFF in every line: what the door sends grows as it is escaped.
  for (int i = 0; i < 4000; ++i)
    big += "A long line \xff\xff\xff to fill every buffer on the way.\r\n";
  write_file(dir_.file("big.txt"), big);
  // Small kernel buffers on both sides: the file is many times what the line holds.
  ScriptedClient client(bbs_.port(), 4096);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(bbs_.AcceptAndRunDoor({"show", dir_.file("big.txt")}, 4096));
  ASSERT_TRUE(client.Expect("A long line"));
  // Reading nothing more: the socket fills up and the door waits to send the rest.
  ASSERT_EQ(bbs_.WaitStuckSending(client.fd()), "");
  client.Close();
  EXPECT_EQ(bbs_.WaitExit(), 0);
  EXPECT_NE(bbs_.LocalScreen().find("CARRIER LOST!!"), std::string::npos);
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Handle 0 with the socket as standard input and output: standard output is the
// caller's line, so there is no local screen to draw there a second time.
TEST_F(TelnetLineTest, SocketOnStandardInputAndOutputShowsEachScreenOnce) {
  ScriptedClient client(bbs_.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(bbs_.AcceptAndRun({TESTDOOR_BIN, dir_.file("DOOR32.SYS")}, true));
  client.Send(Iac(kDo, kEcho) + Iac(kDo, kSga));
  ASSERT_TRUE(client.Expect("Hello John Smith\r\nSay: ")) << client.data();
  client.Send("hi\r\n");
  ASSERT_TRUE(client.Expect("You said: HI\r\nSay: ")) << client.data();
  client.Send("\r\n");
  EXPECT_EQ(bbs_.WaitExit(), 0);
  bbs_.HangUp();
  EXPECT_TRUE(client.WaitEnd());
  std::string data = client.data();
  EXPECT_EQ(Occurrences(data, "Hello John Smith"), 1u) << data;
  EXPECT_EQ(Occurrences(data, "You said: HI"), 1u) << data;
  EXPECT_EQ(Occurrences(data, "Returning to system"), 1u) << data;
  // No screen control of a local screen (status rows, scroll region) either.
  EXPECT_EQ(data.find("\x1b[1;"), std::string::npos) << data;
  EXPECT_EQ(bbs_.Stderr(), "");
}

// velan denying a caller on a telnet socket hangs up: the BBS still holds the
// socket, so only the door's shutdown ends the call for the caller.
TEST_F(TelnetLineTest, VelanDenyingTheCallerEndsTheCallThoughTheBbsHoldsTheSocket) {
  tamb::ConfigRecord config;
  config.grace_period = 600;
  config.multinode = 'Y';
  tamb::set_text(config.files_path, dir_.path() + "/");
  tamb::set_text(config.time_zone, "EST");
  tamb::ConfigBytes config_bytes = tamb::encode_config(config);
  write_file(dir_.file("velan.cfg"), std::string(config_bytes.begin(), config_bytes.end()));
  tamb::ReservationRecord r;
  r.status = 'P';
  tamb::set_text(r.date, "20240101");
  r.start_seconds = 10 * 3600;
  tamb::set_text(r.holder, "Mary Jones");
  tamb::set_text(r.booked_by, "Mary Jones");
  std::string reservations;
  for (const auto& record : {tamb::header_record(), r}) {
    tamb::ReservationBytes b = tamb::encode_reservation(record);
    reservations.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  write_file(dir_.file("resv.dat"), reservations);

  ScriptedClient client(bbs_.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(bbs_.AcceptAndRun({"env", "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1",
                                 "FAKETIME=@2024-01-01 10:05:00", VELAN_BIN, dir_.file("velan.cfg"),
                                 dir_.file("resv.dat"), dir_.file("DOOR32.SYS")}));
  client.Send(Iac(kDo, kEcho) + Iac(kDo, kSga));
  ASSERT_TRUE(client.Expect("Please try back after 10:00 (EST).")) << client.data();
  ASSERT_TRUE(client.Expect("Press (Enter) to continue:"));
  client.Send(std::string("\r\0", 2));
  EXPECT_TRUE(client.WaitEnd()) << "the caller was not hung up";
  EXPECT_EQ(bbs_.WaitExit(), 0);
}

// Peak resident memory of a running process in KiB, from /proc/<pid>/status.
long PeakMemoryKib(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// A caller who floods the door with requests and never reads the answers: the
// door stops reading while its answers wait, so its memory stays flat, and once
// the caller reads again the door works through the rest and still answers.
TEST_F(TelnetLineTest, NegotiationFloodFromACallerWhoNeverReadsLeavesTheDoorsMemoryFlat) {
  ScriptedClient client(bbs_.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(bbs_.AcceptAndRunDoor({}));
  ASSERT_TRUE(client.Expect("Say: ")) << client.data();
  const long before_kib = PeakMemoryKib(bbs_.DoorPid());
  ASSERT_GT(before_kib, 0);

  // 40 MB of IAC DO TERMINAL-TYPE, each of which the door refuses with a WONT.
  const std::string request = Iac(kDo, kTtype);
  const size_t kFlood = (40u << 20) / request.size() * request.size();
  std::string chunk;
  while (chunk.size() < (64u << 10)) chunk += request;
  size_t sent = 0;
  // The stream goes on where the last send stopped, even inside a request.
  auto send_more = [&] {
    const size_t skip = sent % request.size();
    ssize_t n = ::send(client.fd(), chunk.data() + skip,
                       std::min(chunk.size() - skip, kFlood - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<size_t>(n);
    return n;
  };
  // Until all is sent, or the line has taken nothing for two seconds: the door
  // has stopped reading and every buffer on the way is full.
  while (sent < kFlood) {
    pollfd p{client.fd(), POLLOUT, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = send_more();
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
  }
  const long peak_kib = PeakMemoryKib(bbs_.DoorPid());
  std::printf("negotiation flood: %zu bytes taken, door peak %ld KiB (%ld KiB before)\n", sent,
              peak_kib, before_kib);
  EXPECT_LT(peak_kib - before_kib, 4 * 1024) << "the door kept what the caller did not read";
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak_kib, 8 * 1024);
#endif

  // The caller reads again and types a line behind the flood.
  std::string line = "hello\r\n";
  std::string tail;
  long long deadline = monotonic_ms() + 4 * kPatienceMs;
  size_t answers = 0;
  while (tail.find("You said: HELLO") == std::string::npos && monotonic_ms() < deadline) {
    if (sent == kFlood && !line.empty()) {
      ssize_t n = ::send(client.fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) line.erase(0, static_cast<size_t>(n));
    }
    pollfd p{client.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "the door ended the call";
    answers += static_cast<size_t>(n);
    tail.append(buffer, static_cast<size_t>(n));
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    // The rest of the flood follows as the door takes it.
    if (sent < kFlood) send_more();
  }
  EXPECT_NE(tail.find("You said: HELLO"), std::string::npos) << TelnetData(tail);
  // Every request was answered: WONT TERMINAL-TYPE, three bytes for three.
  EXPECT_GE(answers, kFlood);
  client.Send("\r\n");
  EXPECT_EQ(bbs_.WaitExit(), 0);
}

// ------------------------------------------------------------------ telnet in tmux

// Debian's telnet, in an 80 x 25 tmux pane of a tmux server of our own. What it
// writes to the screen is also kept in a file (through tee), to see the bytes.
class TelnetInTmux {
 public:
  TelnetInTmux(const TempDir& dir, int port) : dir_(dir) {
    static int count = 0;
    socket_ = "velantrix-kit-telnet-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    std::string command = "telnet 127.0.0.1 " + std::to_string(port) + " | tee " +
                          shell_quoted(dir_.file("telnet.out")) + "; echo telnet-ended; sleep 60";
    tmux("-f /dev/null new-session -d -x 80 -y 25 " + shell_quoted(command));
    socket_path_ = tmux("display -p '#{socket_path}'");
    while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
  }
  ~TelnetInTmux() {
    tmux("kill-server");
    if (!socket_path_.empty()) unlink(socket_path_.c_str());
  }
  TelnetInTmux(const TelnetInTmux&) = delete;
  TelnetInTmux& operator=(const TelnetInTmux&) = delete;

  void Type(const std::string& text) const { tmux("send-keys -l " + shell_quoted(text)); }
  void Press(const std::string& key) const { tmux("send-keys " + key); }
  std::string Screen() const { return tmux("capture-pane -p"); }
  std::string Shown() const { return read_file(dir_.file("telnet.out")); }

 private:
  std::string tmux(const std::string& arguments) const {
    return command_output("env -u TMUX tmux -L " + socket_ + " " + arguments);
  }
  const TempDir& dir_;
  std::string socket_;
  std::string socket_path_;
};

TEST_F(TelnetLineTest, TelnetClientInATerminalTypesLinesAsTyped) {
  write_file(dir_.file("iac.txt"),
             "A\xff"
             "B\r\n");
  TelnetInTmux telnet(dir_, bbs_.port());
  ASSERT_TRUE(bbs_.AcceptAndRunDoor({"show", dir_.file("iac.txt")}));
  ASSERT_TRUE(wait_for([&] { return telnet.Shown().find("Say: ") != std::string::npos; }))
      << telnet.Screen();
  telnet.Type("hello there");
  telnet.Press("Enter");
  ASSERT_TRUE(wait_for([&] {
    return telnet.Shown().find("You said: HELLO THERE\r\nSay: ") != std::string::npos;
  })) << telnet.Screen();
  telnet.Type("second line");
  telnet.Press("Enter");
  ASSERT_TRUE(wait_for([&] {
    return telnet.Shown().find("You said: SECOND LINE\r\nSay: ") != std::string::npos;
  })) << telnet.Screen();
  // The door's WILL ECHO left echoing to the door: the pane shows each line once.
  std::string pane = telnet.Screen();
  size_t first = pane.find("hello there");
  ASSERT_NE(first, std::string::npos) << pane;
  EXPECT_EQ(pane.find("hello there", first + 1), std::string::npos) << "echoed twice:\n" << pane;
  telnet.Press("Enter");
  EXPECT_EQ(bbs_.WaitExit(), 0);

  // The door echoed what was typed, once, and nothing else came in with it.
  std::string shown = telnet.Shown();
  EXPECT_NE(shown.find("Say: hello there\r\nYou said: HELLO THERE\r\nSay: second line\r\n"),
            std::string::npos)
      << shown;
  std::string screen = bbs_.LocalScreen();
  EXPECT_NE(screen.find("Say: hello there\r\nYou said: HELLO THERE\r\nSay: second line\r\n"
                        "You said: SECOND LINE\r\nSay: \r\n"),
            std::string::npos)
      << screen;
  // telnet decoded the door's IAC IAC into the one byte of the file.
  EXPECT_NE(shown.find("A\xff"
                       "B\r\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(Count(shown, kIac), 1u) << shown;
}

}  // namespace
