// The telnet node of samples/telnet-node as a sysop sets it up: the logon script,
// the callers tool and the sample configuration as shipped, in a directory of
// their own, served the way the systemd units serve it (systemd-socket-activate
// --inetd -a: one logon script per connection, the connection as its standard
// input and output) or by xinetd with the shipped recipe, with the Debian telnet
// client in tmux as the caller (a raw socket where a client's bytes matter).
// Callers log on with a password; velan's refusal and shortening bind the rest
// of the call; the doors and the script's clock run under faketime.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/reservation_file.h"
#include "testing/child_process.h"
#include "testing/telnet_caller.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using testing_support::Background;
using testing_support::monotonic_ms;
using testing_support::on_path;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TelnetCaller;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kNodeDir = std::string(SOURCE_DIR) + "/samples/telnet-node/";
// Where the units and the inetd recipes expect the sysop's root-owned copy.
constexpr char kInstalledDir[] = "/usr/local/lib/velantrix/";
constexpr char kSuiteDir[] = "/srv/bbs/velantrix";

const char kAlicePassword[] = "alice-pw-7";
const char kBobPassword[] = "bob-pw-42";

// "Key=value" lines of a unit file, by key (the last one wins, as in systemd).
std::map<std::string, std::string> UnitSettings(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// True once nobody holds the lock the logon script keeps on its node directory.
bool NodeFree(const std::string& node_dir) {
  int fd = open(node_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// Seconds from the epoch of a local date and time "YYYY-MM-DD HH:MM:SS".
time_t LocalTime(const std::string& when) {
  std::tm tm{};
  std::istringstream in(when);
  char sep;
  in >> tm.tm_year >> sep >> tm.tm_mon >> sep >> tm.tm_mday >> tm.tm_hour >> sep >> tm.tm_min >>
      sep >> tm.tm_sec;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// A client that sends bytes as given (no telnet client's line handling) and
// collects what comes back.
class RawCaller {
 public:
  explicit RawCaller(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawCaller() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes` unless the other side closes; false then.
  bool send_all(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      drain(0);
      const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `text` has come or the connection closed or time ran out.
  bool wait_for(const std::string& text, int timeout_ms = 15000) {
    const long long end = monotonic_ms() + timeout_ms;
    while (received_.find(text) == std::string::npos) {
      if (closed_ || monotonic_ms() > end) return false;
      drain(100);
    }
    return true;
  }
  // True once the other side has closed (within the time given).
  bool wait_closed(int timeout_ms = 15000) {
    const long long end = monotonic_ms() + timeout_ms;
    while (!closed_ && monotonic_ms() < end) drain(100);
    return closed_;
  }
  const std::string& received() const { return received_; }

 private:
  void drain(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    while (!closed_ && poll(&p, 1, timeout_ms) > 0) {
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
      timeout_ms = 0;
    }
  }
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

class TelnetNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"telnet", "tmux", "systemd-socket-activate", "faketime", "flock",
                             "perl", "mkpasswd", "timeout", "socat"})
      if (!on_path(tool)) {
        SKIP_UNLESS_CI(tool << " is not installed (scripts/setup installs it)");
      }
    service_ = UnitSettings(kNodeDir + "velantrix-node@.service");
    // What systemd-socket-activate --inetd -a does is what the units ask for.
    ASSERT_EQ(UnitSettings(kNodeDir + "velantrix-node.socket")["Accept"], "yes");
    ASSERT_EQ(service_["StandardInput"], "socket");
    ASSERT_EQ(service_["StandardOutput"], "socket");
    const std::string exec = service_["ExecStart"];
    ASSERT_EQ(exec.rfind(kInstalledDir, 0), 0u) << exec;

    // The sysop's directory: the script, the callers tool and the compiled sample.
    script_ = dir_.path() + "/" + exec.substr(std::string(kInstalledDir).size());
    write_file(script_, read_file(kNodeDir + "logon.sh"));
    ASSERT_EQ(chmod(script_.c_str(), 0755), 0);
    callers_tool_ = dir_.file("callers.sh");
    write_file(callers_tool_, read_file(kNodeDir + "callers.sh"));
    ASSERT_EQ(chmod(callers_tool_.c_str(), 0755), 0);
    Compile("");
    AddCaller("Alice Holder", kAlicePassword);
    AddCaller("Bob Other", kBobPassword);
    // The doors and the script's `date` on PATH, each under libfaketime at the
    // call's FAKETIME. Only these: a shell under libfaketime loses its shared
    // clock when one of its subshells ends.
    bin_ = dir_.file("bin");
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    for (const auto& [name, path] :
         {std::pair{"velan", VELAN_BIN}, {"mobra", MOBRA_BIN}, {"date", "/bin/date"}}) {
      const std::string wrapper = bin_ + "/" + name;
      write_file(wrapper, std::string("#!/bin/sh\n"
                                      "LD_PRELOAD='/usr/$LIB/faketime/libfaketime.so.1' exec ") +
                              path + " \"$@\"\n");
      ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    }
  }

  // velan.cfg from the sample with `extra` lines at its end.
  void Compile(const std::string& extra) {
    write_file(dir_.file("velan.txt"),
               read_file(std::string(SOURCE_DIR) + "/samples/velan.txt") + extra);
    unlink(dir_.file("velan.cfg").c_str());
    auto kilto = run_program({KILTO_BIN, "velan.txt", "velan.cfg"}, dir_.path());
    ASSERT_EQ(kilto.status, 0) << kilto.out;
    ASSERT_EQ(read_file(dir_.file("velan.cfg")).size(), 2054u) << kilto.out;
  }

  void AddCaller(const std::string& name, const std::string& password) {
    write_file(dir_.file("password"), password + "\n");
    auto add = run_program({callers_tool_, "add", name}, dir_.path(), {"BBS_DIR=" + dir_.path()},
                           dir_.file("password"));
    unlink(dir_.file("password").c_str());
    ASSERT_EQ(add.status, 0) << add.out << add.err;
  }

  // The activator's command line, as the units run the script.
  std::vector<std::string> Activator(int port, const std::string& faketime,
                                     const std::vector<std::string>& env) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv = {"systemd-socket-activate", "--inetd", "-a", "-l",
                                     "127.0.0.1:" + std::to_string(port)};
    std::vector<std::string> all = {"PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"),
                                    "FAKETIME=" + faketime,
                                    "BBS_NAME=Test BBS",
                                    "BBS_DIR=" + dir_.path(),
                                    "SYSOP_LOG=" + dir_.file("sysop.log"),
                                    "FAIL_DELAY=1"};
    all.insert(all.end(), env.begin(), env.end());
    for (const std::string& e : all) argv.insert(argv.end(), {"-E", e});
    // The activator hands its children only what -E names: the sanitizers'
    // settings of a sanitizer build go along.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (std::getenv(name)) argv.insert(argv.end(), {"-E", name});
    argv.push_back(script_);
    return argv;
  }

  // The node listening on a port of its own for as long as the object lives.
  struct Node {
    int port;
    std::unique_ptr<Background> activator;
  };
  Node Listen(const std::string& faketime, const std::vector<std::string>& env = {}) {
    Node node{testing_support::free_port(), nullptr};
    EXPECT_GT(node.port, 0);
    node.activator = std::make_unique<Background>(Activator(node.port, faketime, env),
                                                  dir_.file("activate.log"));
    EXPECT_TRUE(testing_support::wait_for([&] { return testing_support::listening(node.port); }))
        << read_file(dir_.file("activate.log"));
    return node;
  }

  bool NodesFree() {
    return testing_support::wait_for(
        [&] { return NodeFree(dir_.file("node1")) && NodeFree(dir_.file("node2")); });
  }

  // One call under FAKETIME `faketime`: the node listens, telnet connects,
  // `drive` plays the caller; returns once the logon script has ended.
  template <typename Drive>
  void Call(const std::string& faketime, Drive drive, const std::vector<std::string>& env = {}) {
    Node node = Listen(faketime, env);
    TelnetCaller telnet(node.port);
    ASSERT_TRUE(telnet.started());
    drive(telnet);
    last_screen_ = telnet.screen();
    EXPECT_TRUE(telnet.enter_until_hung_up()) << last_screen_;
    // The script holds its node's lock until its last door has ended.
    EXPECT_TRUE(NodesFree()) << read_file(dir_.file("activate.log"));
    last_screen_ = telnet.screen();
  }

  // Name and password at the script's prompts.
  static void LogOn(TelnetCaller& t, const std::string& name, const std::string& password) {
    ASSERT_TRUE(t.wait_for_prompt("Your name:")) << t.screen();
    t.type_line(name);
    ASSERT_TRUE(t.wait_for_prompt("Password:")) << t.screen();
    t.type_line(password);
  }

  // Status of Alice's reservation today at `start`; 0 when there is none.
  char AliceStatus(const std::string& date = "20240603", int32_t start = 11 * 3600) {
    const std::string bytes = read_file(dir_.file("reserve.dat"));
    char status = 0;
    for (size_t at = 0; at + tamb::kReservationRecordSize <= bytes.size();
         at += tamb::kReservationRecordSize) {
      const auto r = tamb::decode_reservation(reinterpret_cast<const uint8_t*>(bytes.data() + at));
      if (tamb::text_of(r.holder) == "Alice Holder" && tamb::text_of(r.date) == date &&
          r.start_seconds == start)
        status = r.status;
    }
    return status;
  }

  // Alice books `hhmm` today (MM/DD/YY) in mobra, from velan's first prompt on.
  static void Book(TelnetCaller& t, const std::string& mmddyy, const std::string& hhmm) {
    ASSERT_TRUE(t.wait_for_prompt("Press (Enter) to continue:")) << t.screen();
    t.type_keys("\r");
    ASSERT_TRUE(t.wait_for("Mobrasta 02.18.92")) << t.screen();
    ASSERT_TRUE(t.wait_for_prompt("Press (Enter) to continue:")) << t.screen();
    t.type_keys("\r");
    ASSERT_TRUE(t.wait_for_prompt("Your choice?")) << t.screen();
    t.type_line("R");
    ASSERT_TRUE(t.wait_for("(MM/DD/YY): ")) << t.screen();
    t.type_line(mmddyy);
    ASSERT_TRUE(t.wait_for("(HH:MM): ")) << t.screen();
    t.type_line(hhmm);
    ASSERT_TRUE(t.wait_for_prompt("Is this information correct (N/y)?")) << t.screen();
    // One key, no Enter: the door has the telnet client in character mode.
    t.type_keys("Y");
    ASSERT_TRUE(t.wait_for_prompt("Press (Enter) to continue:")) << t.screen();
    t.type_keys("\r");
    ASSERT_TRUE(t.wait_for_prompt("Your choice?")) << t.screen();
    t.type_line("E");
  }

  std::string Log() { return read_file(dir_.file("tamb.log")); }
  std::string SysopLog() { return read_file(dir_.file("sysop.log")); }

  TempDir dir_;
  std::map<std::string, std::string> service_;
  std::string script_;
  std::string callers_tool_;
  std::string bin_;
  std::string last_screen_;
};

TEST_F(TelnetNodeTest, BookingThenAnotherCallerIsRefusedThenTheHolderIsHonoured) {
  // 10:05 on a Monday (outside the sample's access windows): Alice books 11:00 with mobra after
  // velan lets her on. The doors greet her with the BBS's name from BBSDEV.DRP.
  Call("@2024-06-03 10:05:00", [](TelnetCaller& t) {
    ASSERT_TRUE(t.wait_for_prompt("Your name:")) << t.screen();
    EXPECT_NE(t.screen().find("Welcome to Test BBS."), std::string::npos) << t.screen();
    LogOn(t, "Alice Holder", kAlicePassword);
    ASSERT_TRUE(t.wait_for("Velantrix 02.18.92")) << t.screen();
    ASSERT_TRUE(t.wait_for("Welcome to Test BBS, Node #1")) << t.screen();
    ASSERT_TRUE(t.wait_for("Hello Alice.  Welcome to Test BBS.")) << t.screen();
    Book(t, "06/03/24", "11:00");
  });
  ASSERT_EQ(AliceStatus(), 'P') << last_screen_ << Log();
  EXPECT_NE(Log().find("Alice Holder has reserved this board"), std::string::npos) << Log();
  // The password was never shown; the door echoes what the caller types, once.
  EXPECT_EQ(last_screen_.find(kAlicePassword), std::string::npos) << last_screen_;
  EXPECT_EQ(TelnetCaller::count(last_screen_, "Your choice? R\n"), 1u) << last_screen_;
  EXPECT_EQ(TelnetCaller::count(last_screen_, "Velantrix 02.18.92"), 1u) << last_screen_;
  EXPECT_EQ(last_screen_.find("Welcome to , Node"), std::string::npos) << last_screen_;

  // 11:03: the board is Alice's; Bob is told so and hung up on, and never
  // reaches the booking door.
  Call("@2024-06-03 11:03:00", [](TelnetCaller& t) {
    LogOn(t, "bob other", kBobPassword);
    ASSERT_TRUE(t.wait_for("has been reserved for use by someone else.")) << t.screen();
    ASSERT_TRUE(t.wait_for("Please try back after 11:00")) << t.screen();
  });
  EXPECT_NE(last_screen_.find(TelnetCaller::kEnded), std::string::npos) << last_screen_;
  EXPECT_EQ(last_screen_.find("Mobrasta"), std::string::npos) << last_screen_;
  EXPECT_EQ(last_screen_.find("will now be honored"), std::string::npos) << last_screen_;
  EXPECT_EQ(AliceStatus(), 'P');
  EXPECT_NE(Log().find("Bob Other, denied access, reservation active"), std::string::npos) << Log();

  // On RemoteAccess with a no-session flag velan leaves the line up for the
  // BBS: the node ends the call on velan's word.
  Compile("bbs type RA\nflag no session A3+\n");
  Call("@2024-06-03 11:03:30", [](TelnetCaller& t) {
    LogOn(t, "Bob Other", kBobPassword);
    ASSERT_TRUE(t.wait_for("has been reserved for use by someone else.")) << t.screen();
  });
  EXPECT_EQ(last_screen_.find("Mobrasta"), std::string::npos) << last_screen_;
  EXPECT_NE(SysopLog().find("Bob Other refused by velan on node 1"), std::string::npos)
      << SysopLog();
  Compile("");

  // 11:04: Alice's reservation is honoured and marked as used.
  Call("@2024-06-03 11:04:00", [](TelnetCaller& t) {
    LogOn(t, "Alice Holder", kAlicePassword);
    ASSERT_TRUE(t.wait_for("Your reservation for this board will now be honored.  Thank you"))
        << t.screen();
    ASSERT_TRUE(t.wait_for_prompt("Press (Enter) to continue:")) << t.screen();
    t.type_keys("\r");
    ASSERT_TRUE(t.wait_for("Mobrasta 02.18.92")) << t.screen();
  });
  EXPECT_EQ(last_screen_.find("reserved for use by someone else"), std::string::npos)
      << last_screen_;
  EXPECT_EQ(AliceStatus(), 'I');
  EXPECT_NE(Log().find("Alice Holder, reservation honored"), std::string::npos) << Log();
}

// One node. Alice books the next minute but one; Bob logs on, is shortened and
// idles in mobra; the node ends his call when her reservation starts, and she
// gets the node and is honoured. One clock for every process (a fixed offset
// from the real one), so this runs in real time: Bob waits well under a minute.
TEST_F(TelnetNodeTest, AShortenedCallEndsWhenTheReservationStartsAndTheHolderGetsTheNode) {
  const time_t start = LocalTime("2024-06-03 10:59:00");
  const time_t reserved = start + 60;
  const long long offset = static_cast<long long>(LocalTime("2024-06-03 10:59:25")) - time(nullptr);
  const std::string faketime = (offset >= 0 ? "+" : "") + std::to_string(offset);
  auto fake_now = [&] { return static_cast<long long>(time(nullptr)) + offset; };
  Node node = Listen(faketime, {"NODES=1"});

  {  // 10:59:25: Alice books 11:00.
    TelnetCaller t(node.port);
    ASSERT_TRUE(t.started());
    LogOn(t, "Alice Holder", kAlicePassword);
    Book(t, "06/03/24", "11:00");
    EXPECT_TRUE(t.enter_until_hung_up()) << t.screen();
  }
  ASSERT_TRUE(NodesFree());
  ASSERT_EQ(AliceStatus(), 'P') << Log();
  // Bob in the minute before her reservation: he gets a minute at most.
  ASSERT_LT(fake_now(), reserved - 5) << "Alice's booking took too long";
  while (fake_now() < start) usleep(100 * 1000);

  TelnetCaller bob(node.port);
  ASSERT_TRUE(bob.started());
  LogOn(bob, "Bob Other", kBobPassword);
  ASSERT_TRUE(bob.wait_for("your session has been shortened to 1 minutes")) << bob.screen();
  // Enter at velan's prompts and mobra's first, up to the menu.
  std::string answered;
  ASSERT_TRUE(testing_support::wait_for(
      [&] {
        const std::string all = bob.screen();
        const std::string last = bob.last_line();
        if (last.find("Your choice?") != std::string::npos) return true;
        if (last.find("Press (Enter) to continue:") != std::string::npos && all != answered) {
          answered = all;
          bob.type_keys("\r");
        }
        return false;
      },
      20000))
      << bob.screen() << SysopLog();
  ASSERT_NE(bob.screen().find("Mobrasta 02.18.92"), std::string::npos) << bob.screen();
  // mobra got the shortened time: the drop file's forced logoff is 11:00.
  const std::string drop = read_file(dir_.file("node1/BBSDEV.DRP"));
  char logoff[32];
  const time_t reserved_copy = reserved;
  std::strftime(logoff, sizeof logoff, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&reserved_copy));
  EXPECT_NE(drop.find(std::string("\r\n") + logoff + "\r\n"), std::string::npos) << drop;
  // Bob idles; his call ends by 11:00 (the door's time check, or the node's own
  // limit two seconds later).
  ASSERT_TRUE(bob.wait_for(TelnetCaller::kEnded, 1, 70000)) << bob.screen();
  const long long ended = fake_now();
  EXPECT_GE(ended, reserved - 1) << bob.screen();
  EXPECT_LE(ended, reserved + 4) << bob.screen();
  EXPECT_NE(bob.screen().find("time Expired!"), std::string::npos) << bob.screen();
  EXPECT_NE(SysopLog().find("Bob Other shortened to 1 minutes on node 1, until 11:00"),
            std::string::npos)
      << SysopLog();
  ASSERT_TRUE(NodesFree());

  TelnetCaller alice(node.port);
  ASSERT_TRUE(alice.started());
  LogOn(alice, "Alice Holder", kAlicePassword);
  ASSERT_TRUE(alice.wait_for("Welcome to Test BBS, Node #1")) << alice.screen();
  ASSERT_TRUE(alice.wait_for("Your reservation for this board will now be honored.  Thank you"))
      << alice.screen();
  EXPECT_EQ(alice.screen().find("busy"), std::string::npos) << alice.screen();
  EXPECT_TRUE(alice.enter_until_hung_up()) << alice.screen();
  EXPECT_EQ(AliceStatus(), 'I') << Log();
}

// A wrong password, or a name nobody has, gets the same answer after the same
// wait; the third ends the call; no node is taken meanwhile. With registration
// on, a new caller chooses a password and uses it on the next call.
TEST_F(TelnetNodeTest, CallersLogOnWithTheirPasswordAndNewOnesMayRegister) {
  long long took = 0;
  Call("@2024-06-03 10:05:00", [&](TelnetCaller& t) {
    const long long from = monotonic_ms();
    LogOn(t, "Alice Holder", kBobPassword);
    ASSERT_TRUE(t.wait_for("Wrong name or password.")) << t.screen();
    EXPECT_EQ(access(dir_.file("node1").c_str(), F_OK), -1) << "no node before the logon";
    ASSERT_TRUE(t.wait_for_prompt("Your name:")) << t.screen();
    t.type_line("Nobody Known");  // no such caller: asked for a password all the same
    ASSERT_TRUE(t.wait_for_prompt("Password:")) << t.screen();
    t.type_line(kAlicePassword);
    ASSERT_TRUE(t.wait_for("Wrong name or password.", 2)) << t.screen();
    LogOn(t, "Alice Holder", "alice-pw-8");
    ASSERT_TRUE(t.wait_for("Goodbye.")) << t.screen();
    ASSERT_TRUE(t.wait_for(TelnetCaller::kEnded)) << t.screen();
    took = monotonic_ms() - from;
  });
  EXPECT_EQ(TelnetCaller::count(last_screen_, "Wrong name or password."), 3u) << last_screen_;
  EXPECT_EQ(last_screen_.find("Velantrix 02.18.92"), std::string::npos) << last_screen_;
  EXPECT_GE(took, 3000) << "each wrong answer waits FAIL_DELAY";
  EXPECT_EQ(access(dir_.file("node1").c_str(), F_OK), -1) << "a node was taken before a logon";
  EXPECT_EQ(TelnetCaller::count(SysopLog(), "failed logon for"), 3u) << SysopLog();
  EXPECT_EQ(SysopLog().find(kAlicePassword), std::string::npos) << SysopLog();

  // Registration off (the default): a new name cannot register.
  EXPECT_EQ(read_file(dir_.file("callers")).find("Carol New"), std::string::npos);
  Call("@2024-06-03 10:06:00", [](TelnetCaller& t) {
    ASSERT_TRUE(t.wait_for_prompt("Your name:")) << t.screen();
    t.type_line("Carol New");
    ASSERT_TRUE(t.wait_for_prompt("Password:")) << t.screen();
    EXPECT_EQ(t.screen().find("Register"), std::string::npos) << t.screen();
    t.type_line("carol-pw-1");
    ASSERT_TRUE(t.wait_for("Wrong name or password.")) << t.screen();
  }, {"TRIES=1"});

  // Registration on: Carol chooses a password, is let on, and the file has her hash.
  Call(
      "@2024-06-03 10:07:00",
      [](TelnetCaller& t) {
        ASSERT_TRUE(t.wait_for_prompt("Your name:")) << t.screen();
        t.type_line("Carol New");
        ASSERT_TRUE(t.wait_for_prompt("Carol New is new here.  Register (y/N)?")) << t.screen();
        t.type_line("y");
        ASSERT_TRUE(t.wait_for_prompt("Choose a password:")) << t.screen();
        t.type_line("carol-pw-1");
        ASSERT_TRUE(t.wait_for_prompt("The same again:")) << t.screen();
        t.type_line("carol-pw-1");
        ASSERT_TRUE(t.wait_for("Hello Carol.")) << t.screen();
      },
      {"REGISTER=yes"});
  const std::string callers = read_file(dir_.file("callers"));
  EXPECT_NE(callers.find("\nCarol New:$y$"), std::string::npos) << callers;
  EXPECT_EQ(callers.find("carol-pw-1"), std::string::npos) << callers;
  Call("@2024-06-03 10:08:00", [](TelnetCaller& t) {
    LogOn(t, "carol new", "carol-pw-1");
    ASSERT_TRUE(t.wait_for("Hello Carol.")) << t.screen();
  });

  // The sysop removes her: her password no longer lets her on.
  auto removed = run_program({callers_tool_, "remove", "Carol New"}, dir_.path(),
                             {"BBS_DIR=" + dir_.path()});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(read_file(dir_.file("callers")).find("Carol"), std::string::npos);
  auto listed = run_program({callers_tool_, "list"}, dir_.path(), {"BBS_DIR=" + dir_.path()});
  EXPECT_EQ(listed.out, "Alice Holder\nBob Other\n");
  Call("@2024-06-03 10:09:00", [](TelnetCaller& t) {
    LogOn(t, "Carol New", "carol-pw-1");
    ASSERT_TRUE(t.wait_for("Wrong name or password.")) << t.screen();
  }, {"TRIES=1"});
}

// A caller who sits at a prompt is put off when the prompt's time is up and
// holds no node meanwhile: with one node, another caller logs on past him.
TEST_F(TelnetNodeTest, APromptWaitsOnlySoLongAndHoldsNoNode) {
  Node node = Listen("@2024-06-03 10:05:00", {"NODES=1", "PROMPT_SECONDS=4"});
  TelnetCaller idle(node.port);
  ASSERT_TRUE(idle.started());
  ASSERT_TRUE(idle.wait_for_prompt("Your name:")) << idle.screen();
  const long long from = monotonic_ms();

  TelnetCaller alice(node.port);
  ASSERT_TRUE(alice.started());
  LogOn(alice, "Alice Holder", kAlicePassword);
  ASSERT_TRUE(alice.wait_for("Welcome to Test BBS, Node #1")) << alice.screen();
  EXPECT_EQ(alice.screen().find("busy"), std::string::npos) << alice.screen();

  ASSERT_TRUE(idle.wait_for(TelnetCaller::kEnded, 1, 15000)) << idle.screen();
  const long long waited = monotonic_ms() - from;
  EXPECT_GE(waited, 3000) << idle.screen();
  EXPECT_LE(waited, 10000) << idle.screen();
  EXPECT_NE(idle.screen().find("Goodbye."), std::string::npos) << idle.screen();
  EXPECT_TRUE(alice.enter_until_hung_up()) << alice.screen();
}

// What a client sends, byte for byte: telnet's CR NUL ends a line as CR LF does;
// a line with no end is cut off at the cap and the call ends.
TEST_F(TelnetNodeTest, CrNulEndsALineAndALineWithoutAnEndIsCut) {
  Node node = Listen("@2024-06-03 10:05:00");
  {
    RawCaller c(node.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.wait_for("Your name: ")) << c.received();
    ASSERT_TRUE(c.send_all(std::string("Alice Holder\r\0", 14)));
    ASSERT_TRUE(c.wait_for("Password: ")) << c.received();
    ASSERT_TRUE(c.send_all(std::string(kAlicePassword) + std::string("\r\0", 2)));
    ASSERT_TRUE(c.wait_for("Velantrix 02.18.92")) << c.received();
    EXPECT_EQ(c.received().find("Wrong"), std::string::npos) << c.received();
  }
  ASSERT_TRUE(NodesFree());
  {
    RawCaller c(node.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.wait_for("Your name: ")) << c.received();
    // A megabyte of name, no line end: the script reads the cap, no more.
    c.send_all(std::string(1 << 20, 'A'));
    ASSERT_TRUE(c.wait_for("That line is too long.  Goodbye.")) << c.received();
    EXPECT_TRUE(c.wait_closed()) << c.received();
  }
  EXPECT_NE(SysopLog().find("line over 64 bytes, call ended"), std::string::npos) << SysopLog();
}

// Links and strangers' directories where the nodes are: node1 a link to another
// directory, node2 another user's, node3 with links planted as BBSDEV.DRP and
// as the old lock file. The call takes node 3, and no link's target changes.
TEST_F(TelnetNodeTest, TheNodeWritesThroughNoLink) {
  TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), dir_.file("node1").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("node2").c_str(), 0700), 0);
  ASSERT_EQ(chown(dir_.file("node2").c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(dir_.file("node3").c_str(), 0755), 0);
  const std::string victim = elsewhere.file("victim");
  write_file(victim, "the victim's bytes\n");
  ASSERT_EQ(symlink(victim.c_str(), dir_.file("node3/BBSDEV.DRP").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), dir_.file("node3/node.lck").c_str()), 0);

  Call(
      "@2024-06-03 10:05:00",
      [](TelnetCaller& t) {
        LogOn(t, "Alice Holder", kAlicePassword);
        ASSERT_TRUE(t.wait_for("Welcome to Test BBS, Node #3")) << t.screen();
      },
      {"NODES=3"});
  EXPECT_TRUE(NodeFree(dir_.file("node3")));
  EXPECT_EQ(read_file(victim), "the victim's bytes\n");
  struct stat st {};
  ASSERT_EQ(lstat(dir_.file("node3/BBSDEV.DRP").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced, not written through";
  ASSERT_EQ(lstat(dir_.file("node3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(dir_.file("node1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(access(elsewhere.file("BBSDEV.DRP").c_str(), F_OK), -1);
  const std::string sysop = SysopLog();
  EXPECT_NE(sysop.find("node1 is not a directory of root (a link, or another owner): node 1 left out"),
            std::string::npos)
      << sysop;
  EXPECT_NE(sysop.find("node 2 left out"), std::string::npos) << sysop;
  EXPECT_EQ(std::string::npos, last_screen_.find("left out")) << last_screen_;
}

// The script alone, on a file as the connection and with a stand-in door that
// shows the BBSDEV.DRP it was given: the name as typed after the telnet
// commands a client may send first, the node it took, the BBS name, the
// character set and the time of forced logoff.
TEST_F(TelnetNodeTest, TheScriptWritesTheCallersBbsdevDrpForTheFreeNode) {
  const std::string door = dir_.file("show-door");
  write_file(door, "#!/bin/sh\necho \"[$*]\"; cat \"$3\"\n"
                   "for a; do case $p in --result) echo none > \"$a\";; esac; p=$a; done\n");
  ASSERT_EQ(chmod(door.c_str(), 0755), 0);
  const std::string password = std::string("\r\n") + kAlicePassword + "\r\n";
  // A call of 60 minutes from the fixed moment of the run, in UTC.
  const time_t logoff_at = LocalTime("2024-06-03 10:05:00") + 3600;
  char logoff[32];
  std::strftime(logoff, sizeof logoff, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&logoff_at));
  struct Case {
    const char* what;
    std::string typed;
    std::string env_name;
    int nodes_held;    // nodes whose lock another call holds
    std::string drop;  // "" when no door runs
  } cases[] = {
      {"a typed name and password", "Alice Holder" + password, "", 0,
       "1.0\r\nstdio\r\n\r\nAlice Holder\r\nAlice Holder\r\n80\r\n24\r\nY\r\nN\r\n\r\n" +
       std::string(logoff) + "\r\nUTF-8\r\nen\r\nVelantrix telnet node\r\nTest BBS\r\nSysop\r\n"
       "10\r\n1\r\nN\r\n"},
      {"telnet commands before the name",
       "\xff\xfd\x01\xff\xfb\x1f\xff\xfa\x18\x01\xff\xf0  alice   holder " + password, "", 0,
       "\r\nAlice Holder\r\n"},
      {"a client's long option talk before the name (it does not count as typed)",
       [] {
         std::string talk;
         for (int i = 0; i < 40; ++i) talk += "\xff\xfb\x18";
         return talk;
       }() + "Alice Holder" + password,
       "", 0, "\r\nAlice Holder\r\n"},
      {"CR NUL line ends", std::string("Alice Holder\r\0", 14) + kAlicePassword +
                               std::string("\r\0", 2), "", 0, "\r\nAlice Holder\r\n"},
      {"a name from the environment", "", "Env Caller", 0, "\r\nEnv Caller\r\n"},
      {"the first node busy", "Alice Holder" + password, "", 1, "\r\n10\r\n2\r\nN\r\n"},
      {"every node busy", "Alice Holder" + password, "", 2, ""},
      {"nothing typed", "", "", 0, ""},
      {"a wrong password", "Alice Holder\r\nnot-hers\r\n", "", 0, ""},
  };
  for (const Case& c : cases) {
    TempDir node;
    write_file(node.file("callers"), read_file(dir_.file("callers")));
    std::vector<int> held;
    for (int n = 1; n <= c.nodes_held; ++n) {
      mkdir(node.file("node" + std::to_string(n)).c_str(), 0700);
      int fd = open(node.file("node" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
    write_file(node.file("typed"), c.typed);
    auto run = run_program({script_}, node.path(),
                           {"PATH=" + bin_ + ":" + std::getenv("PATH"),
                            "FAKETIME=@2024-06-03 10:05:00", "BBS_DIR=" + node.path(),
                            "VELAN=" + door, "MOBRA=true", "BBS_NAME=Test BBS", "CHARSET=UTF-8",
                            "FAIL_DELAY=0", "TRIES=1", "SYSOP_LOG=" + node.file("sysop.log"),
                            "CALLER_NAME=" + c.env_name},
                           node.file("typed"), 20);
    for (int fd : held) close(fd);
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    EXPECT_EQ(run.err, "") << c.what << ": the sysop's messages go to SYSOP_LOG";
    if (c.drop.empty()) {
      EXPECT_EQ(run.out.find("BBSDEV.DRP"), std::string::npos) << c.what << ": " << run.out;
      if (c.nodes_held == 2) {
        EXPECT_NE(run.out.find("All 2 nodes of Test BBS are busy."), std::string::npos) << run.out;
      }
      continue;
    }
    const std::string node_dir = "node" + std::to_string(c.nodes_held + 1);
    EXPECT_NE(run.out.find("[velan.cfg reserve.dat " + node_dir + "/BBSDEV.DRP -n" +
                           std::to_string(c.nodes_held + 1) + " --result " + node_dir +
                           "/velan.result --line stdio]"),
              std::string::npos)
        << c.what << ": " << run.out;
    EXPECT_NE(run.out.find(c.drop), std::string::npos) << c.what << ": " << run.out;
    struct stat st {};
    ASSERT_EQ(stat(node.file(node_dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
  }
}

// velan's word with stand-in doors, the script on a file as the connection: a
// refusal or no decision at all keeps the caller from the next door; a
// shortening that leaves no time starts none; a door that outstays the
// shortened call is ended by the node two seconds after the call's end.
TEST_F(TelnetNodeTest, VelansDecisionDecidesWhetherAndHowLongTheNextDoorRuns) {
  const std::string velan = dir_.file("stand-in-velan");
  write_file(velan, "#!/bin/sh\nfor a; do [ \"$p\" = --result ] && r=$a; p=$a; done\n"
                    "[ -z \"$DECISION\" ] || echo \"$DECISION\" > \"$r\"\n");
  const std::string mobra = dir_.file("stand-in-mobra");
  write_file(mobra, "#!/bin/sh\necho mobra ran; grep Z \"$3\"; sleep \"$STAY\"; echo mobra outstayed\n");
  ASSERT_EQ(chmod(velan.c_str(), 0755), 0);
  ASSERT_EQ(chmod(mobra.c_str(), 0755), 0);
  struct Case {
    const char* decision;
    const char* when;  // the script's clock, frozen at its start
    bool mobra_runs;
    const char* logoff;  // BBSDEV.DRP's time of forced logoff mobra gets, local
  } cases[] = {
      {"refused", "2024-06-03 10:05:30", false, ""},
      {"", "2024-06-03 10:05:30", false, ""},
      {"garbled", "2024-06-03 10:05:30", false, ""},
      {"shortened 0", "2024-06-03 10:05:30", false, ""},
      {"shortened 1", "2024-06-03 10:05:57", true, "2024-06-03 10:06:00"},
      {"shortened 90", "2024-06-03 10:05:57", true, "2024-06-03 11:05:57"},
  };
  for (const Case& c : cases) {
    const long long from = monotonic_ms();
    auto run = run_program({script_}, dir_.path(),
                           {"PATH=" + bin_ + ":" + std::getenv("PATH"),
                            std::string("FAKETIME=@") + c.when, "BBS_DIR=" + dir_.path(),
                            "VELAN=" + velan, "MOBRA=" + mobra, "CALLER_NAME=Alice Holder",
                            "SYSOP_LOG=" + dir_.file("sysop.log"),
                            std::string("DECISION=") + c.decision,
                            std::string("STAY=") + (c.mobra_runs && *c.logoff && std::string(c.decision) == "shortened 1" ? "30" : "0")},
                           "", 40);
    const long long took = monotonic_ms() - from;
    EXPECT_EQ(run.status, 0) << c.decision << run.err;
    if (std::string(c.decision) == "shortened 1") {
      EXPECT_EQ(run.out.find("mobra outstayed"), std::string::npos) << c.decision;
    }
    if (!c.mobra_runs) {
      EXPECT_EQ(run.out.find("mobra ran"), std::string::npos) << c.decision << ": " << run.out;
      continue;
    }
    EXPECT_NE(run.out.find("mobra ran"), std::string::npos) << c.decision << ": " << run.out;
    const time_t at = LocalTime(c.logoff);
    char logoff[32];
    std::strftime(logoff, sizeof logoff, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    EXPECT_NE(run.out.find(logoff), std::string::npos) << c.decision << ": " << run.out;
    if (std::string(c.decision) == "shortened 1") {
      // 3 s left, then 2 s of grace: the door is ended, not waited for.
      EXPECT_GE(took, 4000) << c.decision;
      EXPECT_LT(took, 15000) << c.decision;
    }
  }
  const std::string sysop = SysopLog();
  EXPECT_NE(sysop.find("Alice Holder refused by velan on node 1"), std::string::npos) << sysop;
  EXPECT_NE(sysop.find("velan gave no decision: call ended"), std::string::npos) << sysop;
  EXPECT_NE(sysop.find("velan gave no decision (\"garbled\"): call ended"), std::string::npos)
      << sysop;
}

// What the units ask of systemd: it takes them as they are, the service is
// rated SAFE, and what runs is out of the service user's reach.
TEST_F(TelnetNodeTest, TheUnitsAreCleanHardenedAndRunARootOwnedScript) {
  if (!on_path("systemd-analyze")) {
    SKIP_UNLESS_CI("systemd-analyze is not installed (scripts/setup installs systemd)");
  }
  // Both pairs: the telnet node's and sshd's.
  for (const std::string name : {"velantrix-node", "velantrix-ssh"}) {
    std::string service = read_file(kNodeDir + name + "@.service");
    const size_t at = service.find(service_["ExecStart"]);
    ASSERT_NE(at, std::string::npos) << name;
    service.replace(at, service_["ExecStart"].size(), script_);
    write_file(dir_.file(name + "@.service"), service);
    write_file(dir_.file(name + ".socket"), read_file(kNodeDir + name + ".socket"));
    auto verify = run_program(
        {"systemd-analyze", "verify", dir_.file(name + ".socket"), dir_.file(name + "@.service")},
        dir_.path());
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "") << name;

    auto security = run_program({"systemd-analyze", "security", "--offline=true", "--no-pager",
                                 dir_.file(name + "@.service")},
                                dir_.path());
    const std::string report = security.out + security.err;
    const size_t line = report.find("Overall exposure level for " + name + "@");
    ASSERT_NE(line, std::string::npos) << report;
    const size_t colon = report.find(": ", line);
    ASSERT_NE(colon, std::string::npos) << report;
    const double exposure = std::strtod(report.c_str() + colon + 2, nullptr);
    EXPECT_LE(exposure, 1.0) << report.substr(line);
    EXPECT_GT(exposure, 0.0) << report.substr(line);
    // The same sandbox for both, but for the account the ssh service must see.
    auto settings = UnitSettings(kNodeDir + name + "@.service");
    for (const char* key : {"ReadWritePaths", "Environment", "UMask", "User", "ProtectSystem",
                            "SystemCallFilter", "CapabilityBoundingSet", "PrivateNetwork"})
      EXPECT_EQ(settings[key], service_[key]) << name << " " << key;
  }

  // The script sits outside everything the service may write.
  const std::string exec = service_["ExecStart"];
  EXPECT_EQ(service_["ReadWritePaths"], kSuiteDir);
  EXPECT_EQ(exec.rfind(std::string(kSuiteDir) + "/", 0), std::string::npos) << exec;
  EXPECT_EQ(service_["Environment"], std::string("BBS_DIR=") + kSuiteDir);
  EXPECT_EQ(service_["UMask"], "0007");
  EXPECT_EQ(service_["StandardError"], "journal");
  // README installs the script where the units run it, root's.
  const std::string readme = read_file(std::string(SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find("  install -D -o root -g root -m 0755 "
                        "/usr/share/velantrix/samples/telnet-node/logon.sh " + exec + "\n"),
            std::string::npos);
  // No filter on the caller's own connection.
  EXPECT_EQ(service_.count("IPAddressDeny"), 0u);
  const auto socket = UnitSettings(kNodeDir + "velantrix-node.socket");
  EXPECT_EQ(socket.at("MaxConnectionsPerSource"), "2");
  EXPECT_GT(std::stoi(socket.at("MaxConnections")), 2);
}

// inetd and xinetd run the same script the same way: one per connection, the
// connection as its standard input, output and error.
TEST_F(TelnetNodeTest, TheInetdLinesRunTheUnitsScript) {
  std::istringstream in(read_file(kNodeDir + "inetd.conf"));
  std::string line;
  std::vector<std::string> fields;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    for (std::string w; words >> w;) fields.push_back(w);
  }
  ASSERT_EQ(fields.size(), 7u) << read_file(kNodeDir + "inetd.conf");
  EXPECT_EQ(fields[0], UnitSettings(kNodeDir + "velantrix-node.socket")["ListenStream"]);
  EXPECT_EQ(fields[1] + " " + fields[2], "stream tcp");
  EXPECT_EQ(fields[3].rfind("nowait", 0), 0u) << fields[3];
  EXPECT_EQ(fields[4], service_["User"]);
  EXPECT_EQ(fields[5], service_["ExecStart"]);

  const std::string xinetd = read_file(kNodeDir + "xinetd.conf");
  const auto socket = UnitSettings(kNodeDir + "velantrix-node.socket");
  for (const std::string& setting : std::vector<std::string>
       {"\tserver\t\t= " + service_["ExecStart"] + "\n", "\tuser\t\t= " + service_["User"] + "\n",
        "\tport\t\t= " + socket.at("ListenStream") + "\n", "\twait\t\t= no\n",
        "\tenv\t\t= " + service_["Environment"] + "\n",
        "\tper_source\t= " + socket.at("MaxConnectionsPerSource") + "\n",
        "\tinstances\t= " + socket.at("MaxConnections") + "\n"}) {
    EXPECT_NE(xinetd.find(setting), std::string::npos) << setting << xinetd;
  }
}

// xinetd with the shipped recipe (port, user and paths of this test): the
// connection is also the script's standard error, yet on a fresh directory the
// doors' messages for the sysop reach syslog (logger), not the caller; a third
// connection from the same address is turned away while two are open.
TEST_F(TelnetNodeTest, UnderXinetdTheSysopsTextGoesToSyslogAndOneSourceHoldsTwoCalls) {
  if (!on_path("xinetd")) {
    SKIP_UNLESS_CI("xinetd is not installed (scripts/setup installs it)");
  }
  const int port = testing_support::free_port();
  ASSERT_GT(port, 0);
  // logger as syslog would get it: each line into a file.
  const std::string syslog = dir_.file("syslog");
  write_file(bin_ + "/logger", "#!/bin/sh\nexec cat >> " + syslog + "\n");
  ASSERT_EQ(chmod((bin_ + "/logger").c_str(), 0755), 0);
  std::string conf = read_file(kNodeDir + "xinetd.conf");
  auto set = [&](const std::string& key, const std::string& value) {
    const size_t at = conf.find("\t" + key + "\t");
    ASSERT_NE(at, std::string::npos) << key;
    const size_t end = conf.find('\n', at);
    conf.replace(at, end - at, "\t" + key + "\t\t= " + value);
  };
  set("port", std::to_string(port) + "\n\tbind\t\t= 127.0.0.1");
  set("user", "root");
  set("group", "root");
  set("server", script_);
  const char* path = std::getenv("PATH");
  // xinetd's env takes no blanks in a value: the time is an offset from now.
  const long long offset = static_cast<long long>(LocalTime("2024-06-03 10:05:00")) - time(nullptr);
  set("env", "BBS_DIR=" + dir_.path() + " PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin") +
                 " FAKETIME=" + (offset >= 0 ? "+" : "") + std::to_string(offset));
  write_file(dir_.file("xinetd.conf"), conf);
  Background xinetd({"xinetd", "-dontfork", "-f", dir_.file("xinetd.conf"), "-pidfile",
                     dir_.file("xinetd.pid")},
                    dir_.file("xinetd.log"));
  ASSERT_TRUE(testing_support::wait_for([&] { return testing_support::listening(port); }))
      << read_file(dir_.file("xinetd.log"));

  unlink(dir_.file("tamb.lck").c_str());
  {
    TelnetCaller t(port);
    ASSERT_TRUE(t.started());
    LogOn(t, "Alice Holder", kAlicePassword);
    ASSERT_TRUE(t.wait_for("Velantrix 02.18.92")) << t.screen();
    // Two more connections from 127.0.0.1 while this one is open: one is let
    // in, the other turned away at once.
    RawCaller second(port);
    RawCaller third(port);
    ASSERT_TRUE(second.connected() && third.connected());
    EXPECT_TRUE(second.wait_for("Your name: ")) << second.received();
    EXPECT_TRUE(third.wait_closed(5000)) << third.received();
    EXPECT_EQ(third.received(), "");
    EXPECT_TRUE(t.enter_until_hung_up()) << t.screen();
    last_screen_ = t.screen();
  }
  EXPECT_TRUE(NodesFree());
  EXPECT_EQ(last_screen_.find("does not exist"), std::string::npos) << last_screen_;
  EXPECT_EQ(last_screen_.find("tamb.lck"), std::string::npos) << last_screen_;
  EXPECT_NE(read_file(syslog).find("tamb.lck"), std::string::npos) << read_file(syslog);
}

// An account of its own for one test: a group and a user in it (full name
// "Sam Shell", no password, a shell for sshd's ForceCommand), removed at the end.
class TestAccount {
 public:
  TestAccount() {
    const std::string tag = std::to_string(getpid() % 100000);
    user_ = "vtxcall" + tag;
    group_ = "vtxgrp" + tag;
    run_program({"userdel", user_});
    run_program({"groupdel", group_});
    ok_ = run_program({"groupadd", group_}).status == 0 &&
          run_program({"useradd", "-M", "-N", "-g", group_, "-d", "/nonexistent", "-s", "/bin/sh",
                       "-c", "Sam Shell", user_})
                  .status == 0 &&
          // Not locked ("!"): sshd refuses a locked account its keys as well.
          run_program({"usermod", "-p", "*", user_}).status == 0;
  }
  ~TestAccount() {
    run_program({"userdel", user_});
    run_program({"groupdel", group_});
  }
  bool ok() const { return ok_; }
  const std::string& user() const { return user_; }
  const std::string& group() const { return group_; }

 private:
  std::string user_, group_;
  bool ok_ = false;
};

// OpenSSH's sshd on 127.0.0.1 with host keys and a configuration of its own and
// the shipped Match block; the Debian ssh client logs on with the account's key
// and is on the node as the account's full name, asked for nothing; a command
// given to ssh is not run. The node is the shipped velantrix-ssh units' way:
// one script with --account per connection on a local socket that only the
// callers' group may use.
TEST_F(TelnetNodeTest, SshCallersAreTheirAccount) {
  for (const char* tool : {"/usr/sbin/sshd", "ssh", "ssh-keygen", "useradd"})
    if (!on_path(tool)) {
      SKIP_UNLESS_CI(tool << " is not installed (scripts/setup installs openssh-server)");
    }
  TestAccount account;
  ASSERT_TRUE(account.ok());
  // What the account must reach: its key and the node's socket.
  TempDir open_dir;
  ASSERT_EQ(chmod(open_dir.path().c_str(), 0755), 0);
  const std::string key = dir_.file("caller_key");
  ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
  ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                         dir_.file("host_key")})
                .status,
            0);
  ASSERT_EQ(mkdir(open_dir.file("keys").c_str(), 0755), 0);
  write_file(open_dir.file("keys/" + account.user()), read_file(key + ".pub"));
  ASSERT_EQ(chmod(open_dir.file("keys/" + account.user()).c_str(), 0644), 0);

  // The socket unit's socket: the callers' group may connect, nobody else.
  const auto unit = UnitSettings(kNodeDir + "velantrix-ssh.socket");
  ASSERT_EQ(unit.at("Accept"), "yes");
  ASSERT_EQ(unit.at("SocketMode"), "0660");
  const auto service = UnitSettings(kNodeDir + "velantrix-ssh@.service");
  ASSERT_EQ(service.at("ExecStart"), service_["ExecStart"] + " --account");
  const std::string socket_path = open_dir.file("ssh.sock");
  std::vector<std::string> argv = Activator(0, "@2024-06-03 10:05:00", {});
  argv[4] = socket_path;  // -l the local socket
  argv.push_back("--account");
  Background node(argv, dir_.file("activate.log"));
  ASSERT_TRUE(testing_support::wait_for([&] { return access(socket_path.c_str(), F_OK) == 0; }));
  ASSERT_EQ(run_program({"chgrp", account.group(), socket_path}).status, 0);
  ASSERT_EQ(chmod(socket_path.c_str(), 0660), 0);

  // sshd: its own port, keys and configuration, the shipped block at the end.
  std::string match = read_file(kNodeDir + "sshd-velantrix.conf");
  const std::string shipped_socket = unit.at("ListenStream");
  for (auto [from, to] : {std::pair{std::string("Match Group bbscallers"),
                                    "Match Group " + account.group()},
                          {shipped_socket, socket_path}}) {
    const size_t at = match.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    match.replace(at, from.size(), to);
  }
  const int port = testing_support::free_port();
  ASSERT_GT(port, 0);
  write_file(dir_.file("sshd_config"),
             "Port " + std::to_string(port) +
                 "\nListenAddress 127.0.0.1\nHostKey " + dir_.file("host_key") +
                 "\nPidFile " + dir_.file("sshd.pid") +
                 "\nAuthorizedKeysFile " + open_dir.file("keys/%u") +
                 "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\nPermitRootLogin no\n" + match);
  mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
  Background sshd({"/usr/sbin/sshd", "-D", "-e", "-f", dir_.file("sshd_config")},
                  dir_.file("sshd.log"));
  ASSERT_TRUE(testing_support::wait_for([&] { return testing_support::listening(port); }))
      << read_file(dir_.file("sshd.log"));
  const std::string ssh = "ssh -i " + key + " -p " + std::to_string(port) +
                          " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                          " -o IdentitiesOnly=yes -o BatchMode=yes -o LogLevel=ERROR " +
                          account.user() + "@127.0.0.1";

  {
    TelnetCaller t("TERM=xterm " + ssh + " -tt");
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for("Welcome to Test BBS, Node #1")) << t.screen()
                                                             << read_file(dir_.file("sshd.log"));
    ASSERT_TRUE(t.wait_for("Hello Sam.  Welcome to Test BBS.")) << t.screen();
    EXPECT_EQ(t.screen().find("Your name:"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("Password:"), std::string::npos) << t.screen();
    ASSERT_TRUE(t.wait_for_prompt("Press (Enter) to continue:")) << t.screen();
    t.type_keys("\r");
    ASSERT_TRUE(t.wait_for("Mobrasta 02.18.92")) << t.screen();
    EXPECT_TRUE(t.enter_until_hung_up()) << t.screen();
  }
  EXPECT_TRUE(NodesFree());
  EXPECT_NE(SysopLog().find("Sam Shell logged on as account " + account.user()),
            std::string::npos)
      << SysopLog();

  // A command asked for is the node all the same, never the command.
  auto command = run_program({"sh", "-c", ssh + " id; echo status $?"}, dir_.path(), {}, "", 30);
  EXPECT_EQ(command.out.find("uid="), std::string::npos) << command.out << command.err;
  EXPECT_TRUE(NodesFree());
}

}  // namespace
