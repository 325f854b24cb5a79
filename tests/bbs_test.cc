// The doors run as a BBS runs them, with the Debian telnet client as the caller in
// a tmux pane of 80 by 25:
//   - a Linux BBS that bridges a TCP connection to a door on a pty: socat listens
//     on 127.0.0.1 and runs the door behind a pty, DOOR.SYS says COM1:;
//   - a socket BBS: the test accepts the connection and hands the socket to the
//     door as an inherited descriptor named in DOOR32.SYS (comm type 2, telnet).
// One scenario for both: Alice books the board with mobra, Bob logs on while her
// reservation is active and velan refuses him and hangs up, then Alice logs on and
// her reservation is honoured. Every door runs under faketime.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/reservation_file.h"
#include "testing/caller.h"
#include "testing/telnet_caller.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using testing_support::Background;
using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::on_path;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TelnetCaller;
using testing_support::TempDir;
using testing_support::write_file;

using Clock = std::chrono::steady_clock;

constexpr char kBookingTime[] = "2024-06-01 10:05:00";  // a Saturday
constexpr char kBobLogon[] = "2024-06-01 11:03:00";     // inside Alice's grace period
constexpr char kAliceLogon[] = "2024-06-01 11:04:00";

enum class BbsKind { kSocatPty, kDoor32Socket };

void PrintTo(BbsKind kind, std::ostream* os) {
  *os << (kind == BbsKind::kSocatPty ? "socat pty, DOOR.SYS" : "DOOR32.SYS socket");
}

std::string KindName(const ::testing::TestParamInfo<BbsKind>& info) {
  return info.param == BbsKind::kSocatPty ? "SocatPtyDoorSys" : "Door32Socket";
}

class BbsTest : public ::testing::TestWithParam<BbsKind> {
 protected:
  void SetUp() override {
    for (const char* tool : {"telnet", "tmux", "socat", "faketime"})
      if (!on_path(tool)) {
        SKIP_UNLESS_CI(tool << " is not installed (scripts/setup installs it)");
      }
    // The sysop's configuration, compiled with kilto as a sysop does.
    write_file(dir_.file("velan.txt"), "path to files " + dir_.path() +
                                           "/\n"
                                           "grace period 10\n"
                                           "time zone EST\n"
                                           "multinode system\n");
    auto kilto = run_program({KILTO_BIN, "velan.txt", "velan.cfg"}, dir_.path());
    ASSERT_EQ(kilto.status, 0) << kilto.out;
    ASSERT_EQ(read_file(dir_.file("velan.cfg")).size(), 2054u) << kilto.out;
  }

  // Runs one door for one caller the way the BBS of this test runs doors; `drive`
  // plays the caller. Returns the door's exit status (through socat for the pty).
  template <typename Drive>
  int Session(const std::string& door, const std::string& caller, const std::string& when,
              Drive drive) {
    const std::string node_dir = dir_.file("call" + std::to_string(++calls_));
    mkdir(node_dir.c_str(), 0755);
    const int port = testing_support::free_port();
    EXPECT_GT(port, 0);
    const std::string door_bin = door == "mobra" ? MOBRA_BIN : VELAN_BIN;
    if (GetParam() == BbsKind::kSocatPty)
      return SocatSession(door_bin, caller, when, node_dir, port, drive);
    return Door32Session(door_bin, caller, when, node_dir, port, drive);
  }

