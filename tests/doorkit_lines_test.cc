// The door kit end to end over real lines: testdoor (and velan) on a pty pair as
// the modem's tty, and on a socket pair as the stream a Linux BBS hands its doors.
// The test is the modem or the BBS on the other end; the door's standard output,
// when it is not the line, is a pipe read as the sysop's local screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "testing/caller.h"
#include "testing/site_config.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::DoorProcess;
using testing_support::kPatienceMs;
using testing_support::LineKind;
using testing_support::monotonic_ms;
using testing_support::TempDir;
using testing_support::wait_stuck_sending;
using testing_support::write_file;

// One end of a descriptor the test reads like a terminal program: waits for text,
// types, and sees the end of the line.
class LineEnd {
 public:
  explicit LineEnd(int fd) : fd_(fd) {}
  ~LineEnd() { close(); }
  LineEnd(const LineEnd&) = delete;
  LineEnd& operator=(const LineEnd&) = delete;

  int fd() const { return fd_; }
  const std::string& received() const { return received_; }
  // What arrived after the last match.
  std::string since_match() const { return received_.substr(match_end_); }
  bool ended() const { return ended_; }

  bool expect(std::string_view text, int timeout_ms = kPatienceMs) {
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
      size_t at = received_.find(text, match_end_);
      if (at != std::string::npos) {
        match_end_ = at + text.size();
        return true;
      }
      if (ended_ || !read_some(deadline)) return false;
    }
  }
  // True when the other end closed or shut down within the time.
  bool wait_end(int timeout_ms = kPatienceMs) {
    long long deadline = monotonic_ms() + timeout_ms;
    while (!ended_) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  void type(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "the line took nothing: " << std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // False on time-out.
  bool read_some(long long deadline) {
    long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      received_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ended_ = true;  // end of file, or EIO on a pty master whose slave is gone
    }
    return true;
  }

  int fd_;
  std::string received_;
  size_t match_end_ = 0;
  bool ended_ = false;
};

