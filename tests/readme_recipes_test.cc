// The README's recipes for looking after a board, run as a sysop would run
// them, from the README's own text: the telnet node without systemd as PID 1,
// the backup of the reservation file while a booking is being appended, and
// the logrotate rule for tamb.log while a door holds the log open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "testing/booking_fixture.h"
#include "testing/child_process.h"
#include "testing/site_config.h"
#include "testing/telnet_caller.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using booking::file_bytes;
using booking::reservation;
using testing_support::file_exists;
using testing_support::on_path;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

constexpr char kBoardDir[] = "/srv/bbs/velantrix/";

// The shell block of the README that holds `marker`, as a shell runs it: the
// list item's indentation gone, continued lines joined.
std::string ReadmeBlock(const std::string& marker) {
  std::istringstream in(read_file(std::string(SOURCE_DIR) + "/README.md"));
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    const size_t text = line.find_first_not_of(' ');
    const std::string trimmed = text == std::string::npos ? "" : line.substr(text);
    if (trimmed.rfind("```", 0) == 0) {
      if (inside && block.find(marker) != std::string::npos) break;
      inside = !inside && trimmed == "```sh";
      block.clear();
      continue;
    }
    if (inside) block += trimmed + "\n";
  }
  std::string joined;
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\\' && i + 1 < block.size() && block[i + 1] == '\n') {
      ++i;
      continue;
    }
    joined += block[i];
  }
  return joined.find(marker) != std::string::npos ? joined : "";
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string UserAndGroup() {
  const Outcome user = run_program({"id", "-un"});
  const Outcome group = run_program({"id", "-gn"});
  auto first_line = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  return first_line(user.out) + " " + first_line(group.out);
}

// Without systemd as PID 1: the README's systemd-socket-activate line, on a free
// port and a directory of the test's own, serves a telnet call with the logon
// script, the callers tool and the sample configuration as shipped; the sysop's
// messages go to node.log. As root it runs through `runuser` as the README writes it (as root
// itself: the test makes no user); otherwise without it.
TEST(ReadmeRecipes, TheTelnetNodeWithoutSystemdServesACall) {
  for (const char* tool : {"telnet", "tmux", "systemd-socket-activate", "flock"})
    if (!on_path(tool)) {
      SKIP_UNLESS_CI(tool << " is not installed (scripts/setup installs it)");
    }
  std::string command = ReadmeBlock("systemd-socket-activate --inetd -a -l 2323");
  ASSERT_FALSE(command.empty()) << "no such block in README.md";
  command = command.substr(0, command.find_last_not_of(" \n") + 1);
  ASSERT_EQ(command.back(), '&') << command;  // started in the background
  command.pop_back();
  ASSERT_EQ(command.rfind("runuser -u bbs -- systemd-socket-activate ", 0), 0u) << command;

  TempDir dir;
  const std::string board = dir.path() + "/";
  for (const char* script : {"logon.sh", "callers.sh"}) {
    write_file(dir.file(script),
               read_file(std::string(SOURCE_DIR) + "/samples/telnet-node/" + script));
    ASSERT_EQ(chmod(dir.file(script).c_str(), 0755), 0);
  }
  auto kilto = run_program({KILTO_BIN, std::string(SOURCE_DIR) + "/samples/velan.txt", "velan.cfg"},
                           dir.path());
  ASSERT_EQ(kilto.status, 0) << kilto.out;
  write_file(dir.file("password"), "ann-pw-1\n");
  auto added = run_program({dir.file("callers.sh"), "add", "Ann Caller"}, dir.path(),
                           {"BBS_DIR=" + dir.path()}, dir.file("password"));
  ASSERT_EQ(added.status, 0) << added.err;

  const int port = testing_support::free_port();
  ASSERT_GT(port, 0);
  ReplaceAll(command, "/usr/local/lib/velantrix/logon.sh", dir.file("logon.sh"));
  ReplaceAll(command, "BBS_DIR=/srv/bbs/velantrix ", "BBS_DIR=" + dir.path() + " ");
  ReplaceAll(command, kBoardDir, board);
  ReplaceAll(command, "-l 2323 ", "-l 127.0.0.1:" + std::to_string(port) + " ");
  ReplaceAll(command, "runuser -u bbs -- ", getuid() == 0 ? "runuser -u root -- " : "");
  // The doors of this build, in place of those a package puts on PATH.
  std::string doors = std::string(" -E VELAN=") + VELAN_BIN + " -E MOBRA=" + MOBRA_BIN;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (std::getenv(name)) doors += std::string(" -E ") + name;
  ReplaceAll(command, "systemd-socket-activate ", "systemd-socket-activate" + doors + " ");

  const std::string log = dir.file("activate.log");
  testing_support::Background node({"bash", "-c", "exec " + command}, log);
  ASSERT_TRUE(testing_support::wait_for([&] { return testing_support::listening(port); }))
      << command << "\n"
      << read_file(log);
  {
    testing_support::TelnetCaller telnet(port);
    ASSERT_TRUE(telnet.started());
    ASSERT_TRUE(telnet.wait_for_prompt("Your name:")) << telnet.screen();
    EXPECT_NE(telnet.screen().find("Welcome to My BBS."), std::string::npos) << telnet.screen();
    telnet.type_line("Ann Caller");
    ASSERT_TRUE(telnet.wait_for_prompt("Password:")) << telnet.screen();
    telnet.type_line("ann-pw-1");
    ASSERT_TRUE(telnet.wait_for("Welcome to My BBS, Node #1")) << telnet.screen();
    // Through velan's screens to mobra's menu, whose Enter ends the call.
    EXPECT_TRUE(telnet.enter_until_hung_up()) << telnet.screen();
    EXPECT_NE(telnet.screen().find("Your choice?"), std::string::npos) << telnet.screen();
  }
  EXPECT_NE(read_file(dir.file("node1/BBSDEV.DRP")).find("\r\nAnn Caller\r\n"), std::string::npos);
  EXPECT_TRUE(file_exists(dir.file("node.log")));  // the sysop's messages have a place
  EXPECT_TRUE(file_exists(dir.file("reserve.dat")));
}