  template <typename Drive>
  int SocatSession(const std::string& door_bin, const std::string& caller, const std::string& when,
                   const std::string& node_dir, int port, Drive drive) {
    write_file(node_dir + "/DOOR.SYS", DoorSys(caller));
    // The door command of the BBS, as a script: socat splits EXEC's text at blanks.
    const std::string script = node_dir + "/door.sh";
    // libfaketime itself rather than the faketime wrapper, whose shared-memory
    // files outlive a killed run and make a later wrapper with that pid fail.
    write_file(script, "#!/bin/sh\ncd " + dir_.path() +
                           "\nLD_PRELOAD='/usr/$LIB/faketime/libfaketime.so.1' FAKETIME='@" + when +
                           "' exec " + door_bin + " velan.cfg reserve.dat " + node_dir +
                           "/DOOR.SYS\n");
    chmod(script.c_str(), 0755);
    Background socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                      "EXEC:" + script + ",pty,raw,echo=0"},
                     node_dir + "/socat.log");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!testing_support::listening(port) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(testing_support::listening(port)) << read_file(node_dir + "/socat.log");
    TelnetCaller telnet(port);
    EXPECT_TRUE(telnet.started());
    drive(telnet);
    const int status = socat.wait_exit(15000);
    last_screen_ = telnet.screen();
    last_log_ = read_file(node_dir + "/socat.log");
    return status;
  }

  template <typename Drive>
  int Door32Session(const std::string& door_bin, const std::string& caller, const std::string& when,
                    const std::string& node_dir, int port, Drive drive) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    TelnetCaller telnet(port);
    EXPECT_TRUE(telnet.started());
    // Bounded accept: the listener is polled, not waited on for ever.
    fcntl(listener, F_SETFL, O_NONBLOCK);
    int line = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line < 0 && Clock::now() < deadline) {
      line = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (line < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(listener);
    EXPECT_GE(line, 0) << "telnet did not connect";
    if (line < 0) return -1;
    write_file(node_dir + "/DOOR32.SYS", Door32Sys(caller, line));

    CallerOptions options;
    options.argv = {door_bin, "velan.cfg", "reserve.dat", node_dir + "/DOOR32.SYS"};
    options.cwd = dir_.path();
    options.faketime = when;
    options.inherit_fds = {line};
    options.env = {"TERM=dumb"};
    auto door = std::make_unique<Caller>(options);
    close(line);  // the door holds the connection now
    drive(telnet);
    const int status = door->wait_exit(15000);
    last_screen_ = telnet.screen();
    last_log_ = door->sysop_output();
    return status;
  }

  // DOOR.SYS of a remote caller on COM1 with 60 minutes left, level 10, no paging
  // trouble (23 lines).
  static std::string DoorSys(const std::string& caller) {
    const std::vector<std::string> lines = {
        "COM1:",    "2400", "8",           "1",        "19200",    "Y",      "Y",   "Y",
        "Y",        caller, "Springfield", "555-1234", "555-1234", "SECRET", "10",  "10",
        "05/31/24", "3600", "60",          "GR",       "23",       "N",      "1",   "1",
        "12/31/99", "1",    "Z",           "0",        "0",        "0",      "9999"};
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    return text;
  }

  // DOOR32.SYS: telnet (2) on the inherited socket, ANSI, node 1.
  static std::string Door32Sys(const std::string& caller, int socket_fd) {
    const std::vector<std::string> lines = {
        "2", std::to_string(socket_fd), "38400", "Test BBS", "1", caller, caller, "10", "60", "1",
        "1"};
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    return text;
  }

  std::vector<tamb::ReservationRecord> Reservations() {
    const std::string bytes = read_file(dir_.file("reserve.dat"));
    std::vector<tamb::ReservationRecord> records;
    for (size_t at = 0; at + tamb::kReservationRecordSize <= bytes.size();
         at += tamb::kReservationRecordSize)
      records.push_back(
          tamb::decode_reservation(reinterpret_cast<const uint8_t*>(bytes.data() + at)));
    return records;
  }

  // Status of Alice's 11:00 reservation today; 0 when there is none.
  char AliceStatus() {
    char status = 0;
    for (const auto& r : Reservations()) {
      if (tamb::text_of(r.holder) == "Alice Holder" && tamb::text_of(r.date) == "20240601" &&
          r.start_seconds == 11 * 3600)
        status = r.status;
    }
    return status;
  }

  TempDir dir_;
  int calls_ = 0;
  std::string last_screen_;
  std::string last_log_;
};

