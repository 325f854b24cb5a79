// velan end to end: the real program in a temporary directory under faketime,
// as a local session (keys on a pipe) and as a remote caller on a pipe pair.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config_record.h"
#include "common/remote_access.h"
#include "common/reservation_file.h"
#include "common/time_bank.h"
#include "testing/caller.h"
#include "testing/log_lines.h"
#include "testing/other_node.h"
#include "testing/pcboard_record.h"
#include "testing/site_config.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::file_exists;
using testing_support::LineKind;
using testing_support::node_lock_taken;
using testing_support::OtherNodeLock;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string bytes_of(const tamb::ReservationBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class VelanTest : public ::testing::Test {
 protected:
  VelanTest() {
    config_.grace_period = 600;
    config_.multinode = 'Y';
    tamb::set_text(config_.files_path, dir_.path() + "/");
    tamb::set_text(config_.time_zone, "EST");
    reservations_ = bytes_of(tamb::encode_reservation(tamb::header_record()));
  }

  void Book(const char* holder, const char* date, int hour, int minute, char status = 'P') {
    tamb::ReservationRecord r;
    r.status = status;
    tamb::set_text(r.date, date);
    r.start_seconds = hour * 3600 + minute * 60;
    tamb::set_text(r.holder, holder);
    tamb::set_text(r.booked_by, holder);
    reservations_ += bytes_of(tamb::encode_reservation(r));
  }

  // DOOR.SYS for John Smith (or `name`) with 60 minutes left on node 2; COM0: is
  // local. Written in the test's directory unless `path` is given.
  void WriteDoorSys(const char* com, const std::string& name = "John Smith",
                    const std::string& path = "") {
    std::vector<std::string> lines = {
        com,  "38400", "8",        "2",        "38400", "Y",   "N",
        "Y",  "Y",     name,       "Town",     "555",   "555", "secret",
        "50", "10",    "01-01-24", "3600",     "60",    "GR",  std::to_string(page_length_),
        "N",  "1",     "1",        "12-31-99", "1",     "X",   "0",
        "0",  "0",     "9999"};
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    write_file(path.empty() ? dir_.file("DOOR.SYS") : path, text);
  }

  std::unique_ptr<Caller> Run(const char* at, LineKind line, std::vector<std::string> extra = {},
                              bool with_config = true,
                              const std::string& config_name = "velan.cfg") {
    WriteFiles(with_config, config_name);
    return Launch(at, line, extra, "", config_name);
  }
  void WriteFiles(bool with_config = true, const std::string& config_name = "velan.cfg") {
    if (with_config) {
      testing_support::write_config(dir_.file(config_name), config_);
    }
    if (!reservations_.empty()) write_file(dir_.file("resv.dat"), reservations_);
  }
  // velan on the files as they are, with the drop file in the test's directory
  // unless `drop` is given.
  std::unique_ptr<Caller> Launch(const char* at, LineKind line, std::vector<std::string> extra = {},
                                 const std::string& drop = "",
                                 const std::string& config_name = "velan.cfg") {
    CallerOptions options;
    options.argv = {VELAN_BIN, dir_.file(config_name), dir_.file("resv.dat"),
                    drop.empty() ? dir_.file(drop_name_) : drop};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.cwd = dir_.path();
    options.faketime = std::string("2024-01-01 ") + at;
    options.line = line;
    options.env = {"TERM=dumb"};
    return std::make_unique<Caller>(options);
  }

  std::string Log() const { return read_file(dir_.file("tamb.log")); }

  TempDir dir_;
  int page_length_ = 24;
  tamb::ConfigRecord config_;
  std::string reservations_;
  std::string drop_name_ = "DOOR.SYS";
};

TEST_F(VelanTest, LocalSessionHonoursTheCallersReservation) {
  Book("john smith", "20240101", 10, 0);
  WriteDoorSys("COM0:");
  auto velan = Run("10:05:00", LineKind::kPipe);
  ASSERT_TRUE(velan->expect("Velantrix 02.18.92"));
  ASSERT_TRUE(velan->expect("Your reservation for this board will now be honored.  Thank you"));
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_NE(Log().find(" | John Smith, reservation honored\r\n"), std::string::npos);
  std::string expected = reservations_;
  expected[tamb::kReservationRecordSize] = 'I';
  EXPECT_EQ(read_file(dir_.file("resv.dat")), expected);
}

TEST_F(VelanTest, RemoteCallerIsDeniedAndHungUp) {
  Book("Mary Jones", "20240101", 10, 0);
  Book("Mary Jones", "20231231", 10, 0);  // passed: purged
  WriteDoorSys("COM1:");
  auto velan = Run("10:05:00", LineKind::kPipe);
  ASSERT_TRUE(velan->expect("Welcome to "));
  ASSERT_TRUE(velan->expect(
      "Please try back after 10:00 (EST).  Remember the grace period of 10 minutes."));
  ASSERT_TRUE(velan->expect("Press (Enter) to continue:"));
  velan->type("\r");
  EXPECT_TRUE(velan->wait_line_closed());
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_NE(Log().find(" | John Smith, denied access, reservation active\r\n"), std::string::npos);
  EXPECT_EQ(read_file(dir_.file("resv.dat")),
            reservations_.substr(0, 2 * tamb::kReservationRecordSize));
}

TEST_F(VelanTest, NodeOptionNamesTheNodeAndItsBankFile) {
  write_file(dir_.file("bank.3"), std::string(48, 'x'));
  write_file(dir_.file("bank.2"), std::string(48, 'x'));
  Book("Mary Jones", "20240101", 11, 0);
  WriteDoorSys("COM0:");
  auto velan = Run("10:15:00", LineKind::kPipe, {"-n3"});
  ASSERT_TRUE(velan->expect("Welcome to , Node #3"));
  ASSERT_TRUE(velan->expect("your session has been shortened to 45 minutes"));
  velan->type("\r\r\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  tamb::BankRecord bank;
  ASSERT_TRUE(tamb::read_bank(dir_.file("bank.3"), bank).ok());
  EXPECT_EQ(bank.minutes, 15);
  EXPECT_TRUE(file_exists(dir_.file("bank.2")));
  EXPECT_NE(Log().find(" | User John Smith, time adjustment of 15 has been banked\r\n"),
            std::string::npos);
}

TEST_F(VelanTest, StaleBankFileIsDeletedAndNothingRewrittenWithoutChange) {
  write_file(dir_.file("bank.2"), std::string(48, 'x'));
  Book("Mary Jones", "DAILY", 23, 0);
  WriteDoorSys("COM0:");
  auto velan = Run("10:15:00", LineKind::kPipe);
  ASSERT_TRUE(velan->expect("Node #2"));
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_FALSE(file_exists(dir_.file("bank.2")));
  EXPECT_EQ(read_file(dir_.file("resv.dat")), reservations_);
  EXPECT_FALSE(file_exists(dir_.file("velan.tmp")));
}

TEST_F(VelanTest, MissingConfigurationIsReportedToTheSysopAndGraceIsTenMinutes) {
  Book("Mary Jones", "20240101", 10, 0);
  WriteDoorSys("COM1:");
  // No configuration: files in the current directory, which is the test's.
  auto velan = Run("10:10:00", LineKind::kPipe, {}, false);
  ASSERT_TRUE(
      velan->expect("Please try back after 10:00 ().  Remember the grace period of 10 minutes."));
  velan->type("\r");
  EXPECT_TRUE(velan->wait_line_closed());
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_EQ(velan->sysop_output().find("Unable to open VELAN.CFG.  Default values assumed!\n"), 0u);
  EXPECT_EQ(velan->received().find("Unable to open"), std::string::npos);
}

TEST_F(VelanTest, MissingReservationFileIsCreatedWithItsHeader) {
  WriteDoorSys("COM0:");
  reservations_.clear();
  auto velan = Run("10:15:00", LineKind::kPipe);
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_EQ(read_file(dir_.file("resv.dat")),
            bytes_of(tamb::encode_reservation(tamb::header_record())));
}

TEST_F(VelanTest, FailedDoorOpenEndsWithStatusZero) {
  auto velan = Run("10:15:00", LineKind::kPipe);  // no DOOR.SYS written
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_NE(velan->sysop_output().find("Open door error! 1 "), std::string::npos);
}

// --result: the BBS's glue reads the decision from a file that is there, whole,
// while the caller still sees the outcome, and holds only this call's decision.
TEST_F(VelanTest, ResultFileTellsTheBbsTheDecisionBeforeTheDoorCloses) {
  struct Case {
    const char* holder;
    const char* at;
    const char* prompt;
    const char* line;
  } cases[] = {
      {"Mary Jones", "10:05:00", "Please try back after 10:00", "refused\n"},
      {"John Smith", "10:05:00", "will now be honored", "honoured\n"},
      {"Mary Jones", "09:16:30", "shortened to 44 minutes", "shortened 44\n"},
      {"Mary Jones", "11:15:00", "Thank you for your patience.", "none\n"},
  };
  const std::string result = dir_.file("node2.result");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    reservations_ = bytes_of(tamb::encode_reservation(tamb::header_record()));
    Book(c.holder, "20240101", 10, 0);
    write_file(result, "refused\n");  // an earlier call's
    WriteDoorSys("COM1:");
    auto velan = Run(c.at, LineKind::kPipe, {"-n2", "--result", result});
    ASSERT_TRUE(velan->expect(c.prompt));
    ASSERT_TRUE(velan->expect("Press (Enter) to continue:"));
    EXPECT_EQ(read_file(result), c.line);
    velan->type("\r\r\r");
    EXPECT_EQ(velan->wait_exit(), 0);
    EXPECT_EQ(velan->sysop_output().find("decision"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(result.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
    EXPECT_FALSE(file_exists(result + ".tmp"));
  }
}

TEST_F(VelanTest, ResultFileIsNeverWrittenThroughALinkAndAFailureOnlyTellsTheSysop) {
  Book("Mary Jones", "20240101", 10, 0);
  WriteDoorSys("COM1:");
  // A link planted as the result and as its temporary file: both are replaced,
  // their targets stay as they were.
  write_file(dir_.file("target"), "keep");
  ASSERT_EQ(::symlink(dir_.file("target").c_str(), dir_.file("res").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("target").c_str(), dir_.file("res.tmp").c_str()), 0);
  auto velan = Run("10:05:00", LineKind::kPipe, {"--result=" + dir_.file("res")});
  ASSERT_TRUE(velan->expect("Press (Enter) to continue:"));
  velan->type("\r");
  EXPECT_TRUE(velan->wait_line_closed());
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_EQ(read_file(dir_.file("target")), "keep");
  EXPECT_EQ(read_file(dir_.file("res")), "refused\n");
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.file("res").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A directory that is not there: the caller is still refused and hung up, the
  // status stays 0, and the sysop hears why.
  auto second = Launch("10:05:00", LineKind::kPipe, {"--result", dir_.file("none/res")});
  ASSERT_TRUE(second->expect("Press (Enter) to continue:"));
  second->type("\r");
  EXPECT_TRUE(second->wait_line_closed());
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_NE(second->sysop_output().find("none/res.tmp: No such file or directory; the BBS is "
                                        "not told the decision\n"),
            std::string::npos)
      << second->sysop_output();

  // No file name: the door does not open, as with a bad --line, and no decision
  // is made without the check the sysop asked for.
  auto third = Launch("10:05:00", LineKind::kPipe, {"--result"});
  EXPECT_EQ(third->wait_exit(), 0);
  EXPECT_NE(third->sysop_output().find("Open door error! 7 "), std::string::npos);
  EXPECT_NE(third->sysop_output().find("--result needs a file name\n"), std::string::npos);

  // Nothing decided (the drop file is not there): an earlier call's result is
  // gone, so the BBS cannot act on it.
  auto fourth = Launch("10:05:00", LineKind::kPipe, {"--result", dir_.file("res")},
                       dir_.file("DORINFO1.DEF"));
  EXPECT_EQ(fourth->wait_exit(), 0);
  EXPECT_NE(fourth->sysop_output().find("Open door error! 1 "), std::string::npos);
  EXPECT_FALSE(file_exists(dir_.file("res")));
}

// The prompt after a display file or at the end, with its erase (ANSI caller).
std::string PressEnter() {
  const std::string prompt = " Press (Enter) to continue: ";
  std::string text = prompt;
  for (size_t i = 0; i <= prompt.size(); ++i) text += " \x1b[2D";
  return text;
}

TEST_F(VelanTest, QuietCallerWithoutReservationGetsOnlyTheDisplayFilesAndOneEmptyLine) {
  config_.options = 2;  // quiet mode
  tamb::set_text(config_.files_path, dir_.path() + "/screens/");
  ASSERT_EQ(::mkdir(dir_.file("screens").c_str(), 0755), 0);
  write_file(dir_.file("screens/velanin.asc"), "IN");
  write_file(dir_.file("screens/velanout.asc"), "OUT");
  write_file(dir_.file("velanin.asc"), "wrong directory");
  Book("Mary Jones", "20240101", 12, 0);  // later, but beyond the caller's hour
  WriteDoorSys("COM1:");
  auto velan = Run("10:05:00", LineKind::kPipe);
  ASSERT_TRUE(velan->expect("IN\r\n Press (Enter) to continue: "));
  velan->type("\r");
  ASSERT_TRUE(velan->expect("OUT\r\n Press (Enter) to continue: "));
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_TRUE(velan->wait_line_closed());
  EXPECT_EQ(velan->received(), "\r\n\r\nIN\r\n" + PressEnter() + "\r\n\r\nOUT\r\n" + PressEnter() +
                                   "\r\n\x1b[0;37mReturning to system, Please wait...      \r\n");
  EXPECT_FALSE(file_exists(dir_.file("screens/tamb.log")));
}

TEST_F(VelanTest, QuietShorteningShowsTheBannerFirst) {
  config_.options = 2;
  Book("Mary Jones", "20240101", 11, 0);
  WriteDoorSys("COM1:");
  auto velan = Run("10:15:00", LineKind::kPipe);
  ASSERT_TRUE(velan->expect(" Press (Enter) to continue: "));
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_TRUE(velan->wait_line_closed());
  EXPECT_EQ(velan->received(),
            "\r\n\x1b[2JVelantrix 02.18.92\r\n\r\nWelcome to , Node #2\r\n\r\n\r\n"
            "Hello John.  Welcome to .  Before you can use this\r\n"
            "system, we need to make sure that it is not reserved for use by someone\r\n"
            "else.  If it is, you will be logged off.  If it is not, you will be\r\n"
            "permitted to continue.  Thank you for your patience.\r\n\r\n"
            "\r\nAfter checking my files, I am sorry to inform you that this BBS\r\n"
            "has been reserved for use by someone else.\r\n\r\n"
            "In order to accomodate them, your session has been shortened to 45 minutes\r\n\r\n"
            "I suggest that you contact the Sysop, and see how you go about\r\n"
            "reserving this BBS for yourself at some other time.  Thank you\r\n\r\n" +
                PressEnter() + "\r\n\r\n\x1b[0;37mReturning to system, Please wait...      \r\n");
  const std::string bank = read_file(dir_.file("bank.2"));
  EXPECT_EQ(bank, std::string("20240101\0\0\x0f\0John Smith", 22) + std::string(26, '\0'));
}

TEST_F(VelanTest, NodeOptionRules) {
  struct Case {
    std::vector<std::string> args;
    const char* node;
  } cases[] = {
      {{"-N3"}, "3"},   {{"-n0"}, "2"},        {{"-n"}, "2"},        {{"-nx7"}, "2"},
      {{"-n07x"}, "7"}, {{"-n4", "-n5"}, "4"}, {{"-n", "-n5"}, "2"}, {{}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args[0]);
    WriteDoorSys("COM0:");
    auto velan = Run("10:15:00", LineKind::kPipe, c.args);
    EXPECT_TRUE(velan->expect(std::string("Welcome to , Node #") + c.node + "\r\n"));
    velan->type("\r");
    EXPECT_EQ(velan->wait_exit(), 0);
  }
}

TEST_F(VelanTest, PurgeKeepsTodayLaterDailyAndHeaderWhateverTheirStatus) {
  Book("A", "20231231", 10, 0, 'P');
  Book("B", "20240101", 1, 0, 'I');
  Book("C", "20231231", 10, 0, 'I');
  Book("D", "DAILY", 23, 0, 'E');
  Book("E", "20231231", 10, 0, 'E');
  Book("F", "20240102", 10, 0, 'Q');
  Book("G", "nodigits", 10, 0, 'P');
  Book("H", "2024", 10, 0, 'P');
  const size_t n = tamb::kReservationRecordSize;
  const std::string kept = reservations_.substr(0, n) + reservations_.substr(2 * n, n) +
                           reservations_.substr(4 * n, n) + reservations_.substr(6 * n, n);
  reservations_ += "torn";
  WriteDoorSys("COM0:");
  auto velan = Run("10:15:00", LineKind::kPipe);
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_EQ(read_file(dir_.file("resv.dat")), kept);
  EXPECT_FALSE(file_exists(dir_.file("velan.tmp")));
}

// The caller's name and node come from the BBS's drop file: line ends and escape
// sequences in them reach the log and the sysop's messages as '?', so the event
// stays one line and nothing acts on the terminal of the sysop who reads either.
TEST_F(VelanTest, DropFileTextsWithLineEndsAndEscapesReachLogAndSysopAsQuestionMarks) {
  Book("Mary Jones", "20240101", 10, 0);
  namespace lay = doorkit::pcboard_sys::long_layout;
  testing_support::PcboardRecord pcboard;
  pcboard.put(lay::kGraphics, "Y")
      .put(lay::kBaudText, "38400")
      .put(lay::kFirstName, "EVE")
      .put(lay::kFullName, "EVE\r\n01/01/24 | X");
  pcboard.put(lay::kNode, "\x02").put(lay::kLayoutMark, ":").put(lay::kComPort, "1");
  std::string door_sys;
  for (int line = 1; line <= 31; ++line) {
    const char* text = line == 1    ? "COM1:"
                       : line == 4  ? "\x1b"
                                      "c"
                       : line == 10 ? "Eve\x1b]0;pwned\x07\rX"
                                    : "0";
    door_sys += std::string(text) + "\r\n";
  }
  struct Case {
    const char* drop_name;
    std::string bytes;
    const char* logged_name;
    const char* sysop_message;  // "" for none
  } cases[] = {
      {"PCBOARD.SYS", pcboard.bytes(), "EVE??01/01/24 | X", ""},
      {"DOOR.SYS", door_sys, "Eve?]0;pwned??X",
       "Node \"?c\" is not letters and digits; no time-bank file is used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drop_name);
    ::unlink(dir_.file("tamb.log").c_str());
    write_file(dir_.file(c.drop_name), c.bytes);
    drop_name_ = c.drop_name;
    auto velan = Run("10:05:00", LineKind::kPipe);
    ASSERT_TRUE(velan->expect("Press (Enter) to continue:")) << velan->received();
    velan->type("\r");
    EXPECT_EQ(velan->wait_exit(), 0);
    // One line: its own line end and nothing else that ends or starts one.
    std::string line = Log();
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" | ") + c.logged_name + ", denied access, reservation active"),
              std::string::npos)
        << line;
    const std::string sysop = velan->sysop_output();
    EXPECT_EQ(sysop.find('\x1b'), std::string::npos) << sysop;
    EXPECT_NE(sysop.find(c.sysop_message), std::string::npos) << sysop;
  }
}

// Whatever lock state a record carries (kilto writes ' ', 0, 0; a hand-made or
// damaged file may hold anything), the door still takes the node lock itself.
TEST_F(VelanTest, NodeLockHeldElsewhereEndsWithStatusTwoAfterWhatWasShown) {
  Book("Mary Jones", "20240101", 10, 0);
  WriteDoorSys("COM0:");
  OtherNodeLock other(dir_.file("tamb.lck"));
  struct LockState {
    const char* config_name;
    char held;
    int16_t handle;
    int16_t depth;
  };
  const LockState states[] = {
      {"clean.cfg", ' ', 0, 0}, {"depth.cfg", ' ', 0, 3}, {"held.cfg", 'Y', 5, 1}};
  // Side by side: each waits out its ten seconds.
  std::vector<std::unique_ptr<Caller>> doors;
  for (const LockState& state : states) {
    config_.lock_held = state.held;
    config_.lock_handle = state.handle;
    config_.lock_depth = state.depth;
    doors.push_back(Run("10:05:00", LineKind::kPipe, {}, true, state.config_name));
  }
  for (size_t i = 0; i < doors.size(); ++i) {
    SCOPED_TRACE(states[i].config_name);
    Caller& velan = *doors[i];
    EXPECT_EQ(velan.wait_exit(30000), 2);
    velan.wait_line_closed();
    // The banner shown before the lookup still reached the local screen.
    EXPECT_NE(velan.received().find("Velantrix 02.18.92"), std::string::npos);
    EXPECT_NE(velan.sysop_output().find("Unable to apply a DOS lock!\n"), std::string::npos);
  }
  other.release();
  // Nothing was decided or logged while the lock was held elsewhere.
  EXPECT_EQ(Log(), "");
}

// A lock file that cannot be made (its directory is missing) or opened (a
// directory in its place) ends velan with the DOS door's status and text: at
// the scan, or before the session when the reservation file is still to be
// made. Nothing is decided, logged or created. The session ends unclosed, but
// what the caller was shown still reaches the local screen or the caller's line.
TEST_F(VelanTest, LockFileThatCannotBeMadeOrOpenedEndsWithItsStatusAndText) {
  struct Case {
    const char* what;
    const char* files_dir;  // "path to files", below the test's directory
    bool lock_is_directory;
    bool reservations;
    int status;
    const char* text;  // before the lock file's path
    const char* com = "COM0:";
  };
  const Case cases[] = {
      {"cannot be opened, at the scan", "open", true, true, 3, "Unable to open "},
      {"cannot be opened, before the session", "early", true, false, 3, "Unable to open "},
      {"cannot be made, at the scan", "missing", false, true, 1, "Unable to create the lock file "},
      {"cannot be opened, at the scan, a remote caller", "remote", true, true, 3, "Unable to open ",
       "COM1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDoorSys(c.com);
    const std::string files = dir_.file(c.files_dir);
    if (c.lock_is_directory) {
      ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((files + "/tamb.lck").c_str(), 0755), 0);
    }
    tamb::set_text(config_.files_path, files + "/");
    reservations_.clear();
    Book("Mary Jones", "20240101", 10, 0);
    if (!c.reservations) {
      reservations_.clear();
      ::unlink(dir_.file("resv.dat").c_str());
    }
    auto velan = Run("10:05:00", LineKind::kPipe);
    EXPECT_EQ(velan->wait_exit(30000), c.status);
    EXPECT_NE(velan->sysop_output().find(std::string(c.text) + files + "/tamb.lck\n"),
              std::string::npos)
        << velan->sysop_output();
    EXPECT_FALSE(file_exists(files + "/tamb.log"));
    EXPECT_EQ(file_exists(dir_.file("resv.dat")), c.reservations);
    // What was shown before the lookup still reaches the caller; a failure
    // before the session shows nothing.
    velan->wait_line_closed();
    EXPECT_EQ(velan->received().find("Thank you for your patience.") != std::string::npos,
              c.reservations)
        << velan->received();
  }
}

// ---------------------------------------------------------------- the node lock held elsewhere

constexpr char kBannerEnd[] = "permitted to continue.  Thank you for your patience.\r\n";
constexpr char kHonoured[] = "Your reservation for this board will now be honored.  Thank you";

// Bytes waiting in the pipe that is the program's standard output.
int BytesUnread(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/1";
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = -1;
  if (ioctl(fd, FIONREAD, &n) != 0) n = -1;
  ::close(fd);
  return n;
}

// Whether the program has `path` open (the node lock: it is waiting for it).
bool HasOpen(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = dir + "/" + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
  }
  ::closedir(fds);
  return found;
}

TEST_F(VelanTest, CallerHearsTheWelcomeWhileAnotherNodeHoldsTheLockAndIsHonouredOnceItIsFree) {
  Book("John Smith", "20240101", 10, 0);
  page_length_ = 0;
  WriteDoorSys("COM1:");
  // A velanin a little longer than the line holds: while the caller reads
  // nothing, its tail, the pause and then the welcome wait in the door's queue.
  std::string screen;
  for (int i = 0; i < 795; ++i) screen += std::string(79, 'x') + "\r\n";
  write_file(dir_.file("velanin.asc"), screen);
  OtherNodeLock other(dir_.file("tamb.lck"));
  const auto started = std::chrono::steady_clock::now();
  auto velan = Run("10:05:00", LineKind::kPipe);
  int unread = 0;
  for (int i = 0; i < 500 && (unread = BytesUnread(velan->pid())) < 60000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(unread, 60000) << "the line never filled up";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  velan->type("\r\r");  // past velanin's pause, even if one Enter went to the screen
  for (int i = 0; i < 500 && !HasOpen(velan->pid(), dir_.file("tamb.lck")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(HasOpen(velan->pid(), dir_.file("tamb.lck"))) << "never came to the lock";
  // Still held: the caller now reads the line and gets the welcome all the same.
  ASSERT_TRUE(velan->expect(kBannerEnd))
      << velan->received().substr(std::min(velan->received().size(), screen.size()));
  std::this_thread::sleep_until(started + std::chrono::seconds(3));
  EXPECT_EQ(velan->received().find(kHonoured), std::string::npos);
  EXPECT_FALSE(file_exists(dir_.file("tamb.log")));
  other.release();
  ASSERT_TRUE(velan->expect(kHonoured));
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_NE(Log().find(" | John Smith, reservation honored\r\n"), std::string::npos);
  std::string expected = reservations_;
  expected[tamb::kReservationRecordSize] = 'I';
  EXPECT_EQ(read_file(dir_.file("resv.dat")), expected);
}

TEST_F(VelanTest, CallerWhoHangsUpWhileTheLockIsHeldEndsTheDoorWithStatusZeroAndNoChange) {
  Book("Mary Jones", "20240101", 10, 0);  // would deny
  Book("Mary Jones", "20231231", 10, 0);  // passed: would be purged
  WriteDoorSys("COM1:");
  OtherNodeLock other(dir_.file("tamb.lck"));
  auto velan = Run("10:05:00", LineKind::kPipe);
  ASSERT_TRUE(velan->expect(kBannerEnd)) << velan->received();
  velan->hang_up();
  // Within the kit's usual carrier-loss time, while the lock is still held here.
  EXPECT_EQ(velan->wait_exit(10000), 0);
  other.release();
  EXPECT_FALSE(node_lock_taken(dir_.file("tamb.lck")));
  EXPECT_EQ(read_file(dir_.file("resv.dat")), reservations_);
  EXPECT_FALSE(file_exists(dir_.file("velan.tmp")));
  EXPECT_FALSE(file_exists(dir_.file("tamb.log")));
}

// A caller gone before the lookup could be made: nothing was decided, so no
// result tells the BBS otherwise (a "none" would read as admitted).
TEST_F(VelanTest, NoResultForACallerWhoHangsUpBeforeTheLookup) {
  Book("Mary Jones", "20240101", 10, 0);  // would deny
  WriteDoorSys("COM1:");
  OtherNodeLock other(dir_.file("tamb.lck"));
  auto velan = Run("10:05:00", LineKind::kPipe, {"--result", dir_.file("res")});
  ASSERT_TRUE(velan->expect(kBannerEnd)) << velan->received();
  velan->hang_up();
  EXPECT_EQ(velan->wait_exit(10000), 0);
  other.release();
  EXPECT_FALSE(file_exists(dir_.file("res")));
  EXPECT_FALSE(file_exists(dir_.file("res.tmp")));
}

TEST_F(VelanTest, FortyEightLogonsAtTheSameMomentAreEachHonouredMarkedAndLogged) {
  constexpr int kCallers = 48;
  // Each caller's reservation a quarter of an hour after the last, and each logs on
  // a minute into it, so that only the caller's own is active (the clocks differ,
  // the moment of the start does not).
  std::vector<std::string> names, logons;
  for (int n = 0; n < kCallers; ++n) {
    char name[32], logon[32];
    std::snprintf(name, sizeof name, "Caller %.2d", n);
    const int minute = 8 * 60 + 15 * n;
    std::snprintf(logon, sizeof logon, "%.2d:%.2d:00", (minute + 1) / 60, (minute + 1) % 60);
    names.push_back(name);
    logons.push_back(logon);
    Book(name, "20240101", minute / 60, minute % 60);
    ASSERT_EQ(::mkdir(dir_.file(names.back()).c_str(), 0755), 0);
    WriteDoorSys("COM1:", name, dir_.file(names.back() + "/DOOR.SYS"));
  }
  WriteFiles();
  // They all come to the lock while it is taken, and go for it when it is freed.
  OtherNodeLock other(dir_.file("tamb.lck"));
  std::vector<std::unique_ptr<Caller>> callers;
  for (int n = 0; n < kCallers; ++n)
    callers.push_back(
        Launch(logons[n].c_str(), LineKind::kPipe, {}, dir_.file(names[n] + "/DOOR.SYS")));
  for (auto& c : callers) ASSERT_TRUE(c->expect(kBannerEnd, 30000)) << c->received();
  other.release();
  for (int n = 0; n < kCallers; ++n) {
    SCOPED_TRACE(names[n]);
    EXPECT_TRUE(callers[n]->expect(kHonoured, 30000)) << callers[n]->received();
    callers[n]->type("\r");
  }
  for (int n = 0; n < kCallers; ++n) EXPECT_EQ(callers[n]->wait_exit(30000), 0) << names[n];

  const std::string file = read_file(dir_.file("resv.dat"));
  ASSERT_EQ(file.size(), (kCallers + 1) * tamb::kReservationRecordSize);
  for (int n = 0; n < kCallers; ++n)
    EXPECT_EQ(file[(n + 1) * tamb::kReservationRecordSize], 'I') << names[n];
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(kCallers)) << log;
  for (const std::string& name : names)
    EXPECT_NE(log.find(" | " + name + ", reservation honored\r\n"), std::string::npos) << name;
}

// ---------------------------------------------------------------- RemoteAccess

class RemoteAccessTest : public VelanTest {
 protected:
  RemoteAccessTest() {
    config_.bbs_type = 1;
    tamb::set_text(config_.config_ra_path, dir_.path() + "/");
    tamb::set_text(config_.users_bbs_path, dir_.path() + "/");
    tamb::set_text(config_.flag_shortened, "B8+");
    tamb::set_text(config_.flag_no_session, "A1+");
    write_file(dir_.file("config.ra"), std::string("\x11\x01", 2));
    write_file(dir_.file("exitinfo.bbs"), UserRecord(tamb::ra_layout::kExitinfoRecordSize,
                                                     tamb::ra_layout::kExitinfoUserPart, 20));
    write_file(dir_.file("users.bbs"),
               UserRecord(tamb::ra_layout::kUsersRecordSize, tamb::ra_layout::kUsersUserPart, 40));
  }

  // One record of `size` bytes for JOHN SMITH whose minutes counter holds `minutes`.
  static std::string UserRecord(size_t size, size_t user_part, int minutes) {
    std::string record(size, '\0');
    const std::string name = "JOHN SMITH";
    record[user_part + tamb::ra_layout::kNameLength] = static_cast<char>(name.size());
    record.replace(user_part + tamb::ra_layout::kName, name.size(), name);
    record[user_part + tamb::ra_layout::kMinutes] = static_cast<char>(minutes);
    return record;
  }

  static int Minutes(const std::string& record, size_t user_part) {
    return static_cast<uint8_t>(record[user_part + tamb::ra_layout::kMinutes]) |
           (static_cast<uint8_t>(record[user_part + tamb::ra_layout::kMinutes + 1]) << 8);
  }
  static uint8_t FlagSet(const std::string& record, size_t user_part, int set) {
    return static_cast<uint8_t>(record[user_part + tamb::ra_layout::kFlags + set]);
  }
};

// A config.ra of a version velan does not change: the shortening's session is
// not cut, the log says why, and the sysop reads which version it was.
TEST_F(RemoteAccessTest, UnknownVersionIsLoggedAndToldAndNothingIsCut) {
  write_file(dir_.file("config.ra"), std::string("\x00\x02", 2));
  const std::string before = read_file(dir_.file("exitinfo.bbs"));
  Book("Mary Jones", "20240101", 11, 0);
  WriteDoorSys("COM0:");
  auto velan = Run("10:15:00", LineKind::kPipe);
  ASSERT_TRUE(velan->expect("your session has been shortened to 45 minutes"));
  velan->type("\r\r\r");
  EXPECT_EQ(velan->wait_exit(), 0);
  EXPECT_EQ(read_file(dir_.file("exitinfo.bbs")), before);
  // Once for the shortening, once for its flag change.
  EXPECT_EQ(Count(velan->sysop_output(), "Unknown R/A version: 200\n"), 2u)
      << velan->sysop_output();
  EXPECT_NE(Log().find(" | Unsupported version of R/A found, no updates to R/A\r\n"),
            std::string::npos)
      << Log();
}

TEST_F(RemoteAccessTest, ShortenedCallerIsCutInExitinfoAndTadjustGivesTheTimeBack) {
  Book("Mary Jones", "20240101", 11, 0);
  WriteDoorSys("COM0:");
  auto velan = Run("10:15:00", LineKind::kPipe);
  ASSERT_TRUE(velan->expect("your session has been shortened to 45 minutes"));
  velan->type("\r\r\r");
  EXPECT_EQ(velan->wait_exit(), 0);

  const std::string exitinfo = read_file(dir_.file("exitinfo.bbs"));
  const size_t part = tamb::ra_layout::kExitinfoUserPart;
  EXPECT_EQ(Minutes(exitinfo, part), 20 + 15);
  EXPECT_EQ(FlagSet(exitinfo, part, 1), 0x80);  // B8+
  EXPECT_EQ(FlagSet(exitinfo, part, 0), 0);
  tamb::BankRecord bank;
  ASSERT_TRUE(tamb::read_bank(dir_.file("bank.2"), bank).ok());
  EXPECT_EQ(bank.minutes, 15);
  EXPECT_NE(Log().find(" | User John Smith, time remaining shortened to 45 minutes\r\n"),
            std::string::npos);
  EXPECT_NE(Log().find(" | User John Smith, flags changed: \r\n"), std::string::npos);
  EXPECT_NE(Log().find(" | User John Smith, time adjustment of 15 has been banked\r\n"),
            std::string::npos);

  CallerOptions options;
  options.argv = {TADJUST_BIN, dir_.file("velan.cfg"), "2"};
  options.cwd = dir_.path();
  Caller tadjust(options);
  EXPECT_EQ(tadjust.wait_exit(), 0);
  tadjust.wait_line_closed();
  EXPECT_EQ(tadjust.received(),
            "Velantrix, time adjuster\nAdjust time of John Smith by 15 minutes\n");
  EXPECT_EQ(Minutes(read_file(dir_.file("users.bbs")), tamb::ra_layout::kUsersUserPart), 25);
  EXPECT_FALSE(file_exists(dir_.file("bank.2")));
}

TEST_F(RemoteAccessTest, DenialWithANoSessionFlagLeavesTheLineUp) {
  Book("Mary Jones", "20240101", 10, 0);
  WriteDoorSys("COM1:");
  auto velan = Run("10:05:00", LineKind::kSocketPair);
  ASSERT_TRUE(velan->expect("has been reserved for use by someone else."));
  ASSERT_TRUE(velan->expect(" Press (Enter) to continue: "));
  velan->type("\r");
  // The line stays up: the door goes on to its own prompt and says goodbye.
  ASSERT_TRUE(velan->expect(" Press (Enter) to continue: "));
  velan->type("\r");
  ASSERT_TRUE(velan->expect("Returning to system, Please wait...      \r\n"));
  EXPECT_EQ(velan->wait_exit(), 0);
  const std::string exitinfo = read_file(dir_.file("exitinfo.bbs"));
  EXPECT_EQ(FlagSet(exitinfo, tamb::ra_layout::kExitinfoUserPart, 0), 0x01);  // A1+
  EXPECT_NE(Log().find(" | John Smith, denied access, reservation active\r\n"), std::string::npos);
}

TEST_F(RemoteAccessTest, LogLinesOfHonoursDenialsAndFlagChangesEndInCrLfAfterOlderLfLines) {
  tamb::set_text(config_.flag_reserved, "C2+");
  const std::string older =
      "12/31/23 | 09:00:00 | Mary Jones, reservation honored\n"
      "12/31/23 | 09:30:00 | a line of a Linux node that wrote LF\n";
  const struct {
    const char* holder;
    std::vector<std::string> events;
  } cases[] = {
      {"John Smith", {"User John Smith, flags changed: ", "John Smith, reservation honored"}},
      {"Mary Jones",
       {"John Smith, denied access, reservation active", "User John Smith, flags changed: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    reservations_ = bytes_of(tamb::encode_reservation(tamb::header_record()));
    Book(c.holder, "20240101", 10, 0);
    write_file(dir_.file("tamb.log"), older);
    WriteDoorSys("COM0:");
    auto velan = Run("10:05:00", LineKind::kPipe);
    velan->type("\r\r\r");
    EXPECT_EQ(velan->wait_exit(), 0);
    const std::string log = Log();
    ASSERT_EQ(log.substr(0, older.size()), older);
    const std::vector<std::string> events =
        testing_support::appended_events(log, older.size(), "01/01/24 | 10:05:");
    EXPECT_EQ(events, c.events);
  }
}

}  // namespace
