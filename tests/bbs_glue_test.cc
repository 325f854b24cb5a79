// What a Linux BBS that owns the caller's connection learns from the doors and
// does with it: the sysop's text kept off a caller whose pty or socket is also
// the doors' standard error, and the decision that the BBS's glue acts on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/reservation_file.h"
#include "testing/caller.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::file_exists;
using testing_support::LineKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string Record(const char* holder, const char* date, int hour, int minute) {
  tamb::ReservationRecord r;
  r.status = 'P';
  tamb::set_text(r.date, date);
  r.start_seconds = hour * 3600 + minute * 60;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  const auto bytes = tamb::encode_reservation(r);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string Reservations(const char* holder, int hour, int minute) {
  const auto header = tamb::encode_reservation(tamb::header_record());
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) +
         Record(holder, "20240101", hour, minute);
}

// ENiGMA's DOOR32.SYS in its stdio mode: comm type 2 with a handle that is no
// socket of the door's.
std::string Door32Sys(const std::string& name) {
  std::string text;
  for (const std::string& l :
       {std::string("2"), std::string("-1"), std::string("38400"), std::string("Testboard"),
        std::string("1"), name, std::string("JS"), std::string("50"), std::string("546"),
        std::string("1"), std::string("2")})
    text += l + "\r\n";
  return text;
}

// A BBS that listens for its door on 127.0.0.1 (ENiGMA's `io: socket` with
// {srvPort}) and relays its caller: accepts the door, reads what the caller would
// see, types for the caller.
class DoorListener {
 public:
  DoorListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(address.sin_port);
  }
  ~DoorListener() {
    if (door_ >= 0) ::close(door_);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  bool accept_door(int timeout_ms = 10000) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    door_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return door_ >= 0;
  }
  // Reads until `text` has arrived (true) or the door closed or 10 s passed.
  bool expect(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen_.find(text, matched_) == std::string::npos) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0 || !read_some(left)) return false;
    }
    matched_ = screen_.find(text, matched_) + text.size();
    return true;
  }
  // True once the door has closed its connection.
  bool closed_by_door() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
      if (!read_some(100) && eof_) return true;
    return false;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(::send(door_, keys.data(), keys.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(keys.size()));
  }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some(int timeout_ms) {
    struct pollfd p = {door_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::read(door_, buffer, sizeof buffer);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  int door_ = -1;
  int port_ = 0;
  bool eof_ = false;
  std::string screen_;
  size_t matched_ = 0;
};

TEST(ConnectLine, TheDoorConnectsToTheBbsThatListensAndTheBbsIsToldOfTheRefusal) {
  TempDir dir;
  write_file(dir.file("DOOR32.SYS"), Door32Sys("John Smith"));
  write_file(dir.file("resv.dat"), Reservations("Mary Jones", 10, 0));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    DoorListener bbs;
    const std::string where = host + ":" + std::to_string(bbs.port());
    CallerOptions options;
    options.argv = {VELAN_BIN, "none.cfg", "resv.dat", "DOOR32.SYS", "--line",
                    "connect:" + where, "--result", "res"};
    options.cwd = dir.path();
    options.faketime = "2024-01-01 10:05:30";
    const std::string log = dir.file("sysop.log");
    options.env = {"TERM=dumb", "VELANTRIX_SYSOP_LOG=" + log};
    Caller velan(options);  // its own standard input and output are not the caller's
    ASSERT_TRUE(bbs.accept_door()) << velan.sysop_output();
    ASSERT_TRUE(bbs.expect("has been reserved for use by someone else.")) << bbs.screen();
    ASSERT_TRUE(bbs.expect("Press (Enter) to continue:"));
    EXPECT_EQ(read_file(dir.file("res")), "refused\n");
    bbs.type("\r");
    EXPECT_TRUE(bbs.closed_by_door());
    EXPECT_EQ(velan.wait_exit(), 0);
    const std::string sysop = velan.sysop_output();
    EXPECT_NE(sysop.find("Line: socket connected to " + host + " port " +
                         std::to_string(bbs.port()) + ", as --line says\n"),
              std::string::npos)
        << sysop;
    // The socket is the BBS's relay: closing it ends the door, not the call.
    EXPECT_NE(read_file(log).find("Hang-up: "), std::string::npos) << read_file(log);
    EXPECT_EQ(sysop.find("Hang-up: "), std::string::npos) << sysop;
  }
}

