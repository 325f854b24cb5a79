/*
 * Tests the BBSDEV.DRP reader at two levels. The first group builds a good file in memory, changes
 * a line or two by number, and passes it straight to read_bbsdev_drp with a fixed clock, so that
 * the minutes left come out the same on every run. The BbsdevFile group writes such files to disk
 * and goes through read_drop_file, to check how the format is chosen, which result code comes back
 * and where the reason for a refusal ends up.
 */
#include "doorkit/bbsdev_drop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "doorkit/drop_files.h"
#include "testing/temp_dir.h"

namespace doorkit {
namespace {

// 2026-12-30 10:05:00 UTC.
constexpr int64_t kNow = 1798625100;

// A BBSDEV.DRP whose lines are those of a telnet caller on a socket, but for the
// lines given.
std::string bbsdev(const std::map<int, std::string>& lines = {}, const char* end = "\r\n") {
  std::map<int, std::string> l = {
      {1, "1.0"},
      {2, "socket"},
      {3, "5"},
      {4, "J\xC3\xB6rg Smith"},
      {5, "u-1042"},
      {6, "80"},
      {7, "24"},
      {8, "Y"},
      {9, "N"},
      {10, ""},
      {11, "2026-12-30T11:05:30Z"},
      {12, "UTF-8"},
      {13, "de-DE"},
      {14, "Mystery BBS 1.2"},
      {15, "The Caf\xC3\xA9 BBS"},
      {16, "Sam Sysop"},
      {17, "120"},
      {18, "3"},
      {19, "N"},
  };
  // Replaces the line of that number, or adds one if the number is new; the map then gives the
  // lines out in rising order, whatever order they were set in.
  for (const auto& [n, text] : lines) l[n] = text;
  std::string out;
  for (const auto& [n, text] : l) {
    if (n >= 1) out += text + end;
  }
  return out;
}

// EXPECT_TRUE does not stop the test, so a refusal prints its reason and the caller still gets a
// session to compare.
DoorSession read_ok(const std::string& data, int64_t now = kNow) {
  DoorSession s;
  std::string why;
  EXPECT_TRUE(read_bbsdev_drp(data, now, s, &why)) << why;
  return s;
}

TEST(BbsdevDrop, ASocketCallerFillsTheSession) {
  const DoorSession s = read_ok(bbsdev());
  // The o with umlaut is the two bytes C3 B6 in UTF-8 and the one byte 94 in CP437; the accented e
  // below goes from C3 A9 to 82.
  EXPECT_EQ(s.caller_name, "J\x94rg Smith");  // CP437 in the session
  EXPECT_EQ(s.first_name, "J\x94rg");
  EXPECT_EQ(s.bbs_name, "The Caf\x82 BBS");
  EXPECT_EQ(s.sysop_name, "Sam Sysop");
  EXPECT_EQ(s.security_level, 120);
  EXPECT_EQ(s.security_text, "120");
  EXPECT_FALSE(s.caller_is_sysop);
  EXPECT_EQ(s.time_left, 60);  // 60.5 minutes, rounded down
  EXPECT_EQ(s.page_length, 24);
  EXPECT_TRUE(s.ansi_colour);
  EXPECT_TRUE(s.ansi_codes);
  EXPECT_EQ(s.node_text, "3");
  EXPECT_FALSE(s.local_caller);
  EXPECT_EQ(s.com_port, 1);
  EXPECT_EQ(s.bbsdev.line, HandedLine::kSocket);
  EXPECT_EQ(s.bbsdev.descriptor, 5);
  EXPECT_EQ(s.bbsdev.charset, "UTF-8");
  EXPECT_EQ(s.bbsdev.screen_width, 80);
  EXPECT_EQ(s.bbsdev.user_key, "u-1042");
}

TEST(BbsdevDrop, EachCommunicationsTypeNamesItsLine) {
  struct Case {
    const char* type;
    const char* parameter;
    HandedLine line;
    bool local;
    int com_port;
  };
  // Only local sets the local flag and the rate text. The base 2F8 is COM 2, fossil port 0 becomes
  // COM 1, and stdio, socket and serial fall back to 1.
  const Case kCases[] = {
      {"local", "", HandedLine::kLocal, true, 0},
      {"stdio", "", HandedLine::kStdio, false, 1},
      {"socket", "0", HandedLine::kSocket, false, 1},
      {"serial", "7", HandedLine::kSerial, false, 1},
      {"uart", "2F8,3", HandedLine::kUart, false, 2},
      {"fossil", "0", HandedLine::kFossil, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    const DoorSession s = read_ok(bbsdev({{2, c.type}, {3, c.parameter}}));
    EXPECT_EQ(s.bbsdev.line, c.line);
    EXPECT_EQ(s.local_caller, c.local);
    EXPECT_EQ(s.com_port, c.com_port);
    EXPECT_EQ(s.baud_text, c.local ? "Local" : "");
  }
  // Hex digits may be in either case, though the type names may not.
  const DoorSession uart = read_ok(bbsdev({{2, "uart"}, {3, "3f8,4"}}));
  EXPECT_EQ(uart.bbsdev.uart_base, 0x3F8);
  EXPECT_EQ(uart.bbsdev.uart_irq, 4);
  EXPECT_EQ(read_ok(bbsdev({{2, "fossil"}, {3, "254"}})).bbsdev.fossil_port, 254);
}

TEST(BbsdevDrop, AccessLevelsAndTheSysop) {
  struct Case {
    const char* level;
    uint8_t security_level;
    const char* security_text;
    bool sysop;
  };
  // security_level stops at 255, while security_text keeps the level whole. Both words stand for
  // 999999, but only sysop raises the flag.
  const Case kCases[] = {
      {"0", 0, "0", false},           {"255", 255, "255", false},
      {"5000", 255, "5000", false},  // the full number for the daily-booking level
      {"sysop", 255, "999999", true}, {"cosysop", 255, "999999", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    const DoorSession s = read_ok(bbsdev({{17, c.level}}));
    EXPECT_EQ(s.security_level, c.security_level);
    EXPECT_EQ(s.security_text, c.security_text);
    EXPECT_EQ(s.caller_is_sysop, c.sysop);
  }
}

TEST(BbsdevDrop, TheTimeOfForcedLogoffBecomesWholeMinutesLeft) {
  struct Case {
    const char* logoff;
    int16_t minutes;
  };
  // The clock stands at 10:05:00Z. 06:05 at -04:30 is 10:35Z, 1800 seconds on, so 30 minutes; 59
  // seconds round down to 0, and 30 seconds past round down to -1. The last two rows reach the
  // limits: a day past is held at -1 and a year ahead at 32767.
  const Case kCases[] = {
      {"", kBbsdevDefaultMinutes},       {"2026-12-30T10:05:59Z", 0},
      {"2026-12-30T10:06:00Z", 1},       {"2026-12-30T10:35:00.999Z", 30},
      {"2026-12-30T11:35:00+01:00", 30},  // the same moment in another zone
      {"2026-12-30t06:05:00-04:30", 30}, {"2026-12-30 10:35:00Z", 30},
      {"2026-12-30T10:04:30Z", -1},  // already past: the session is over at once
      {"2026-12-29T10:05:00Z", -1},      {"2027-12-30T10:05:00Z", 32767},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.logoff);
    EXPECT_EQ(read_ok(bbsdev({{11, c.logoff}})).time_left, c.minutes);
  }
}

TEST(BbsdevDrop, LineEndsMayBeLfAndTheLastMayBeMissing) {
  EXPECT_EQ(read_ok(bbsdev({}, "\n")).caller_name, "J\x94rg Smith");
  std::string data = bbsdev();
  data.resize(data.size() - 2);
  EXPECT_EQ(read_ok(data).node_text, "3");
}

TEST(BbsdevDrop, AFileThatIsNotExactlyTheFormatIsRefusedWithItsLine) {
  struct Case {
    std::string data;
    const char* why;
  };
  std::string extra = bbsdev() + "more\r\n";
  std::string short_file = bbsdev();
  short_file.resize(short_file.rfind("N\r\n"));
  // Each row has one fault, so the reason expected does not hang on the order of the checks. Signs
  // fail because numbers take digits alone, "Socket" fails on its capital, "Bad\xC3" ends inside a
  // two-byte character, and 2026 has no 29 February. A first line that does not read as a version
  // is refused without being quoted.
  const Case kCases[] = {
      {"", "BBSDEV.DRP has 0 lines, not 19"},
      {short_file, "BBSDEV.DRP has 18 lines, not 19"},
      {extra, "BBSDEV.DRP has 20 lines, not 19"},
      {bbsdev({{1, "2.0"}}), "BBSDEV.DRP line 1: unknown format version \"2.0\""},
      {bbsdev({{1, "root:x:0:0"}}), "BBSDEV.DRP line 1: not a format version"},
      {bbsdev({{2, "telnet"}}), "BBSDEV.DRP line 2: unknown communications type \"telnet\""},
      {bbsdev({{2, "Socket"}}), "BBSDEV.DRP line 2: unknown communications type \"Socket\""},
      {bbsdev({{2, "local"}, {3, "1"}}), "BBSDEV.DRP line 3: must be empty for local"},
      {bbsdev({{2, "stdio"}, {3, "0"}}), "BBSDEV.DRP line 3: must be empty for stdio"},
      {bbsdev({{3, ""}}), "BBSDEV.DRP line 3: not a descriptor number"},
      {bbsdev({{3, "-1"}}), "BBSDEV.DRP line 3: not a descriptor number"},
      {bbsdev({{2, "serial"}, {3, "x"}}), "BBSDEV.DRP line 3: not a descriptor number"},
      {bbsdev({{2, "uart"}, {3, "3F8"}}),
       "BBSDEV.DRP line 3: not a hex base and IRQ such as 3F8,4"},
      {bbsdev({{2, "uart"}, {3, "3G8,4"}}),
       "BBSDEV.DRP line 3: not a hex base and IRQ such as 3F8,4"},
      {bbsdev({{2, "uart"}, {3, "3F8,16"}}),
       "BBSDEV.DRP line 3: not a hex base and IRQ such as 3F8,4"},
      {bbsdev({{2, "fossil"}, {3, "255"}}), "BBSDEV.DRP line 3: not a port number below 255"},
      {bbsdev({{4, ""}}), "BBSDEV.DRP line 4: no user alias"},
      {bbsdev({{4, "Bad\xC3"}}), "BBSDEV.DRP line 4: not UTF-8"},
      {bbsdev({{4, "Evil\x1b]0;x"}}), "BBSDEV.DRP line 4: holds a control character"},
      {bbsdev({{15, "Tab\tBBS"}}), "BBSDEV.DRP line 15: holds a control character"},
      {bbsdev({{16, "Del\x7f"}}), "BBSDEV.DRP line 16: holds a control character"},
      {bbsdev({{6, "eighty"}}), "BBSDEV.DRP line 6: not a screen width"},
      {bbsdev({{7, ""}}), "BBSDEV.DRP line 7: not a screen height"},
      {bbsdev({{8, "y"}}), "BBSDEV.DRP line 8: not Y or N"},
      {bbsdev({{9, "Yes"}}), "BBSDEV.DRP line 9: not Y or N"},
      {bbsdev({{11, "2026-12-30T10:05:00"}}), "BBSDEV.DRP line 11: not an RFC 3339 time"},
      {bbsdev({{11, "2026-02-29T10:05:00Z"}}), "BBSDEV.DRP line 11: not an RFC 3339 time"},
      {bbsdev({{11, "tomorrow"}}), "BBSDEV.DRP line 11: not an RFC 3339 time"},
      {bbsdev({{12, ""}}), "BBSDEV.DRP line 12: no character set"},
      {bbsdev({{17, "admin"}}), "BBSDEV.DRP line 17: not a number, sysop or cosysop"},
      {bbsdev({{17, "-5"}}), "BBSDEV.DRP line 17: not a number, sysop or cosysop"},
      {bbsdev({{18, "node1"}}), "BBSDEV.DRP line 18: not a node number"},
      {bbsdev({{19, ""}}), "BBSDEV.DRP line 19: not Y or N"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    DoorSession s;
    // A marker set beforehand, to show that a refusal leaves the session's name alone.
    s.caller_name = "untouched";
    std::string why;
    EXPECT_FALSE(read_bbsdev_drp(c.data, kNow, s, &why));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(s.caller_name, "untouched");
  }
}

class BbsdevFile : public ::testing::Test {
 protected:
  // Returns the full path, ready for read_drop_file. googletest builds a new fixture for each
  // test, so each has a TempDir object of its own.
  std::string write(const std::string& name, const std::string& data) {
    testing_support::write_file(dir_.file(name), data);
    return dir_.file(name);
  }
  testing_support::TempDir dir_;
};

TEST_F(BbsdevFile, ANameOfAnyCaseSelectsTheFormat) {
  for (const char* name : {"BBSDEV.DRP", "bbsdev.drp", "BbsDev.Drp"}) {
    SCOPED_TRACE(name);
    DoorSession s;
    // The clock text 10:05:00 becomes the logon time without its seconds, as this format has no
    // line for it.
    EXPECT_EQ(read_drop_file(write(name, bbsdev()), "10:05:00", s, kNow), kDoorOk);
    EXPECT_EQ(s.drop_format, DropFormat::kBbsdev);
    EXPECT_EQ(s.caller_name, "J\x94rg Smith");
    EXPECT_EQ(s.logon_time_text, "10:05");
  }
}

TEST_F(BbsdevFile, ARefusedFileIsUnreadableAndSaysWhy) {
  DoorSession s;
  // The result code says only that the file was not read; the line and reason are passed on in
  // open_refusal.
  EXPECT_EQ(read_drop_file(write("bbsdev.drp", bbsdev({{8, "maybe"}})), "10:05:00", s, kNow),
            kDropNotRead);
  EXPECT_EQ(s.open_refusal, "BBSDEV.DRP line 8: not Y or N");
}

TEST_F(BbsdevFile, ADashTakesThePathFromTheEnvironmentWhateverItsName) {
  // This name does not match BBSDEV.DRP, so success shows that the dash and the variable select
  // the format.
  const std::string path = write("node3.info", bbsdev({{18, "12"}}));
  ASSERT_EQ(setenv("BBSDEV_DRP", path.c_str(), 1), 0);
  DoorSession s;
  EXPECT_EQ(read_drop_file("-", "10:05:00", s, kNow), kDoorOk);
  EXPECT_EQ(s.node_text, "12");

  // A path that leads to no file gives kDropNotOpened, unlike a file that is found but refused.
  ASSERT_EQ(setenv("BBSDEV_DRP", (dir_.path() + "/missing").c_str(), 1), 0);
  DoorSession missing;
  EXPECT_EQ(read_drop_file("-", "10:05:00", missing, kNow), kDropNotOpened);

  // The environment belongs to the whole process, so this also keeps the variable from tests that
  // run later in it.
  ASSERT_EQ(unsetenv("BBSDEV_DRP"), 0);
  DoorSession unset;
  EXPECT_EQ(read_drop_file("-", "10:05:00", unset, kNow), kDropNotOpened);
  EXPECT_EQ(unset.open_refusal, "BBSDEV_DRP names no drop file");
}

}  // namespace
}  // namespace doorkit