// The backup: a copy taken while another node is half-way through appending a
// booking is cut to whole records and holds the reservations as they stood.
TEST(ReadmeRecipes, TheBackupIsWholeRecordsWhileABookingIsBeingAppended) {
  const std::string commands = ReadmeBlock("truncate -s $((size / 186 * 186))");
  ASSERT_FALSE(commands.empty()) << "no such block in README.md";
  TempDir dir;
  const std::string stored =
      file_bytes({tamb::header_record(), reservation("Ann Lee", "20240303", "09:00"),
                  reservation("Bob Kay", "DAILY", "08:05")});
  const std::string booking = file_bytes({reservation("Cy Dee", "20240304", "10:00")});
  ASSERT_EQ(mkdir(dir.file("board").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("backups").c_str(), 0755), 0);
  write_file(dir.file("board/reserve.dat"), stored + booking.substr(0, 100));
  std::string script = commands;
  ReplaceAll(script, kBoardDir, dir.file("board") + "/");
  ReplaceAll(script, "/var/backups/", dir.file("backups") + "/");
  const Outcome run = run_program({"bash", "-euc", script}, dir.path());
  ASSERT_EQ(run.status, 0) << script << run.err;
  EXPECT_EQ(read_file(dir.file("backups/reserve.dat")), stored);
  EXPECT_FALSE(file_exists(dir.file("backups/reserve.dat.new")));

  // What the README says shows a copy: the two reservations, nothing torn.
  tamb::ConfigRecord c = testing_support::site_config(dir.file("board") + "/");
  testing_support::write_config(dir.file("board/velan.cfg"), c);
  const Outcome list = run_program(
      {MOBRA_BIN, "--list", dir.file("board/velan.cfg"), dir.file("backups/reserve.dat"), "--all"},
      dir.path());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("Ann Lee"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Bob Kay"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("Cy Dee"), std::string::npos) << list.out;
}

// The logrotate rule: a rotation while a door holds tamb.log open (between its
// open and its write) loses nothing: that line ends whole in the renamed log,
// the next door's line starts a new tamb.log, and delaycompress keeps the
// renamed log readable until the next rotation compresses it.
TEST(ReadmeRecipes, TheLogrotateRuleRotatesWithoutLosingALine) {
  for (const char* tool : {"logrotate", "faketime"})
    if (!on_path(tool)) {
      SKIP_UNLESS_CI(tool << " is not installed (scripts/setup installs it)");
    }
  TempDir dir;
  const std::string log = dir.file("tamb.log");
  std::string rule = read_file(std::string(SOURCE_DIR) + "/samples/logrotate/velantrix");
  ASSERT_NE(rule.find(std::string(kBoardDir) + "tamb.log {"), std::string::npos) << rule;
  ASSERT_EQ(rule.find("\tcopytruncate"), std::string::npos) << rule;
  ReplaceAll(rule, std::string(kBoardDir) + "tamb.log", log);
  // logrotate runs its rule as the log's owner: bbs on a board, the test's own
  // user here.
  ASSERT_NE(rule.find("su bbs bbs\n"), std::string::npos) << rule;
  ReplaceAll(rule, "su bbs bbs\n", "su " + UserAndGroup() + "\n");
  write_file(dir.file("rule"), rule);
  ASSERT_EQ(chmod(dir.file("rule").c_str(), 0644), 0);

  // A board whose log has two lines; a door has it open to write a third.
  tamb::ConfigRecord c = testing_support::site_config(dir.path() + "/");
  testing_support::write_config(dir.file("velan.cfg"), c);
  write_file(dir.file("reserve.dat"),
             file_bytes({tamb::header_record(), reservation("Other Caller", "20240603", "11:00")}));
  write_file(dir.file("DOOR.SYS"),
             "COM0:\r\n0\r\n8\r\n1\r\n19200\r\nY\r\nY\r\nY\r\nY\r\nJohn Smith\r\n");
  const std::string old_lines =
      "06/02/24 | 10:00:00 | Ann Lee, booked 06/03/24 at 11:00\r\n"
      "06/02/24 | 10:05:00 | Bob Kay, cancelled 1 (all) reservations\r\n";
  write_file(log, old_lines);
  const int held = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);

  auto rotate = [&] {
    return run_program({"logrotate", "-f", "-s", dir.file("state"), dir.file("rule")}, dir.path());
  };
  Outcome first = rotate();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_FALSE(file_exists(log));  // nocreate: the next door makes it
  const std::string held_line = "06/03/24 | 11:01:59 | Dee, honoured reservation\r\n";
  ASSERT_EQ(::write(held, held_line.data(), held_line.size()),
            static_cast<ssize_t>(held_line.size()));
  ::close(held);
  // The next door: John Smith is refused during Other Caller's reservation.
  const Outcome logon = run_program(
      {"faketime", "2024-06-03 11:02:30", VELAN_BIN, "velan.cfg", "reserve.dat", "DOOR.SYS"},
      dir.path(), {"TERM=dumb"}, "", 30);
  EXPECT_EQ(logon.status, 0) << logon.out << logon.err;
  EXPECT_EQ(read_file(dir.file("tamb.log.1")), old_lines + held_line);
  EXPECT_EQ(read_file(log),
            "06/03/24 | 11:02:30 | John Smith, denied access, reservation active\r\n");

  // The next rotation compresses the older log, whole.
  Outcome second = rotate();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  const Outcome unpacked = run_program({"gzip", "-dc", dir.file("tamb.log.2.gz")});
  EXPECT_EQ(unpacked.out, old_lines + held_line);
  EXPECT_EQ(read_file(dir.file("tamb.log.1")),
            "06/03/24 | 11:02:30 | John Smith, denied access, reservation active\r\n");
}

}  // namespace