TEST_P(BbsTest, BookingThenAnotherCallerIsRefusedThenTheHolderIsHonoured) {
  // Alice books 11:00 today with mobra.
  int status = Session("mobra", "Alice Holder", kBookingTime, [](TelnetCaller& t) {
    ASSERT_TRUE(t.wait_for("Mobrasta 02.18.92")) << t.screen();
    ASSERT_TRUE(t.wait_for("All times are for the EST time zone.")) << t.screen();
    ASSERT_TRUE(t.wait_for("Press (Enter) to continue:")) << t.screen();
    t.type_line("");
    ASSERT_TRUE(t.wait_for("Your choice?")) << t.screen();
    t.type_line("R");
    ASSERT_TRUE(t.wait_for("(MM/DD/YY): ")) << t.screen();
    t.type_line("06/01/24");
    ASSERT_TRUE(t.wait_for("(HH:MM): ")) << t.screen();
    t.type_line("11:00");
    ASSERT_TRUE(t.wait_for("Is this information correct (N/y)?")) << t.screen();
    t.type_line("Y");
    // The pause after the booking and the menu's empty answer take her back.
    ASSERT_TRUE(t.wait_for("Your choice?", 2)) << t.screen();
    EXPECT_TRUE(t.enter_until_hung_up()) << t.screen();
  });
  EXPECT_EQ(status, 0) << last_screen_ << last_log_;
  ASSERT_EQ(AliceStatus(), 'P') << last_screen_;
  EXPECT_NE(read_file(dir_.file("tamb.log")).find("Alice Holder has reserved this board"),
            std::string::npos)
      << read_file(dir_.file("tamb.log"));

  // Bob logs on at 11:03: the board is Alice's, he is told so and hung up on.
  status = Session("velan", "Bob Other", kBobLogon, [](TelnetCaller& t) {
    ASSERT_TRUE(t.wait_for("Velantrix 02.18.92")) << t.screen();
    ASSERT_TRUE(t.wait_for("has been reserved for use by someone else.")) << t.screen();
    ASSERT_TRUE(
        t.wait_for("Please try back after 11:00 (EST).  Remember the grace period of "
                   "10 minutes."))
        << t.screen();
    EXPECT_TRUE(t.enter_until_hung_up()) << t.screen();
  });
  EXPECT_EQ(status, 0) << last_screen_ << last_log_;
  EXPECT_NE(last_screen_.find("Welcome to "), std::string::npos) << last_screen_;
  EXPECT_EQ(last_screen_.find("will now be honored"), std::string::npos) << last_screen_;
  EXPECT_EQ(AliceStatus(), 'P');
  EXPECT_NE(read_file(dir_.file("tamb.log")).find("Bob Other, denied access, reservation active"),
            std::string::npos)
      << read_file(dir_.file("tamb.log"));

  // Alice logs on at 11:04: her reservation is honoured and marked as used.
  status = Session("velan", "Alice Holder", kAliceLogon, [](TelnetCaller& t) {
    ASSERT_TRUE(t.wait_for("Velantrix 02.18.92")) << t.screen();
    ASSERT_TRUE(t.wait_for("Your reservation for this board will now be honored.  Thank you"))
        << t.screen();
    EXPECT_TRUE(t.enter_until_hung_up()) << t.screen();
  });
  EXPECT_EQ(status, 0) << last_screen_ << last_log_;
  EXPECT_EQ(last_screen_.find("reserved for use by someone else"), std::string::npos)
      << last_screen_;
  EXPECT_EQ(AliceStatus(), 'I');
  EXPECT_NE(read_file(dir_.file("tamb.log")).find("Alice Holder, reservation honored"),
            std::string::npos)
      << read_file(dir_.file("tamb.log"));
}

INSTANTIATE_TEST_SUITE_P(LinuxBbs, BbsTest,
                         ::testing::Values(BbsKind::kSocatPty, BbsKind::kDoor32Socket), KindName);

}  // namespace