std::string DropText(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// DOOR32.SYS for John Smith on node 2: comm type 1 (serial) or 2 (telnet) with the
// handle the door inherits.
std::string Door32Sys(int comm_type, int handle) {
  return DropText({std::to_string(comm_type), std::to_string(handle), "38400", "Testboard", "1",
                   "John Smith", "JS", "50", "60", "1", "2"});
}

// DOOR.SYS for John Smith with 60 minutes left on node 2; COM0: is local.
std::string DoorSys(const char* com, const char* page_length = "24") {
  return DropText({com,        "38400",      "8",    "2",   "38400",     "Y",      "N",   "Y",
                   "Y",        "John Smith", "Town", "555", "555",       "secret", "50",  "10",
                   "01-01-24", "3600",       "60",   "GR",  page_length, "N",      "1",   "1",
                   "12-31-99", "1",          "X",    "0",   "0",         "0",      "9999"});
}

// Ten readings of a dead line, nine ticks apart, take at least 81 ticks (4.4 s)
// after the first. A hang-up that a pty or socket reports ends the door on its
// own, long before that, however loaded the machine.
constexpr long long kTenReadingsMs = 81LL * 1000 * 65536 / 1193182;

int OpenCloexec(const char* path, int flags) {
  return ::open(path, flags | O_CLOEXEC, 0600);  // a mode, for fortify: flags is not known here
}

// ------------------------------------------------------------------ the modem's tty

// A pty pair: the door's line is the slave, as the tty of a modem; the test is the
// modem on the master and keeps a second descriptor of the slave to look at its
// modes. The door's standard output is a pipe: the sysop's local screen.
class TtyLineTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(const std::vector<std::string>& arguments) {
    int master = -1;
    ASSERT_EQ(openpty(&master, &slave_, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    modem_ = std::make_unique<LineEnd>(master);
    // As a BBS might leave it: 2400 baud, two stop bits, cooked, echoing.
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    t.c_cflag |= CSTOPB;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    write_file(dir_.file("DOOR32.SYS"), Door32Sys(1, slave_));

    int screen[2];
    ASSERT_EQ(pipe2(screen, O_CLOEXEC), 0);
    screen_ = std::make_unique<LineEnd>(screen[0]);
    int null_in = OpenCloexec("/dev/null", O_RDONLY);
    int err = OpenCloexec(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<std::string> argv = {TESTDOOR_BIN, dir_.file("DOOR32.SYS")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    door_ = std::make_unique<DoorProcess>(argv, null_in, screen[1], err, std::vector<int>{slave_},
                                          dir_.path());
    ::close(screen[1]);
    ::close(null_in);
    ::close(err);
  }
  void TearDown() override {
    if (slave_ >= 0) ::close(slave_);
  }

  TempDir dir_;
  int slave_ = -1;
  termios before_{};
  std::unique_ptr<LineEnd> modem_;
  std::unique_ptr<LineEnd> screen_;
  std::unique_ptr<DoorProcess> door_;
};

TEST_F(TtyLineTest, DoorRunsTheLineRawAndGivesTheModesBackWhenItEnds) {
  ASSERT_TRUE(modem_->expect("Hello John Smith\r\n")) << modem_->received();
  ASSERT_TRUE(modem_->expect("Say: "));

  termios during{};
  ASSERT_EQ(tcgetattr(slave_, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(during.c_oflag & OPOST, 0u);
  EXPECT_EQ(cfgetospeed(&during), B2400) << "the speed is the BBS's";
  EXPECT_EQ(cfgetispeed(&during), B2400);
  EXPECT_EQ(during.c_cflag & (CSIZE | CSTOPB | PARENB),
            before_.c_cflag & (CSIZE | CSTOPB | PARENB));

  // Raw both ways: the CR reaches the door as CR (no ICRNL, no tty echo), and the
  // door's CR LF arrives as it was sent (no ONLCR).
  modem_->type("hello\r");
  ASSERT_TRUE(modem_->expect("hello\r\nYou said: HELLO\r\nSay: ")) << modem_->received();
  EXPECT_EQ(modem_->received().find("hellohello"), std::string::npos) << "the tty echoed too";
  EXPECT_EQ(modem_->received().find("\r\r\n"), std::string::npos);

  modem_->type("\r");
  EXPECT_EQ(door_->wait_exit(), 0);
  EXPECT_TRUE(modem_->expect("Returning to system, Please wait...")) << modem_->received();

  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(after.c_oflag, before_.c_oflag);
  EXPECT_EQ(after.c_cflag, before_.c_cflag);
  EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before_.c_cc[VTIME]);
  EXPECT_EQ(cfgetospeed(&after), B2400);
  // The open file description is shared with the BBS: its flags come back too.
  EXPECT_EQ(fcntl(slave_, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(TtyLineTest, CallerHangingUpMidPromptEndsTheDoorAndOnlyTheSysopSeesCarrierLost) {
  ASSERT_TRUE(modem_->expect("Say: "));
  ASSERT_TRUE(screen_->expect("Say: ")) << screen_->received();
  modem_->type("abc");
  ASSERT_TRUE(modem_->expect("abc"));
  modem_->close();  // the modem hangs up in the middle of the line
  const long long hung_up_at = monotonic_ms();

  EXPECT_EQ(door_->wait_exit(), 0);
  EXPECT_LT(monotonic_ms() - hung_up_at, kTenReadingsMs) << "the hang-up was not taken as it came";
  ASSERT_TRUE(screen_->wait_end());
  const std::string goodbye = "\r\n\aCARRIER LOST!!";
  std::string shown = screen_->since_match();
  ASSERT_GE(shown.size(), goodbye.size()) << shown;
  EXPECT_EQ(shown.substr(shown.size() - goodbye.size()), goodbye) << shown;
  EXPECT_EQ(screen_->received().find("Returning to system"), std::string::npos);
}

// A file far larger than the line holds, shown to a caller who reads none of it:
// the door is stuck sending when the modem hangs up.
std::string BigFile() {
  std::string text;
  for (int i = 0; i < 4000; ++i)
    text += "A long file line to fill every buffer on the way out.\r\n";
  return text;
}

class TtyLineBlockedTest : public TtyLineTest {
 protected:
  void SetUp() override {
    write_file(dir_.file("big.txt"), BigFile());
    Start({"show", dir_.file("big.txt")});
  }
};

TEST_F(TtyLineBlockedTest, CallerHangingUpWhileTheDoorIsStuckSendingEndsTheDoor) {
  ASSERT_TRUE(modem_->expect("A long file line")) << modem_->received();
  ASSERT_TRUE(screen_->expect("A long file line"));
  // Nothing more is read: the pty fills up and the door waits to send the rest.
  ASSERT_EQ(wait_stuck_sending(*door_, slave_, modem_->fd()), "");
  modem_->close();
  // The sysop's screen is read on while the door ends: a full pipe would hold the
  // door in its last write to the screen, the goodbye, however well it ended.
  ASSERT_TRUE(screen_->wait_end());
  EXPECT_EQ(door_->wait_exit(), 0);
  EXPECT_NE(screen_->received().find("\r\n\aCARRIER LOST!!"), std::string::npos);
}

// The door on the pty as its standard input and output (the BBS runs doors on a
// pty it bridges to the caller): the pty is the door's controlling terminal, so
// the hang-up also comes as SIGHUP.
TEST(PtyOnStandardInputTest, CallerHangingUpMidPromptEndsTheDoor) {
  TempDir dir;
  write_file(dir.file("DOOR.SYS"), DoorSys("COM1:"));
  CallerOptions options;
  options.argv = {TESTDOOR_BIN, dir.file("DOOR.SYS")};
  options.cwd = dir.path();
  options.line = LineKind::kPty;
  Caller caller(options);
  ASSERT_TRUE(caller.expect("Hello John Smith"));
  ASSERT_TRUE(caller.expect("Say: "));
  caller.type("hi\r");
  ASSERT_TRUE(caller.expect("You said: HI\r\nSay: ")) << caller.received();
  caller.hang_up();
  EXPECT_EQ(caller.wait_exit(kPatienceMs), 0) << caller.sysop_output();
}

// ------------------------------------------------------------------ the stream

// testdoor with a socket pair on its standard input and output (DOOR.SYS COM1:);
// the test is the caller on the other end.
class StreamLineTest : public ::testing::Test {
 protected:
  void Start(bool bbs_keeps_a_duplicate) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    caller_ = std::make_unique<LineEnd>(sv[0]);
    write_file(dir_.file("DOOR.SYS"), DoorSys("COM1:"));
    int err = OpenCloexec(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    door_ =
        std::make_unique<DoorProcess>(std::vector<std::string>{TESTDOOR_BIN, dir_.file("DOOR.SYS")},
                                      sv[1], sv[1], err, std::vector<int>{}, dir_.path());
    ::close(err);
    if (bbs_keeps_a_duplicate) {
      bbs_copy_ = sv[1];
    } else {
      ::close(sv[1]);
    }
  }
  void TearDown() override {
    if (bbs_copy_ >= 0) ::close(bbs_copy_);
  }

  TempDir dir_;
  std::unique_ptr<LineEnd> caller_;
  std::unique_ptr<DoorProcess> door_;
  int bbs_copy_ = -1;
};

TEST_F(StreamLineTest, CallerHangingUpMidPromptEndsTheDoorAndNothingMoreIsSent) {
  Start(false);
  ASSERT_TRUE(caller_->expect("Hello John Smith\r\n"));
  caller_->type("one\r");
  ASSERT_TRUE(caller_->expect("one\r\nYou said: ONE\r\nSay: ")) << caller_->received();
  caller_->type("tw");
  ASSERT_TRUE(caller_->expect("tw"));
  // The caller's side of the line ends; what the door might still send would
  // arrive on the half that stays open.
  ASSERT_EQ(shutdown(caller_->fd(), SHUT_WR), 0);

  EXPECT_EQ(door_->wait_exit(), 0);
  EXPECT_TRUE(caller_->wait_end());
  EXPECT_EQ(caller_->since_match(), "") << "sent after the hang-up";
}

TEST_F(StreamLineTest, CallerClosingTheLineMidPromptEndsTheDoor) {
  Start(false);
  ASSERT_TRUE(caller_->expect("Say: "));
  caller_->close();
  const long long hung_up_at = monotonic_ms();
  EXPECT_EQ(door_->wait_exit(), 0);
  EXPECT_LT(monotonic_ms() - hung_up_at, kTenReadingsMs) << "the hang-up was not taken as it came";
}

TEST_F(StreamLineTest, CallerClosingWhileTheBbsHoldsADuplicateEndsTheDoor) {
  Start(true);
  ASSERT_TRUE(caller_->expect("Say: "));
  caller_->type("x");
  ASSERT_TRUE(caller_->expect("x"));
  caller_->close();
  EXPECT_EQ(door_->wait_exit(), 0);
}

// The big file shown on the stream, paging off, to a caller who reads only the
// greeting: the door is stuck sending.
class StreamLineBlockedTest : public StreamLineTest {
 protected:
  void SetUp() override {
    write_file(dir_.file("big.txt"), BigFile());
    write_file(dir_.file("DOOR.SYS"), DoorSys("COM1:", "0"));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    caller_ = std::make_unique<LineEnd>(sv[0]);
    int err = OpenCloexec(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    door_ = std::make_unique<DoorProcess>(
        std::vector<std::string>{TESTDOOR_BIN, dir_.file("DOOR.SYS"), "show",
                                 dir_.file("big.txt")},
        sv[1], sv[1], err, std::vector<int>{}, dir_.path());
    ::close(err);
    bbs_copy_ = sv[1];  // the BBS keeps the call: only the caller's end goes
    ASSERT_TRUE(caller_->expect("Hello John Smith\r\n"));
    ASSERT_EQ(wait_stuck_sending(*door_, bbs_copy_, caller_->fd()), "");
  }
};

TEST_F(StreamLineBlockedTest, CallerHangingUpWhileTheDoorIsStuckSendingEndsTheDoor) {
  caller_->close();
  EXPECT_EQ(door_->wait_exit(), 0);
}

TEST_F(StreamLineBlockedTest, CallerReadingAgainGetsTheWholeFileInOrderAndThePrompt) {
  ASSERT_TRUE(caller_->expect("\r\n" + BigFile() + "Say: ")) << caller_->received().size();
  EXPECT_TRUE(door_->running());
  caller_->type("\r");
  EXPECT_EQ(door_->wait_exit(), 0);
}

// velan denying a caller hangs up: on a socket the BBS also holds, only a shutdown
// ends the line for the caller, and the caller sees it end while nothing else has
// closed the BBS's copy.
class VelanStreamTest : public ::testing::Test {
 protected:
  VelanStreamTest() {
    config_.grace_period = 600;
    config_.multinode = 'Y';
    tamb::set_text(config_.files_path, dir_.path() + "/");
    tamb::set_text(config_.time_zone, "EST");
    testing_support::write_config(dir_.file("velan.cfg"), config_);
    std::string reservations = Bytes(tamb::header_record());
    tamb::ReservationRecord r;
    r.status = 'P';
    tamb::set_text(r.date, "20240101");
    r.start_seconds = 10 * 3600;
    tamb::set_text(r.holder, "Mary Jones");
    tamb::set_text(r.booked_by, "Mary Jones");
    reservations += Bytes(r);
    write_file(dir_.file("resv.dat"), reservations);
    write_file(dir_.file("DOOR.SYS"), DoorSys("COM1:"));
  }
  static std::string Bytes(const tamb::ReservationRecord& r) {
    tamb::ReservationBytes b = tamb::encode_reservation(r);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

  TempDir dir_;
  tamb::ConfigRecord config_;
};

TEST_F(VelanStreamTest, DenyingTheCallerShutsTheLineDownThoughTheBbsHoldsADuplicate) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  LineEnd caller(sv[0]);
  int bbs_copy = sv[1];
  int err = OpenCloexec(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  DoorProcess velan(
      {"env", "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1", "FAKETIME=@2024-01-01 10:05:00",
       VELAN_BIN, dir_.file("velan.cfg"), dir_.file("resv.dat"), dir_.file("DOOR.SYS")},
      sv[1], sv[1], err, {}, dir_.path());
  ::close(err);

  ASSERT_TRUE(caller.expect("Please try back after 10:00 (EST).")) << caller.received();
  ASSERT_TRUE(caller.expect("Press (Enter) to continue:"));
  caller.type("\r");
  EXPECT_TRUE(caller.wait_end()) << "the caller was not hung up";
  EXPECT_EQ(velan.wait_exit(), 0);
  ::close(bbs_copy);
}

// ------------------------------------------------------------------ the sysop's shell

// F5 on the local keyboard (a terminal of its own) while the caller is on a line
// handed over in DOOR32.SYS: the shell and what it runs hold no descriptor of the
// caller's line, so a caller is never kept on by something the sysop started.
TEST(SysopShellTest, ShellStartedWithF5HoldsNoDescriptorOfTheCallersLine) {
  struct Line {
    const char* name;
    int comm_type;
  };
  for (const Line& line : {Line{"serial tty", 1}, Line{"telnet socket", 2}}) {
    SCOPED_TRACE(line.name);
    TempDir dir;
    // The caller's line: the door's end is `door_end`, the test is the other.
    int door_end = -1, caller_fd = -1;
    std::string door_end_name;
    if (line.comm_type == 1) {
      ASSERT_EQ(openpty(&caller_fd, &door_end, nullptr, nullptr, nullptr), 0);
      door_end_name = ptsname(caller_fd);
    } else {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      caller_fd = sv[0];
      door_end = sv[1];
      struct stat st {};
      ASSERT_EQ(fstat(door_end, &st), 0);
      door_end_name = "socket:[" + std::to_string(st.st_ino) + "]";
    }
    fcntl(caller_fd, F_SETFD, FD_CLOEXEC);
    fcntl(door_end, F_SETFD, FD_CLOEXEC);
    LineEnd caller(caller_fd);
    // The sysop's console: a terminal on the door's standard input and output.
    int console_fd = -1, console_slave = -1;
    winsize size{25, 80, 0, 0};
    ASSERT_EQ(openpty(&console_fd, &console_slave, nullptr, nullptr, &size), 0);
    fcntl(console_fd, F_SETFD, FD_CLOEXEC);
    fcntl(console_slave, F_SETFD, FD_CLOEXEC);
    LineEnd console(console_fd);

    write_file(dir.file("DOOR32.SYS"), Door32Sys(line.comm_type, door_end));
    const std::string listing = dir.file("fds.txt");
    write_file(dir.file("shell.sh"), "#!/bin/sh\nls -l /proc/$$/fd > '" + listing + "'\n");
    ASSERT_EQ(chmod(dir.file("shell.sh").c_str(), 0700), 0);
    int err = OpenCloexec(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    DoorProcess door({"env", "COMSPEC=" + dir.file("shell.sh"), "TERM=xterm", "LANG=C.UTF-8",
                      "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1",
                      "FAKETIME=@2024-01-01 10:05:00", TESTDOOR_BIN, dir.file("DOOR32.SYS")},
                     console_slave, console_slave, err, {door_end}, dir.path());
    ::close(err);
    ::close(console_slave);

    ASSERT_TRUE(caller.expect("Say: ")) << caller.received();
    console.type("\x1b[15~");  // F5
    ASSERT_TRUE(caller.expect("Sysop has returned.")) << caller.received();
    const std::string fds = testing_support::read_file(listing);
    EXPECT_NE(fds.find("0 -> /dev/pts/"), std::string::npos) << "the shell did not run:\n"
                                                              << fds;
    EXPECT_EQ(fds.find("-> " + door_end_name + "\n"), std::string::npos)
        << "the shell holds the caller's line (" << door_end_name << "):\n"
        << fds;
    caller.type(line.comm_type == 1 ? "\r" : "\r\n");
    EXPECT_EQ(door.wait_exit(), 0);
    ::close(door_end);
  }
}

}  // namespace
