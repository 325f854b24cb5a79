// The telnet node of samples/telnet-node as a sysop sets it up: the logon script
// and the sample configuration as shipped, in a directory of their own, served
// the way the systemd units serve it (systemd-socket-activate --inetd -a: one
// logon script per connection, the connection as its standard input and output),
// with the Debian telnet client in tmux as the caller. Alice books the board,
// Bob is refused while her reservation is active, Alice is honoured; every call
// runs under faketime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
using testing_support::on_path;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TelnetCaller;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kNodeDir = std::string(SOURCE_DIR) + "/samples/telnet-node/";
// Where the units and the inetd line expect the sysop's copy of the script.
constexpr char kInstalledDir[] = "/srv/bbs/velantrix/";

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

// True once nobody holds the lock the logon script keeps on its node for a call.
bool NodeFree(const std::string& lock_path) {
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

class TelnetNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"telnet", "tmux", "systemd-socket-activate", "faketime", "flock"})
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

    // The sysop's node directory: the script and the compiled sample, as shipped.
    script_ = dir_.path() + "/" + exec.substr(std::string(kInstalledDir).size());
    write_file(script_, read_file(kNodeDir + "logon.sh"));
    ASSERT_EQ(chmod(script_.c_str(), 0755), 0);
    auto kilto = run_program(
        {KILTO_BIN, std::string(SOURCE_DIR) + "/samples/velan.txt", "velan.cfg"}, dir_.path());
    ASSERT_EQ(kilto.status, 0) << kilto.out;
    ASSERT_EQ(read_file(dir_.file("velan.cfg")).size(), 2054u) << kilto.out;
    // The doors on PATH, as a package installs them, each under libfaketime at
    // the call's FAKETIME. Only the doors: a shell under libfaketime loses its
    // shared clock when one of its subshells ends.
    bin_ = dir_.file("bin");
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    for (const auto& [name, path] : {std::pair{"velan", VELAN_BIN}, {"mobra", MOBRA_BIN}}) {
      const std::string wrapper = bin_ + "/" + name;
      write_file(wrapper, std::string("#!/bin/sh\n"
                                      "LD_PRELOAD='/usr/$LIB/faketime/libfaketime.so.1' exec ") +
                              path + " \"$@\"\n");
      ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    }
  }

  // One call at `when`: the node listens, telnet connects, `drive` plays the
  // caller; returns once the logon script has ended.
  template <typename Drive>
  void Call(const std::string& when, Drive drive) {
    const int port = testing_support::free_port();
    ASSERT_GT(port, 0);
    const std::string log = dir_.file("activate.log");
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv = {"systemd-socket-activate",
                                     "--inetd",
                                     "-a",
                                     "-l",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-E",
                                     "PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"),
                                     "-E",
                                     "FAKETIME=@" + when,
                                     "-E",
                                     "BBS_NAME=Test BBS"};
    // The activator hands its children only what -E names: the sanitizers'
    // settings of a sanitizer build go along.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (std::getenv(name)) argv.insert(argv.end(), {"-E", name});
    argv.push_back(script_);
    Background node(argv, log);
    ASSERT_TRUE(testing_support::wait_for([&] { return testing_support::listening(port); }))
        << read_file(log);
    TelnetCaller telnet(port);
    ASSERT_TRUE(telnet.started());
    drive(telnet);
    last_screen_ = telnet.screen();
    EXPECT_TRUE(telnet.enter_until_hung_up()) << last_screen_;
    // The script holds node 1's lock until its last door has ended.
    EXPECT_TRUE(testing_support::wait_for([&] { return NodeFree(dir_.file("node1/node.lck")); }))
        << read_file(log);
    last_screen_ = telnet.screen();
  }

  // Status of Alice's 11:00 reservation today; 0 when there is none.
  char AliceStatus() {
    const std::string bytes = read_file(dir_.file("reserve.dat"));
    char status = 0;
    for (size_t at = 0; at + tamb::kReservationRecordSize <= bytes.size();
         at += tamb::kReservationRecordSize) {
      const auto r = tamb::decode_reservation(reinterpret_cast<const uint8_t*>(bytes.data() + at));
      if (tamb::text_of(r.holder) == "Alice Holder" && tamb::text_of(r.date) == "20240603" &&
          r.start_seconds == 11 * 3600)
        status = r.status;
    }
    return status;
  }

  std::string Log() { return read_file(dir_.file("tamb.log")); }

  TempDir dir_;
  std::map<std::string, std::string> service_;
  std::string script_;
  std::string bin_;
  std::string last_screen_;
};