TEST(ConnectLine, ABbsThatDoesNotListenIsAnOpenDoorError) {
  TempDir dir;
  write_file(dir.file("DOOR32.SYS"), Door32Sys("John Smith"));
  int port = 0;
  {
    DoorListener closed;  // a port that nothing listens on once it is gone
    port = closed.port();
  }
  const auto run = testing_support::run_program(
      {MOBRA_BIN, "none.cfg", "resv.dat", "DOOR32.SYS", "--line",
       "connect:127.0.0.1:" + std::to_string(port)},
      dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE((run.out + run.err).find("Open door error! 7 DOOR32.SYS\n"), std::string::npos);
  EXPECT_NE(run.err.find("Line: connect: 127.0.0.1 port " + std::to_string(port) +
                         " cannot be reached: Connection refused\n"),
            std::string::npos)
      << run.out << run.err;
}

// ENiGMA½'s DORINFO1.DEF gives the user name as first and last name; its
// DOOR.SYS the real name. The booker's own reservation, made as "John Smith"
// through DOOR.SYS, is somebody else's to "jsmith jsmith": names still match as
// they are, and the sysop is told why.
TEST(OneIdentity, ANameWrittenTwiceInDorinfoIsToldToTheSysop) {
  TempDir dir;
  write_file(dir.file("DORINFO1.DEF"),
             "Testboard\r\nSYS\r\nOP\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\njsmith\r\n"
             "jsmith\r\nTown\r\n2\r\n50\r\n546\r\n");
  write_file(dir.file("resv.dat"), Reservations("John Smith", 11, 0));
  CallerOptions options;
  options.argv = {VELAN_BIN, "none.cfg", "resv.dat", "DORINFO1.DEF", "--result", "res"};
  options.cwd = dir.path();
  options.faketime = "2024-01-01 10:05:30";
  const std::string log = dir.file("sysop.log");
  options.env = {"TERM=dumb", "VELANTRIX_SYSOP_LOG=" + log};
  Caller velan(options);
  ASSERT_TRUE(velan.expect("your session has been shortened to 55 minutes")) << velan.received();
  velan.type("\r\r\r");
  EXPECT_EQ(velan.wait_exit(), 0);
  EXPECT_EQ(read_file(dir.file("res")), "shortened 55\n");
  EXPECT_NE(read_file(log).find(
                "Name: the drop file gives \"jsmith\" as first and last name, a user name "
                "written twice; run both doors with the same drop-file type\n"),
            std::string::npos)
      << read_file(log);
  // Advice on the set-up, not a DOS message: the door's streams stay as they were.
  EXPECT_EQ(velan.sysop_output().find("Name: "), std::string::npos) << velan.sysop_output();
}

// The shipped glue run by a BBS played by tests/fake_bbs/fake_bbs.js: it writes
// the drop file, starts velan on a pty (or lets it connect), presses Enter as
// the caller, and runs the glue as the BBS would; what the BBS then did (its
// next menu, or a hang-up) is its record.
class ShippedGlue : public ::testing::Test {
 protected:
  struct Record {
    std::vector<std::string> events;
    std::string screen;
    bool hung_up() const {
      return std::find(events.begin(), events.end(), "hang up") != events.end();
    }
    bool went_on() const {
      for (const std::string& e : events)
        if (e == "next menu" || e == "menus") return true;
      return false;
    }
    std::string all() const {
      std::string text;
      for (const std::string& e : events) text += e + "\n";
      return text + "--- screen:\n" + screen;
    }
  };

  void SetUp() override {
    if (!testing_support::on_path("node") || !testing_support::on_path("script")) {
      SKIP_UNLESS_CI("node (nodejs) or script (bsdutils) is not installed");
    }
  }

  Record Run(const std::string& bbs, nlohmann::json config) {
    config["work"] = dir_.path();
    config["node"] = 1;
    config["env"] = {{"LD_PRELOAD", "/usr/$LIB/faketime/libfaketime.so.1"},
                     {"FAKETIME", "@2024-01-01 " + at_},
                     {"TERM", "dumb"},
                     {"VELANTRIX_SYSOP_LOG", dir_.file("sysop.log")}};
    const auto run = testing_support::run_program(
        {"node", std::string(SOURCE_DIR) + "/tests/fake_bbs/fake_bbs.js", bbs, config.dump()},
        dir_.path(), {}, "", 60);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    Record record;
    const auto parsed = nlohmann::json::parse(run.out, nullptr, false);
    if (parsed.is_discarded()) {
      ADD_FAILURE() << "no record from the fake BBS: " << run.out << run.err;
      return record;
    }
    record.events = parsed["events"].get<std::vector<std::string>>();
    record.screen = parsed["screen"].get<std::string>();
    return record;
  }

  // ENiGMA's DOOR.SYS: the real name, a fixed 256 minutes.
  static std::string EnigmaDoorSys() {
    std::string text;
    for (const char* l : {"COM1:", "38400", "8", "1", "38400", "Y", "N", "Y", "Y",
                          "John Smith", "Town", "555", "555", "x", "50", "10", "01-01-24",
                          "15360", "256", "GR", "24", "N", "", "", "", "1", "X", "0", "0",
                          "0", "9999"})
      text += std::string(l) + "\r\n";
    return text;
  }

  nlohmann::json EnigmaMenu(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {dir_.file("velan.cfg"), dir_.file("resv.dat"),
                                     "{dropFilePath}", "-n{node}"};
    args.insert(args.end(), extra.begin(), extra.end());
    return {{"name", "Velantrix"}, {"dropFileType", "DOOR"}, {"cmd", VELAN_BIN},
            {"args", args}, {"io", "stdio"}};
  }

  void ExpectNoSysopTextOnScreen(const Record& record) {
    for (const char* text : {"VELAN.CFG", "Line:", "Hang-up", "velan["})
      EXPECT_EQ(record.screen.find(text), std::string::npos) << text << "\n" << record.all();
  }

  TempDir dir_;
  std::string at_ = "10:05:30";
  std::string enigma_glue_ = std::string(SOURCE_DIR) + "/samples/enigma/velantrix_logon.js";
  std::string synchronet_glue_ =
      std::string(SOURCE_DIR) + "/samples/synchronet/velantrix_logon.js";
};

TEST_F(ShippedGlue, EnigmaHangsUpTheCallerVelanRefusedAndGoesOnForTheOthers) {
  struct Case {
    const char* holder;
    const char* io;
    bool refused;
    const char* logged;
  } cases[] = {
      {"Mary Jones", "stdio", true, "Velantrix: ending the call {\"decision\":\"refused\"}"},
      {"Mary Jones", "socket", true, "Velantrix: ending the call {\"decision\":\"refused\"}"},
      {"John Smith", "stdio", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " " + c.io);
    write_file(dir_.file("resv.dat"), Reservations(c.holder, 10, 0));
    nlohmann::json menu = std::string(c.io) == "socket"
                              ? EnigmaMenu({"--line", "connect:127.0.0.1:{srvPort}"})
                              : EnigmaMenu({});
    menu["io"] = c.io;
    const Record record = Run("enigma", {{"dropName", "DOOR.SYS"},
                                         {"dropText", EnigmaDoorSys()},
                                         {"glue", enigma_glue_},
                                         {"menu", menu}});
    EXPECT_EQ(record.hung_up(), c.refused) << record.all();
    EXPECT_EQ(record.went_on(), !c.refused) << record.all();
    if (c.refused) {
      EXPECT_NE(record.screen.find("has been reserved for use by someone else."),
                std::string::npos)
          << record.all();
      EXPECT_NE(record.all().find(c.logged), std::string::npos) << record.all();
    } else {
      EXPECT_NE(record.screen.find("will now be honored"), std::string::npos) << record.all();
    }
    ExpectNoSysopTextOnScreen(record);
    EXPECT_EQ(read_file(dir_.file("node1.result")), c.refused ? "refused\n" : "honoured\n");
  }
}

// Without a decision (the drop file is missing) the module goes on, or ends
// the call when the sysop set noDecision: logoff.
TEST_F(ShippedGlue, EnigmaWithoutADecisionDoesWhatTheSysopChose) {
  write_file(dir_.file("resv.dat"), Reservations("Mary Jones", 10, 0));
  for (const char* choice : {"continue", "logoff"}) {
    SCOPED_TRACE(choice);
    nlohmann::json menu = EnigmaMenu({});
    menu["args"][2] = dir_.file("missing/DOOR.SYS");
    menu["noDecision"] = choice;
    const Record record = Run("enigma", {{"dropName", "DOOR.SYS"},
                                         {"dropText", EnigmaDoorSys()},
                                         {"glue", enigma_glue_},
                                         {"menu", menu}});
    EXPECT_EQ(record.hung_up(), std::string(choice) == "logoff") << record.all();
    EXPECT_NE(record.all().find("Velantrix: velan made no decision"), std::string::npos)
        << record.all();
  }
}

TEST_F(ShippedGlue, SynchronetLogonScriptHangsUpTheCallerVelanRefused) {
  struct Case {
    const char* holder;
    const char* at;
    bool refused;
    const char* logged;
  } cases[] = {
      {"Mary Jones", "10:05:30", true, "log 5 Velantrix: node reserved for somebody else"},
      {"Mary Jones", "09:15:30", false,
       "log 6 Velantrix: shortened 45 (not enforced by Synchronet)"},
      {"John Smith", "10:05:30", false, "door exited 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " " + c.at);
    at_ = c.at;
    write_file(dir_.file("resv.dat"), Reservations(c.holder, 10, 0));
    // Synchronet's "Standard" I/O: DOOR32.SYS's handle is no socket of the door.
    const nlohmann::json xtrn = {
        {"code", "VELAN"},
        {"cmd", VELAN_BIN},
        {"args",
         {dir_.file("velan.cfg"), dir_.file("resv.dat"), "%f", "-n%#", "--result",
          dir_.path() + "/node%#.result"}}};
    const Record record = Run("synchronet", {{"dropName", "DOOR32.SYS"},
                                             {"dropText", Door32Sys("John Smith")},
                                             {"glue", synchronet_glue_},
                                             {"xtrn", xtrn}});
    EXPECT_EQ(record.hung_up(), c.refused) << record.all();
    EXPECT_EQ(record.went_on(), !c.refused) << record.all();
    EXPECT_NE(record.all().find(c.logged), std::string::npos) << record.all();
    ExpectNoSysopTextOnScreen(record);
  }
}

class SysopChannel : public ::testing::Test {
 protected:
  std::unique_ptr<Caller> Start(const std::vector<std::string>& argv, LineKind line,
                                bool stderr_on_line) {
    CallerOptions options;
    options.argv = argv;
    options.cwd = dir_.path();
    options.faketime = "2024-01-01 10:05:30";
    options.line = line;
    options.env = {"TERM=dumb", "VELANTRIX_SYSOP_LOG=" + log_};
    options.stderr_on_line = stderr_on_line;
    return std::make_unique<Caller>(options);
  }
  TempDir dir_;
  std::string log_ = dir_.file("sysop.log");
};

// A pty BBS (or one that hands a socket on standard input, output and error):
// the configuration that is missing, the line note and the hang-up that cannot
// be done reach the sysop's log, and the caller sees only the door's screens.
TEST_F(SysopChannel, TextForTheSysopNeverReachesACallerWhoseLineIsAlsoStandardError) {
  for (LineKind line : {LineKind::kPty, LineKind::kSocketPair}) {
    SCOPED_TRACE(line == LineKind::kPty ? "pty" : "socket");
    write_file(dir_.file("DOOR32.SYS"), Door32Sys("John Smith"));
    write_file(dir_.file("resv.dat"), Reservations("Mary Jones", 10, 0));
    ::unlink(log_.c_str());
    auto velan = Start({VELAN_BIN, "none.cfg", "resv.dat", "DOOR32.SYS", "--result", "res"},
                       line, true);
    ASSERT_TRUE(velan->expect("Press (Enter) to continue:")) << velan->received();
    velan->type("\r");
    EXPECT_EQ(velan->wait_exit(), 0);
    const std::string screen = velan->received();
    for (const char* text : {"VELAN.CFG", "Line:", "Hang-up", "velan["})
      EXPECT_EQ(screen.find(text), std::string::npos) << text << "\n" << screen;
    const std::string log = read_file(log_);
    const std::string prefix = "velan[" + std::to_string(velan->pid()) + "]: ";
    const bool socket = line == LineKind::kSocketPair;
    EXPECT_NE(log.find(prefix + "Unable to open VELAN.CFG.  Default values assumed!\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(prefix + "Line: standard input and output"), std::string::npos) << log;
    // A socket is hung up by its shutdown; only the pty stays the BBS's.
    EXPECT_EQ(log.find(prefix + "Hang-up: the caller's line is the BBS's") !=
                  std::string::npos,
              !socket)
        << log;
    EXPECT_EQ(read_file(dir_.file("res")), "refused\n");
  }
}

// A drop file that says the session is local while the door runs on inetd's
// connection (a socket on standard input, output and error): no sysop reads a
// socket, so the sysop's text goes to the log, as for a remote session. On a
// terminal a local session is the sysop's own, who reads it there as always.
TEST_F(SysopChannel, ALocalSessionOnACallersSocketKeepsTheSysopsTextOffIt) {
  for (LineKind line : {LineKind::kSocketPair, LineKind::kPty}) {
    const bool socket = line == LineKind::kSocketPair;
    SCOPED_TRACE(socket ? "socket" : "pty");
    std::string local = Door32Sys("John Smith");
    local[0] = '0';  // comm type 0: local
    write_file(dir_.file("DOOR32.SYS"), local);
    write_file(dir_.file("resv.dat"), Reservations("Mary Jones", 10, 0));
    ::unlink(log_.c_str());
    auto velan = Start({VELAN_BIN, "none.cfg", "resv.dat", "DOOR32.SYS"}, line, true);
    ASSERT_TRUE(velan->expect("Press (Enter) to continue:")) << velan->received();
    for (int i = 0; i < 4; ++i) velan->type("\r");
    EXPECT_EQ(velan->wait_exit(), 0) << velan->received();
    const std::string text = "Unable to open VELAN.CFG.  Default values assumed!";
    EXPECT_EQ(velan->received().find(text) != std::string::npos, !socket) << velan->received();
    EXPECT_EQ(read_file(log_).find(text) != std::string::npos, socket) << read_file(log_);
  }
}

// Standard error apart from the line (a terminal, the journal, a file) is the
// sysop's: the notes and the DOS message that would have gone to standard
// output, the caller's pty, go there. The advice that the BBS must hang up goes
// to the sysop's log alone, so the doors' streams carry nothing they did not.
TEST_F(SysopChannel, StandardErrorApartFromTheLineKeepsItsText) {
  write_file(dir_.file("DOOR32.SYS"), Door32Sys("John Smith"));
  write_file(dir_.file("resv.dat"), Reservations("Mary Jones", 10, 0));
  auto velan = Start({VELAN_BIN, "none.cfg", "resv.dat", "DOOR32.SYS"}, LineKind::kPty, false);
  ASSERT_TRUE(velan->expect("Press (Enter) to continue:"));
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  const std::string sysop = velan->sysop_output();
  EXPECT_NE(sysop.find("Unable to open VELAN.CFG.  Default values assumed!\n"), std::string::npos)
      << sysop;
  EXPECT_NE(sysop.find("Line: standard input and output"), std::string::npos) << sysop;
  EXPECT_EQ(sysop.find("Hang-up"), std::string::npos) << sysop;
  EXPECT_EQ(read_file(log_), "velan[" + std::to_string(velan->pid()) +
                                "]: Hang-up: the caller's line is the BBS's (a pty, a pipe, a "
                                "relay socket), which velan cannot hang up; the BBS must end "
                                "the refused call (--result FILE tells it)\n");
  EXPECT_EQ(velan->received().find("VELAN.CFG"), std::string::npos);
}

// The drop file not read, so the line is never chosen: a socket on standard
// input and error is a caller's; a terminal may be the sysop's own, who starts
// the door by hand and reads the error where it always was.
TEST_F(SysopChannel, WithoutADropFileASocketIsTakenForTheCallerAndATerminalIsNot) {
  for (LineKind line : {LineKind::kPty, LineKind::kSocketPair}) {
    const bool socket = line == LineKind::kSocketPair;
    SCOPED_TRACE(socket ? "socket" : "pty");
    ::unlink(log_.c_str());
    ::unlink(dir_.file("DOOR.SYS").c_str());
    auto velan = Start({VELAN_BIN, "none.cfg", "resv.dat", "DOOR.SYS"}, line, true);
    EXPECT_EQ(velan->wait_exit(), 0);
    EXPECT_TRUE(velan->wait_line_closed());
    const std::string error = "Open door error! 1 DOOR.SYS\n";
    EXPECT_EQ(velan->received().find("Open door error!") != std::string::npos, !socket)
        << velan->received();
    EXPECT_EQ(read_file(log_).find(error) != std::string::npos, socket) << read_file(log_);
  }
}

}  // namespace