TEST_F(TelnetNodeTest, BookingThenAnotherCallerIsRefusedThenTheHolderIsHonoured) {
  // 10:05 on a Monday (outside the sample's access windows): Alice books 11:00 with mobra after
  // velan lets her on.
  Call("2024-06-03 10:05:00", [](TelnetCaller& t) {
    ASSERT_TRUE(t.wait_for_prompt("Your name:")) << t.screen();
    EXPECT_NE(t.screen().find("Welcome to Test BBS, node 1."), std::string::npos) << t.screen();
    t.type_line("Alice Holder");
    ASSERT_TRUE(t.wait_for("Velantrix 02.18.92")) << t.screen();
    ASSERT_TRUE(t.wait_for("Hello Alice.")) << t.screen();
    ASSERT_TRUE(t.wait_for_prompt("Press (Enter) to continue:")) << t.screen();
    t.type_keys("\r");
    ASSERT_TRUE(t.wait_for("Mobrasta 02.18.92")) << t.screen();
    ASSERT_TRUE(t.wait_for_prompt("Press (Enter) to continue:")) << t.screen();
    t.type_keys("\r");
    ASSERT_TRUE(t.wait_for_prompt("Your choice?")) << t.screen();
    t.type_line("R");
    ASSERT_TRUE(t.wait_for("(MM/DD/YY): ")) << t.screen();
    t.type_line("06/03/24");
    ASSERT_TRUE(t.wait_for("(HH:MM): ")) << t.screen();
    t.type_line("11:00");
    ASSERT_TRUE(t.wait_for_prompt("Is this information correct (N/y)?")) << t.screen();
    // One key, no Enter: the door has the telnet client in character mode.
    t.type_keys("Y");
    ASSERT_TRUE(t.wait_for_prompt("Press (Enter) to continue:")) << t.screen();
    t.type_keys("\r");
    ASSERT_TRUE(t.wait_for_prompt("Your choice?")) << t.screen();
    t.type_line("E");
  });
  ASSERT_EQ(AliceStatus(), 'P') << last_screen_ << Log();
  EXPECT_NE(Log().find("Alice Holder has reserved this board"), std::string::npos) << Log();
  // The door echoes what the caller types, once: the client's own echo is off and
  // the door keeps no local screen on the caller's line.
  EXPECT_EQ(TelnetCaller::count(last_screen_, "Your choice? R\n"), 1u) << last_screen_;
  EXPECT_EQ(TelnetCaller::count(last_screen_, "Velantrix 02.18.92"), 1u) << last_screen_;

  // 11:03: the board is Alice's; Bob is told so and hung up on.
  Call("2024-06-03 11:03:00", [](TelnetCaller& t) {
    ASSERT_TRUE(t.wait_for_prompt("Your name:")) << t.screen();
    t.type_line("Bob Other");
    ASSERT_TRUE(t.wait_for("has been reserved for use by someone else.")) << t.screen();
    ASSERT_TRUE(t.wait_for("Please try back after 11:00")) << t.screen();
  });
  EXPECT_NE(last_screen_.find(TelnetCaller::kEnded), std::string::npos) << last_screen_;
  EXPECT_EQ(last_screen_.find("will now be honored"), std::string::npos) << last_screen_;
  EXPECT_EQ(AliceStatus(), 'P');
  EXPECT_NE(Log().find("Bob Other, denied access, reservation active"), std::string::npos) << Log();

  // 11:04: Alice's reservation is honoured and marked as used.
  Call("2024-06-03 11:04:00", [](TelnetCaller& t) {
    ASSERT_TRUE(t.wait_for_prompt("Your name:")) << t.screen();
    t.type_line("Alice Holder");
    ASSERT_TRUE(t.wait_for("Your reservation for this board will now be honored.  Thank you"))
        << t.screen();
  });
  EXPECT_EQ(last_screen_.find("reserved for use by someone else"), std::string::npos)
      << last_screen_;
  EXPECT_EQ(AliceStatus(), 'I');
  EXPECT_NE(Log().find("Alice Holder, reservation honored"), std::string::npos) << Log();
}

// The script alone, on a file as the connection and with a stand-in door that
// shows the DOOR32.SYS it was given: the name as typed after the telnet
// commands a client may send first, the node it took, the line it named.
TEST_F(TelnetNodeTest, TheScriptWritesTheCallersDoor32SysForTheFreeNode) {
  const std::string door = dir_.file("show-door");
  write_file(door, "#!/bin/sh\necho \"[$3]\"; cat \"$3\"\n");
  ASSERT_EQ(chmod(door.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::string typed;
    std::string env_name;
    int nodes_held;      // nodes whose lock another call holds
    std::string door32;  // "" when no door runs
  } cases[] = {
      {"a typed name", "Zed O'Hara\r\n", "", 0,
       "2\r\n0\r\n38400\r\nTest BBS\r\n0\r\nZed O'Hara\r\nZed O'Hara\r\n10\r\n60\r\n1\r\n1\r\n"},
      {"telnet commands before the name",
       "\xff\xfd\x01\xff\xfb\x1f\xff\xfa\x18\x01\xff\xf0  Ann   Lee \r\n", "", 0, "Ann Lee"},
      {"a name from the environment", "", "Env Caller", 0, "Env Caller"},
      {"the first node busy", "Bo\r\n", "", 1, "Bo\r\n10\r\n60\r\n1\r\n2\r\n"},
      {"every node busy", "Bo\r\n", "", 2, ""},
      {"nothing typed", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    TempDir node;
    write_file(node.file("logon.sh"), read_file(script_));
    ASSERT_EQ(chmod(node.file("logon.sh").c_str(), 0755), 0);
    std::vector<int> held;
    for (int n = 1; n <= c.nodes_held; ++n) {
      mkdir(node.file("node" + std::to_string(n)).c_str(), 0755);
      int fd = open(node.file("node" + std::to_string(n) + "/node.lck").c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
    write_file(node.file("typed"), c.typed);
    auto run = run_program(
        {node.file("logon.sh")}, node.path(),
        {"VELAN=" + door, "MOBRA=true", "BBS_NAME=Test BBS", "CALLER_NAME=" + c.env_name},
        node.file("typed"), 20);
    for (int fd : held) close(fd);
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    if (c.door32.empty()) {
      EXPECT_EQ(run.out.find("DOOR32.SYS]"), std::string::npos) << c.what << ": " << run.out;
      if (c.nodes_held == 2) {
        EXPECT_NE(run.out.find("All 2 nodes of Test BBS are busy."), std::string::npos) << run.out;
      }
      continue;
    }
    const std::string node_dir = "node" + std::to_string(c.nodes_held + 1);
    EXPECT_NE(run.out.find("[" + node_dir + "/DOOR32.SYS]"), std::string::npos)
        << c.what << ": " << run.out;
    EXPECT_NE(run.out.find(c.door32), std::string::npos) << c.what << ": " << run.out;
  }
}

// systemd takes the units as they are, with the script where ExecStart says.
TEST_F(TelnetNodeTest, SystemdTakesTheUnitsWithoutAComplaint) {
  if (!on_path("systemd-analyze")) {
    SKIP_UNLESS_CI("systemd-analyze is not installed (scripts/setup installs systemd)");
  }
  std::string service = read_file(kNodeDir + "velantrix-node@.service");
  const size_t at = service.find(service_["ExecStart"]);
  ASSERT_NE(at, std::string::npos);
  service.replace(at, service_["ExecStart"].size(), script_);
  write_file(dir_.file("velantrix-node@.service"), service);
  write_file(dir_.file("velantrix-node.socket"), read_file(kNodeDir + "velantrix-node.socket"));
  auto verify = run_program({"systemd-analyze", "verify", dir_.file("velantrix-node.socket"),
                             dir_.file("velantrix-node@.service")},
                            dir_.path());
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");
}

// inetd runs the same script the same way: one per connection ("nowait"), the
// connection as its standard input and output.
TEST_F(TelnetNodeTest, TheInetdLineRunsTheUnitsScript) {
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
  EXPECT_EQ(fields[1] + " " + fields[2] + " " + fields[3], "stream tcp nowait");
  EXPECT_EQ(fields[4], service_["User"]);
  EXPECT_EQ(fields[5], service_["ExecStart"]);
}

}  // namespace
