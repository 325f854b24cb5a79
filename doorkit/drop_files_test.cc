#include "doorkit/drop_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace doorkit {
namespace {

using testing_support::TempDir;
using testing_support::write_file;
namespace pcb = pcboard_sys;
namespace lay = pcboard_sys::long_layout;
namespace sht = pcboard_sys::short_layout;

std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

void expect_fields_within_size(const DoorSession& s) {
  namespace fs = field_size;
  EXPECT_LE(s.caller_name.size(), fs::kCallerName);
  EXPECT_LE(s.first_name.size(), fs::kFirstName);
  EXPECT_LE(s.caller_password.size(), fs::kPassword);
  EXPECT_LE(s.sysop_name.size(), fs::kSysopName);
  EXPECT_LE(s.bbs_name.size(), fs::kBbsName);
  EXPECT_LE(s.node_text.size(), fs::kNodeText);
  EXPECT_LE(s.port_text.size(), fs::kPortText);
  EXPECT_LE(s.baud_text.size(), fs::kBaudText);
  EXPECT_LE(s.dte_text.size(), fs::kDteText);
  EXPECT_LE(s.security_text.size(), fs::kSecurityText);
  EXPECT_LE(s.event_time_text.size(), fs::kTimeText);
  EXPECT_LE(s.logon_time_text.size(), fs::kTimeText);
  EXPECT_LE(s.start_time_text.size(), fs::kClockText);
  EXPECT_LE(s.protocol_text.size(), fs::kProtocolText);
  EXPECT_LE(s.caller_record.name.size(), fs::kCallerName);
  EXPECT_LE(s.caller_record.city.size(), fs::kCity);
  EXPECT_LE(s.caller_record.password.size(), fs::kPassword);
  EXPECT_LE(s.caller_record.home_phone.size(), fs::kPhone);
  EXPECT_LE(s.caller_record.data_phone.size(), fs::kPhone);
  EXPECT_LE(s.caller_record.last_call_date.size(), fs::kYymmdd);
  EXPECT_LE(s.caller_record.expiry_date.size(), fs::kYymmdd);
  EXPECT_LE(s.caller_record.last_call_time.size(), fs::kTimeText);
  EXPECT_LE(s.caller_record.comment.size(), fs::kComment);
}

// A DOOR.SYS of all 52 lines; tests change single lines (numbered from 1).
struct DoorSys {
  // clang-format off
  std::vector<std::string> lines = {
      "COM2:", "14400", "8", "3", "38400", "Y", "N", "Y", "N", "JOHN SMITH",          // 1-10
      "SPRINGFIELD, IL", "217-555-1212", "217-555-1313", "SECRET", "100", "42",       // 11-16
      "01-15-24", "3600", "60", "GR", "24", "Y", "1,2,3", "2", "12-31-25", "17",     // 17-26
      "Z", "0", "0", "0", "9999", "01-01-70", "C:\\BBS\\", "C:\\BBS\\FILES\\",        // 27-34
      "SYSOP NAME", "JOHNNY", "14:00", "Y", "Y", "Y", "7", "5", "01-14-24", "10:00",  // 35-44
      "09:00", "3", "0", "10", "20", "A comment", "4", "6",                          // 45-52
  };
  // clang-format on
  DoorSys& set(size_t n, std::string text) {
    lines.at(n - 1) = std::move(text);
    return *this;
  }
  DoorSys& keep(size_t count) {
    lines.resize(count);
    return *this;
  }
  std::string bytes() const { return crlf(lines); }
};

// clang-format off
const std::vector<std::string> kCallinfoLines = {
    "JANE DOE", "3", "BOSTON", "50", "45", "COLOR", "PASSWORD", "12", "7", "08:15",  // 1-10
    "x", "1 2 3", "x", "x", "x", "500", "617-555-0000", "x", "E", "ZMODEM",         // 11-20
    "x", "9", "23", "x", "x", "x", "8", "x", "R", "COM2",                           // 21-30
    "x", "57600", "x", "Y", "x", "x", "4", "x",                                     // 31-38
};
// clang-format on

const std::vector<std::string> kDorinfoLines = {
    "THE BBS", "SYSOP", "PERSON", "COM1", "2400 BAUD,N,8,1", "0", "JOHN", "SMITH",
    "CITY",    "2",     "30",     "55",
};

const std::vector<std::string> kDoor32Lines = {
    "2", "7", "38400", "Mystic BBS 1.12", "33", "John Q Public", "JQP", "20", "50", "1", "5",
};

// A 160-byte PCBOARD.SYS record, blank but for the fields a test puts in.
struct Pcboard {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(pcb::kRecordLimit, ' ');
  Pcboard& text(size_t at, std::string_view t) {
    std::copy(t.begin(), t.end(), bytes.begin() + at);
    return *this;
  }
  Pcboard& i16(size_t at, int v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  Pcboard& raw(size_t at, std::initializer_list<uint8_t> b) {
    std::copy(b.begin(), b.end(), bytes.begin() + at);
    return *this;
  }
  std::string str() const { return std::string(bytes.begin(), bytes.end()); }
};

Pcboard long_pcboard() {
  Pcboard p;
  p.text(pcb::kScreenOn, "-1 0-1 0N")
      .text(lay::kErrorCorrecting, "-1Y")
      .text(lay::kNodeChat, "U")
      .text(lay::kDteText, "38400")
      .text(lay::kBaudText, "14400");
  p.i16(lay::kUserRecord, 17)
      .text(lay::kFirstName, "JOHN")
      .text(lay::kPassword, "SECRET")
      .i16(lay::kLogonMinute, 600)
      .i16(lay::kUsedToday, -30);
  p.text(lay::kLogonTime, "10:00")
      .i16(lay::kTimeAllowed, 90)
      .i16(lay::kDownloadK, 1024)
      .raw(lay::kConference, {3})
      .i16(lay::kConferenceAddTime, 10)
      .i16(lay::kCredits, 5);
  p.text(lay::kLanguage, "ENG ")
      .text(lay::kFullName, "JOHN  Q   SMITH JR")
      .i16(lay::kTimeLeft, 45)
      .raw(lay::kNode, {7});
  p.text(lay::kEventTime, "14:00")
      .i16(lay::kEventActive, 1)
      .i16(lay::kEventSlide, 0)
      .text(lay::kComPort, "2")
      .raw(lay::kAnsiCodes, {0});
  return p;
}

Pcboard short_pcboard() {
  Pcboard p;
  p.text(pcb::kScreenOn, "-1 0-1 0N")
      .text(sht::kRate, "2400")
      .text(sht::kFullName, "JANE DOE")
      .text(sht::kFirstName, "JANE");
  p.raw(sht::kGraphics, {'Y', 0}).text(sht::kPassword, "PASS").i16(sht::kUserRecord, 17);
  p.raw(sht::kLogonSeconds, {0x00, 0xA0, 0x0C, 0x90});    // 36000.0 seconds
  p.raw(sht::kAllowedSeconds, {0x00, 0xC0, 0x28, 0x8C});  // 2700.0 seconds
  p.text(sht::kLogonTime, "10:00")
      .i16(sht::kConference, 2)
      .i16(sht::kConferenceAddTime, 10)
      .i16(sht::kCredits, 5)
      .text(sht::kLanguage, "ENG ")
      .text(sht::kErrorCorrecting, "1");
  p.text(sht::kNodeChat, "U");
  p.bytes.resize(sht::kRecordSize);
  return p;
}

class DropFileTest : public ::testing::Test {
 protected:
  int Open(const std::string& name, const std::string& bytes,
           const std::string& clock = "12:34:56") {
    path_ = dir_.file(name);
    write_file(path_, bytes);
    return read_drop_file(path_, clock, s);
  }
  void TearDown() override {
    if (s.pcboard_fd >= 0) ::close(s.pcboard_fd);
  }

  TempDir dir_;
  std::string path_;
  DoorSession s;
};

// ---- choosing the format ------------------------------------------------------

TEST(DropFormatTest, NameFoundFirstInSearchOrderDecides) {
  struct Case {
    const char* path;
    DropFormat format;
    const char* node;
  } cases[] = {
      {"/bbs/DOOR.SYS", DropFormat::kDoorSys, ""},
      {"/bbs/door.sys", DropFormat::kDoorSys, ""},
      {"/bbs/PCBOARD/DOOR.SYS", DropFormat::kPcboard, ""},
      {"/bbs/pcboard/door32.sys", DropFormat::kPcboard, ""},
      {"/bbs/pcboard.sys", DropFormat::kPcboard, ""},
      {"/bbs/CALLINFO.BBS", DropFormat::kCallinfo, ""},
      {"/DORINFO1/CALLINFO.BBS", DropFormat::kCallinfo, ""},
      {"/bbs/DORINFO3.DEF", DropFormat::kDorinfo, "3"},
      {"/bbs/dorinfoa.def", DropFormat::kDorinfo, "A"},
      {"/bbs/DORINFO", DropFormat::kDorinfo, ""},
      {"/DOOR.SYS.d/DORINFO2.DEF", DropFormat::kDorinfo, "2"},
      {"/bbs/GENERIC.SYS", DropFormat::kGenericSys, ""},
      {"/bbs/DOOR32.SYS", DropFormat::kDoor32, ""},
      {"/door.sys.d/DOOR32.SYS", DropFormat::kDoorSys, ""},
      {"/generic.sys/DOOR32.SYS", DropFormat::kGenericSys, ""},
      {"/bbs/EXITINFO.BBS", DropFormat::kNone, ""},
      {"/bbs/DOOR.SY", DropFormat::kNone, ""},
      {"", DropFormat::kNone, ""},
  };
  for (const auto& c : cases) {
    std::string node = "?";
    EXPECT_EQ(drop_format_of(c.path, &node), c.format) << c.path;
    EXPECT_EQ(node, c.node) << c.path;
  }
  EXPECT_EQ(drop_format_of("/x/DORINFO1.DEF"), DropFormat::kDorinfo);
}

// ---- splitting into lines ---------------------------------------------------

TEST(SplitDropLinesTest, EndsLinesAtCrLfOrLfAndKeepsLoneCr) {
  struct Case {
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\rb\r\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"a\r", {"a\r"}},
      {"\r\n\r\n", {"", ""}},
      {"\n", {""}},
      {"a\r\n\x1a"
       "b\r\n",
       {"a"}},
      {"ab\x1a\r\n", {"ab"}},
      {"\x1a", {}},
      {std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_drop_lines(c.data), c.lines) << testing::PrintToString(c.data);
  }
}

TEST(SplitDropLinesTest, UsesOnlyTheFirst4095Bytes) {
  std::string data(4094, 'x');
  data += "y\r\nCOM1:\r\n";
  auto lines = split_drop_lines(data);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 4095u);
  EXPECT_EQ(lines[0].back(), 'y');
}

// ---- DOOR.SYS -------------------------------------------------------------------

TEST_F(DropFileTest, ReadsEveryDoorSysField) {
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().bytes()), kDoorOk);
  EXPECT_EQ(s.drop_format, DropFormat::kDoorSys);
  EXPECT_EQ(s.com_port, 2);
  EXPECT_EQ(s.port_text, "2");
  EXPECT_EQ(s.baud_text, "14400");
  EXPECT_EQ(s.data_bits, '8');
  EXPECT_EQ(s.node_text, "3");
  EXPECT_EQ(s.dte_text, "38400");
  EXPECT_TRUE(s.screen_on);
  EXPECT_FALSE(s.printer_on);
  EXPECT_TRUE(s.page_bell);
  EXPECT_FALSE(s.caller_alarm);
  EXPECT_EQ(s.caller_name, "JOHN SMITH");
  EXPECT_EQ(s.caller_record.name, "JOHN SMITH");
  EXPECT_EQ(s.first_name, "JOHN");
  EXPECT_EQ(s.caller_record.city, "SPRINGFIELD, IL");
  EXPECT_EQ(s.caller_record.home_phone, "217-555-1212");
  EXPECT_EQ(s.caller_record.data_phone, "217-555-1313");
  EXPECT_EQ(s.caller_password, "SECRET");
  EXPECT_EQ(s.caller_record.password, "SECRET");
  EXPECT_EQ(s.security_level, 100);
  EXPECT_EQ(s.security_text, "100");
  EXPECT_EQ(s.caller_record.times_on, 42);
  EXPECT_EQ(s.caller_record.last_call_date, "240115");
  EXPECT_EQ(s.time_left, 60);
  EXPECT_TRUE(s.ansi_colour);
  EXPECT_TRUE(s.ansi_codes);
  EXPECT_FALSE(s.seven_bit);
  EXPECT_EQ(s.page_length, 24);
  EXPECT_EQ(s.caller_record.page_length, 24);
  EXPECT_TRUE(s.expert);
  EXPECT_EQ(s.caller_record.expert_char, 'Y');
  EXPECT_EQ(s.conferences_text, "1,2,3");
  EXPECT_EQ(s.conference, 2);
  EXPECT_EQ(s.caller_record.conference, 2);
  EXPECT_EQ(s.caller_record.expiry_date, "251231");
  EXPECT_EQ(s.user_record_number, 17);
  EXPECT_EQ(s.caller_record.protocol_char, 'Z');
  EXPECT_EQ(s.protocol_text, "Z");
  EXPECT_EQ(s.download_k_limit, 9999);
  EXPECT_EQ(s.sysop_name, "SYSOP NAME");
  EXPECT_EQ(s.event_time_text, "14:00");
  EXPECT_TRUE(s.error_correcting);
  EXPECT_EQ(s.time_credits, 5);
  EXPECT_EQ(s.caller_record.last_call_time, "09:00");
  EXPECT_EQ(s.caller_record.comment, "A comment");
  // Line 44 gives way to the door's own start time.
  EXPECT_EQ(s.logon_time_text, "12:34");
  EXPECT_EQ(s.start_time_text, "12:34:56");
  EXPECT_TRUE(s.drop_text_read);
  // Readers leave the completion steps to door_open.
  EXPECT_FALSE(s.local_mode);
  EXPECT_EQ(s.pcboard_fd, -1);
}

TEST_F(DropFileTest, DoorSysComZeroIsLocalAndSkipsTheRateLine) {
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(1, "COM0:").set(2, "14400").bytes()), kDoorOk);
  EXPECT_EQ(s.com_port, 0);
  EXPECT_EQ(s.port_text, "0");
  EXPECT_EQ(s.baud_text, "Local");
  EXPECT_EQ(s.data_bits, '8');
  EXPECT_EQ(s.node_text, "3");
}

TEST_F(DropFileTest, DoorSysPortIsTheFourthCharacter) {
  struct Case {
    const char* line;
    int port;
    const char* baud;
  } cases[] = {
      {"COM1:", 1, "14400"}, {"COM9", 9, "14400"}, {"COMX:", 0, "Local"},
      {"CO", 0, "Local"},    {"", 0, "Local"},
  };
  for (const auto& c : cases) {
    s = DoorSession{};
    ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(1, c.line).bytes()), kDoorOk);
    EXPECT_EQ(s.com_port, c.port) << c.line;
    EXPECT_EQ(s.port_text, std::to_string(c.port)) << c.line;
    EXPECT_EQ(s.baud_text, c.baud) << c.line;
  }
}

TEST_F(DropFileTest, DoorSysGraphicsLineChoosesColourPlainOrSevenBit) {
  struct Case {
    const char* line;
    bool colour, seven_bit;
  } cases[] = {
      {"GR", true, false}, {"NG", false, false},
      {"7E", false, true}, {"G", false, false},  // no second character: nothing changes
      {"", false, false},
  };
  for (const auto& c : cases) {
    s = DoorSession{};
    ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(20, c.line).set(39, "N").bytes()), kDoorOk);
    EXPECT_EQ(s.ansi_colour, c.colour) << c.line;
    EXPECT_EQ(s.ansi_codes, c.colour) << c.line;
    EXPECT_EQ(s.seven_bit, c.seven_bit) << c.line;
  }
}

TEST_F(DropFileTest, DoorSysAnsiSupportedLineAddsScreenCodesOnly) {
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(20, "NG").set(39, "Y").bytes()), kDoorOk);
  EXPECT_FALSE(s.ansi_colour);
  EXPECT_TRUE(s.ansi_codes);
}

TEST_F(DropFileTest, DoorSysOfExactly31LinesEndsThere) {
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().keep(31).bytes()), kDoorOk);
  EXPECT_EQ(s.download_k_limit, 9999);
  EXPECT_EQ(s.sysop_name, "");
  EXPECT_EQ(s.event_time_text, "");
  EXPECT_EQ(s.time_credits, 0);
  EXPECT_FALSE(s.error_correcting);
  EXPECT_EQ(s.caller_record.comment, "");
}

TEST_F(DropFileTest, DoorSysOf52LinesTakesSysopNameFromLine35CutTo15) {
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(35, "ALEXANDER THE SYSOP").bytes()), kDoorOk);
  EXPECT_EQ(s.sysop_name, "ALEXANDER THE S");
}

TEST_F(DropFileTest, DoorSysNumbersReadLikeAtoiAndAreClampedToTheirField) {
  struct Case {
    const char* line;
    int16_t time_left;
  } cases[] = {
      {"60", 60}, {" 42", 42},       {"-3", -3},       {"+7", 7},         {"12abc", 12}, {"abc", 0},
      {"", 0},    {"123456", 12345}, {"99999", 32767}, {"-99999", -9999}, {"\t9", 9},
  };
  for (const auto& c : cases) {
    s = DoorSession{};
    ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(19, c.line).bytes()), kDoorOk);
    EXPECT_EQ(s.time_left, c.time_left) << c.line;
  }
}

TEST_F(DropFileTest, DoorSysSecurityLevelIsClampedToOneByte) {
  struct Case {
    const char* line;
    int level;
    const char* text;
  } cases[] = {{"100", 100, "100"}, {"300", 255, "255"}, {"-5", 0, "0"}, {"x", 0, "0"}};
  for (const auto& c : cases) {
    s = DoorSession{};
    ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(15, c.line).set(21, "999").bytes()), kDoorOk);
    EXPECT_EQ(s.security_level, c.level) << c.line;
    EXPECT_EQ(s.security_text, c.text) << c.line;
    EXPECT_EQ(s.page_length, 255);
  }
}

TEST_F(DropFileTest, DoorSysYesNoIsTheLowBitOfTheFirstCharacterMinusN) {
  struct Case {
    const char* line;
    bool value;
  } cases[] = {{"Y", true}, {"y", true}, {"Yes", true}, {"N", false}, {"n", false}, {"", false}};
  for (const auto& c : cases) {
    s = DoorSession{};
    ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(6, c.line).set(22, c.line).bytes()), kDoorOk);
    EXPECT_EQ(s.screen_on, c.value) << c.line;
    EXPECT_EQ(s.expert, c.value) << c.line;
  }
}

TEST_F(DropFileTest, DoorSysDatesTurnIntoYymmddAndShortDatesGiveWhatFits) {
  struct Case {
    const char* line;
    const char* yymmdd;
  } cases[] = {
      {"01-15-24", "240115"},   {"1-15-24", "2415"}, {"24", "24"}, {"4", ""}, {"", ""},
      {"01-15-2024", "24-1-2"},
  };
  for (const auto& c : cases) {
    s = DoorSession{};
    ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(17, c.line).set(25, c.line).bytes()), kDoorOk);
    EXPECT_EQ(s.caller_record.last_call_date, c.yymmdd) << c.line;
    EXPECT_EQ(s.caller_record.expiry_date, c.yymmdd) << c.line;
  }
}

TEST_F(DropFileTest, DoorSysOverlongFieldsAreCutToSize) {
  DoorSys d;
  d.set(2, "1234567").set(4, "123").set(5, "1152000").set(10, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123 X");
  d.set(11, std::string(40, 'C')).set(12, std::string(20, '1')).set(13, std::string(20, '2'));
  d.set(14, "PASSWORD12345678").set(27, "ZMODEM-8K-BATCH-PLUS").set(37, "14:00:00");
  d.set(45, "09:00:00").set(50, std::string(50, 'c'));
  ASSERT_EQ(Open("DOOR.SYS", d.bytes()), kDoorOk);
  EXPECT_EQ(s.baud_text, "12345");
  EXPECT_EQ(s.node_text, "12");
  EXPECT_EQ(s.dte_text, "11520");
  EXPECT_EQ(s.caller_name, "ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_EQ(s.first_name, "ABCDEFGHIJKLMN");
  EXPECT_EQ(s.caller_record.city, std::string(24, 'C'));
  EXPECT_EQ(s.caller_record.home_phone, std::string(13, '1'));
  EXPECT_EQ(s.caller_record.data_phone, std::string(13, '2'));
  EXPECT_EQ(s.caller_password, "PASSWORD1234");
  EXPECT_EQ(s.protocol_text, "ZMODEM-8K-BATCH");
  EXPECT_EQ(s.event_time_text, "14:00");
  EXPECT_EQ(s.caller_record.last_call_time, "09:00");
  EXPECT_EQ(s.caller_record.comment, std::string(30, 'c'));
  expect_fields_within_size(s);
}

TEST_F(DropFileTest, DoorSysWithBareLfLineEndsReadsTheSameAsCrLf) {
  std::string lf;
  for (const auto& l : DoorSys().lines) lf += l + "\n";
  ASSERT_EQ(Open("DOOR.SYS", lf), kDoorOk);
  DoorSession from_lf = s;
  s = DoorSession{};
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().bytes()), kDoorOk);
  EXPECT_EQ(from_lf.caller_name, s.caller_name);
  EXPECT_EQ(from_lf.time_left, s.time_left);
  EXPECT_EQ(from_lf.sysop_name, s.sysop_name);
  EXPECT_EQ(from_lf.caller_record.comment, s.caller_record.comment);
  EXPECT_EQ(from_lf.baud_text, "14400");
}

TEST_F(DropFileTest, DoorSysLoneCrStaysInTheText) {
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(10, "JOHN\rSMITH").bytes()), kDoorOk);
  EXPECT_EQ(s.caller_name, "JOHN\rSMITH");
  EXPECT_EQ(s.first_name, "JOHN\rSMITH");
  EXPECT_EQ(s.caller_record.city, "SPRINGFIELD, IL");
}

TEST_F(DropFileTest, ShortDropFileLeavesTheRestAsItWas) {
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().keep(5).bytes()), kDoorOk);
  EXPECT_EQ(s.dte_text, "38400");
  EXPECT_TRUE(s.screen_on);
  EXPECT_EQ(s.caller_name, "");
  EXPECT_EQ(s.time_left, 0);
}

// ---- CALLINFO.BBS -------------------------------------------------------------

TEST_F(DropFileTest, ReadsEveryCallinfoField) {
  ASSERT_EQ(Open("CALLINFO.BBS", crlf(kCallinfoLines)), kDoorOk);
  EXPECT_EQ(s.drop_format, DropFormat::kCallinfo);
  EXPECT_EQ(s.caller_name, "JANE DOE");
  EXPECT_EQ(s.first_name, "JANE");
  EXPECT_EQ(s.baud_text, "9600");
  EXPECT_EQ(s.caller_record.city, "BOSTON");
  EXPECT_EQ(s.security_level, 50);
  EXPECT_EQ(s.security_text, "50");
  EXPECT_EQ(s.time_left, 45);
  EXPECT_TRUE(s.ansi_colour);
  EXPECT_TRUE(s.ansi_codes);
  EXPECT_EQ(s.caller_password, "PASSWORD");
  EXPECT_EQ(s.user_record_number, 12);
  EXPECT_EQ(s.conferences_text, "1 2 3");
  EXPECT_EQ(s.download_k_limit, 500);
  EXPECT_EQ(s.caller_record.home_phone, "617-555-0000");
  EXPECT_TRUE(s.expert);
  EXPECT_EQ(s.protocol_text, "ZMODEM");
  EXPECT_EQ(s.caller_record.times_on, 9);  // line 22 wins over line 9
  EXPECT_EQ(s.page_length, 23);
  EXPECT_EQ(s.data_bits, '8');
  EXPECT_FALSE(s.local_mode);
  EXPECT_EQ(s.com_port, 2);
  EXPECT_EQ(s.port_text, "2");
  EXPECT_EQ(s.dte_text, "57600");
  EXPECT_TRUE(s.error_correcting);
  EXPECT_EQ(s.node_text, "4");
  EXPECT_EQ(s.logon_time_text, "12:34");  // not line 10's 08:15
}

TEST_F(DropFileTest, CallinfoRateCodeGivesTheRateText) {
  struct Case {
    const char* code;
    const char* baud;
    bool local;
  } cases[] = {
      {"0", "2400", false},  {"1", "300", false},  {"2", "1200", false}, {"3", "9600", false},
      {"4", "19200", false}, {"5", "Local", true}, {"9", "", false},     {"", "", false},
  };
  for (const auto& c : cases) {
    s = DoorSession{};
    s.com_port = 3;
    ASSERT_EQ(Open("CALLINFO.BBS", crlf({"JANE DOE", c.code})), kDoorOk);
    EXPECT_EQ(s.baud_text, c.baud) << c.code;
    EXPECT_EQ(s.local_mode, c.local) << c.code;
    EXPECT_EQ(s.com_port, c.local ? 0 : 3) << c.code;
  }
}

TEST_F(DropFileTest, CallinfoMonoAndLocalLine) {
  std::vector<std::string> lines = kCallinfoLines;
  lines[5] = "MONO";
  lines[28] = "LOCAL";
  ASSERT_EQ(Open("CALLINFO.BBS", crlf(lines)), kDoorOk);
  EXPECT_FALSE(s.ansi_colour);
  EXPECT_FALSE(s.ansi_codes);
  EXPECT_TRUE(s.local_mode);
  EXPECT_EQ(s.baud_text, "Local");
}

TEST_F(DropFileTest, CallinfoExpertLineEGivesOneAndNGivesZero) {
  for (auto [line, expert] : {std::pair{"E", true}, {"N", false}}) {
    std::vector<std::string> lines = kCallinfoLines;
    lines[18] = line;
    s = DoorSession{};
    ASSERT_EQ(Open("CALLINFO.BBS", crlf(lines)), kDoorOk);
    EXPECT_EQ(s.expert, expert) << line;
  }
}

// ---- DORINFOn.DEF -----------------------------------------------------------------

TEST_F(DropFileTest, ReadsEveryDorinfoField) {
  ASSERT_EQ(Open("DORINFO1.DEF", crlf(kDorinfoLines)), kDoorOk);
  EXPECT_EQ(s.drop_format, DropFormat::kDorinfo);
  EXPECT_EQ(s.bbs_name, "THE BBS");
  EXPECT_EQ(s.sysop_name, "SYSOP PERSON");
  EXPECT_EQ(s.com_port, 1);
  EXPECT_EQ(s.port_text, "1");
  EXPECT_EQ(s.baud_text, "2400 ");
  EXPECT_EQ(s.first_name, "JOHN");
  EXPECT_EQ(s.caller_name, "JOHN SMITH");
  EXPECT_EQ(s.caller_record.city, "CITY");
  EXPECT_TRUE(s.ansi_colour);
  EXPECT_EQ(s.security_level, 30);
  EXPECT_EQ(s.time_left, 55);
  EXPECT_EQ(s.node_text, "1");
}

TEST_F(DropFileTest, DorinfoNodeComesFromThePathWhateverTheFileHolds) {
  s.node_text = "9";
  std::vector<std::string> lines = kDorinfoLines;
  lines.push_back("7");  // a node line some BBSes add
  ASSERT_EQ(Open("DORINFO3.DEF", crlf(lines)), kDoorOk);
  EXPECT_EQ(s.node_text, "3");
}

TEST_F(DropFileTest, DorinfoGraphicsNumber) {
  struct Case {
    const char* line;
    bool seven_bit, colour;
  } cases[] = {
      {"0", true, false}, {"1", false, false}, {"2", false, true},
      {"3", false, true}, {"", true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = kDorinfoLines;
    lines[9] = c.line;
    s = DoorSession{};
    ASSERT_EQ(Open("DORINFO1.DEF", crlf(lines)), kDoorOk);
    EXPECT_EQ(s.seven_bit, c.seven_bit) << c.line;
    EXPECT_EQ(s.ansi_colour, c.colour) << c.line;
    EXPECT_EQ(s.ansi_codes, c.colour) << c.line;
  }
}

// ENiGMA½ writes its user name as first and last name: the door notices, and the
// name stays as the file gives it.
TEST_F(DropFileTest, DorinfoNameWrittenTwiceIsNoticedAndKept) {
  struct Case {
    const char* first;
    const char* last;
    bool twice;
    const char* name;
  } cases[] = {
      {"jsmith", "jsmith", true, "jsmith jsmith"}, {"JSmith", "jsmith", true, "JSmith jsmith"},
      {"JOHN", "SMITH", false, "JOHN SMITH"},      {"JOHN", "JOHNS", false, "JOHN JOHNS"},
      {"", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = kDorinfoLines;
    lines[6] = c.first;
    lines[7] = c.last;
    s = DoorSession{};
    Open("DORINFO1.DEF", crlf(lines));
    EXPECT_EQ(s.name_written_twice, c.twice);
    if (*c.name) {
      EXPECT_EQ(s.caller_name, c.name);
    }
  }
  s = DoorSession{};
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(10, "JSMITH JSMITH").bytes()), kDoorOk);
  EXPECT_FALSE(s.name_written_twice);
}

TEST_F(DropFileTest, DorinfoComZeroIsLocalAndSkipsTheRateLine) {
  std::vector<std::string> lines = kDorinfoLines;
  lines[3] = "COM0";
  ASSERT_EQ(Open("DORINFO1.DEF", crlf(lines)), kDoorOk);
  EXPECT_EQ(s.com_port, 0);
  EXPECT_EQ(s.baud_text, "Local");
  EXPECT_EQ(s.first_name, "JOHN");
}

TEST_F(DropFileTest, DorinfoOverlongNamesAreCutToSize) {
  std::vector<std::string> lines = kDorinfoLines;
  lines[0] = std::string(80, 'B');
  lines[1] = "MAXIMILIAN-ALEXANDER";
  lines[2] = "WORTHINGTON";
  lines[6] = "BARTHOLOMEW-JONATHAN";
  lines[7] = "SMITHERSON";
  ASSERT_EQ(Open("DORINFO1.DEF", crlf(lines)), kDoorOk);
  EXPECT_EQ(s.bbs_name, std::string(63, 'B'));
  EXPECT_EQ(s.sysop_name, "MAXIMILIAN-ALEXANDER WORT");
  EXPECT_EQ(s.first_name, "BARTHOLOMEW-JON");
  EXPECT_EQ(s.caller_name, "BARTHOLOMEW-JONATHAN SMIT");
}

// ---- GENERIC.SYS ----------------------------------------------------------------

TEST_F(DropFileTest, ReadsGenericSys) {
  struct Case {
    const char* port_line;
    int port;
    const char* baud;
  } cases[] = {{"COM0:", 0, "Local"}, {"COM2:", 2, ""}};
  for (const auto& c : cases) {
    s = DoorSession{};
    ASSERT_EQ(Open("GENERIC.SYS", crlf({"SYSOP WITH A LONG NAME", c.port_line, "30"})), kDoorOk);
    EXPECT_EQ(s.drop_format, DropFormat::kGenericSys);
    EXPECT_EQ(s.sysop_name, "SYSOP WITH A LO");
    EXPECT_EQ(s.com_port, c.port);
    EXPECT_EQ(s.baud_text, c.baud);
    EXPECT_EQ(s.time_left, 30);
  }
}

// ---- DOOR32.SYS --------------------------------------------------------------------

TEST_F(DropFileTest, ReadsEveryDoor32Field) {
  ASSERT_EQ(Open("DOOR32.SYS", crlf(kDoor32Lines)), kDoorOk);
  EXPECT_EQ(s.drop_format, DropFormat::kDoor32);
  EXPECT_EQ(s.door32_comm_type, 2);
  EXPECT_EQ(s.door32_handle, 7);
  EXPECT_EQ(s.baud_text, "38400");
  EXPECT_EQ(s.bbs_name, "");
  EXPECT_EQ(s.user_record_number, 33);
  EXPECT_EQ(s.caller_name, "John Q Public");
  EXPECT_EQ(s.first_name, "John");
  EXPECT_EQ(s.security_level, 20);
  EXPECT_EQ(s.security_text, "20");
  EXPECT_EQ(s.time_left, 50);
  EXPECT_TRUE(s.ansi_colour);
  EXPECT_TRUE(s.ansi_codes);
  EXPECT_EQ(s.node_text, "5");
  EXPECT_FALSE(s.local_mode);
  EXPECT_EQ(s.com_port, 1);
  EXPECT_EQ(s.port_text, "1");
  EXPECT_EQ(s.logon_time_text, "12:34");
}

TEST_F(DropFileTest, Door32CommTypeZeroIsLocal) {
  std::vector<std::string> lines = kDoor32Lines;
  lines[0] = "0";
  lines[1] = "0";
  ASSERT_EQ(Open("DOOR32.SYS", crlf(lines)), kDoorOk);
  EXPECT_EQ(s.door32_comm_type, 0);
  EXPECT_TRUE(s.local_mode);
  EXPECT_EQ(s.baud_text, "Local");
  EXPECT_EQ(s.com_port, 0);
}

TEST_F(DropFileTest, Door32EmulationGivesAnsiForAnsiAvatarAndRip) {
  struct Case {
    const char* line;
    bool ansi;
  } cases[] = {{"0", false}, {"1", true}, {"2", true}, {"3", true}, {"4", false}, {"", false}};
  for (const auto& c : cases) {
    std::vector<std::string> lines = kDoor32Lines;
    lines[9] = c.line;
    s = DoorSession{};
    ASSERT_EQ(Open("DOOR32.SYS", crlf(lines)), kDoorOk);
    EXPECT_EQ(s.ansi_colour, c.ansi) << c.line;
    EXPECT_EQ(s.ansi_codes, c.ansi) << c.line;
  }
}

TEST_F(DropFileTest, Door32OverlongFieldsAreCutAndHugeNumbersClamped) {
  std::vector<std::string> lines = kDoor32Lines;
  lines[1] = "99999999999999999999999";
  lines[2] = "115200";
  lines[5] = "Maximilian-Alexander Worthington III";
  lines[7] = "1000";
  lines[10] = "123";
  ASSERT_EQ(Open("DOOR32.SYS", crlf(lines)), kDoorOk);
  EXPECT_EQ(s.door32_handle, INT32_MAX);
  EXPECT_EQ(s.baud_text, "11520");
  EXPECT_EQ(s.caller_name, "Maximilian-Alexander Wort");
  EXPECT_EQ(s.first_name, "Maximilian-Ale");
  EXPECT_EQ(s.security_level, 255);
  EXPECT_EQ(s.node_text, "12");
}

// ---- PCBOARD.SYS ------------------------------------------------------------------

TEST(MbfSingleTest, DecodesKnownValues) {
  struct Case {
    uint8_t bytes[4];
    double value;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0.0},
      {{0x12, 0x34, 0x56, 0x00}, 0.0},
      {{0x00, 0x00, 0x00, 0x81}, 1.0},
      {{0x00, 0x00, 0x80, 0x81}, -1.0},
      {{0x00, 0x00, 0x00, 0x80}, 0.5},
      {{0x00, 0x00, 0x70, 0x86}, 60.0},
      {{0x00, 0x00, 0x61, 0x8C}, 3600.0},
      {{0x00, 0xC0, 0x28, 0x8C}, 2700.0},
      {{0x00, 0xA0, 0x0C, 0x90}, 36000.0},
      {{0x00, 0x00, 0x20, 0x83}, 5.0},
      {{0x01, 0x00, 0x00, 0x81}, 1.0 + 1.0 / 8388608},
      {{0x00, 0x00, 0x6F, 0x86}, 59.75},
      {{0x00, 0x80, 0xEF, 0x87}, -119.75},
      {{0xC0, 0xDB, 0x0C, 0x90}, 36059.75},
  };
  for (const auto& c : cases) EXPECT_EQ(mbf_single(c.bytes), c.value) << c.value;
}

TEST_F(DropFileTest, ReadsEveryLongPcboardField) {
  const Pcboard p = long_pcboard();
  ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
  EXPECT_EQ(s.drop_format, DropFormat::kPcboard);
  EXPECT_FALSE(s.short_pcboard);
  EXPECT_TRUE(s.screen_on);
  EXPECT_FALSE(s.printer_on);
  EXPECT_TRUE(s.page_bell);
  EXPECT_FALSE(s.caller_alarm);
  EXPECT_EQ(s.sysop_next_char, 'N');
  EXPECT_TRUE(s.error_correcting);
  EXPECT_TRUE(s.ansi_colour);
  EXPECT_TRUE(s.ansi_codes);
  EXPECT_FALSE(s.seven_bit);
  EXPECT_EQ(s.node_chat_char, 'U');
  EXPECT_EQ(s.dte_text, "38400");
  EXPECT_EQ(s.baud_text, "14400");
  EXPECT_EQ(s.user_record_number, 17);
  EXPECT_EQ(s.first_name, "JOHN");
  EXPECT_EQ(s.caller_password, "SECRET");
  EXPECT_EQ(s.logon_minute, 600);
  EXPECT_EQ(s.time_used_today, 30);
  EXPECT_EQ(s.logon_time_text, "10:00");
  EXPECT_EQ(s.time_allowed, 90);
  EXPECT_EQ(s.download_k_limit, 1024);
  EXPECT_EQ(s.conference, 3);
  EXPECT_EQ(s.conference_add_time, 10);
  EXPECT_EQ(s.time_credits, 5);
  EXPECT_EQ(s.caller_name, "JOHN Q SMITH");
  EXPECT_EQ(s.time_left, 45);
  EXPECT_EQ(s.node_text, "7");
  EXPECT_EQ(s.event_time_text, "14:00");
  EXPECT_TRUE(s.event_active);
  EXPECT_FALSE(s.event_slide);
  EXPECT_EQ(s.com_port, 2);
  EXPECT_EQ(s.port_text, "2");
  EXPECT_FALSE(s.drop_text_read);
  // The record stays open, locked and rewound for the write-back.
  EXPECT_EQ(s.pcboard_size, 160u);
  EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), s.pcboard_record.begin()));
  ASSERT_GE(s.pcboard_fd, 0);
  EXPECT_EQ(::lseek(s.pcboard_fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(fcntl(s.pcboard_fd, F_GETFL) & O_ACCMODE, O_RDWR);
  int other = ::open(path_.c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(other, F_OFD_SETLK, &fl), -1);
  ::close(other);
}

TEST_F(DropFileTest, LongPcboardGraphicsAndScreenCodeByte) {
  struct Case {
    char graphics;
    uint8_t byte128;
    bool colour, codes, seven_bit;
  } cases[] = {
      {'Y', 0, true, true, false},  {'N', 0, false, false, false}, {'7', 0, false, false, true},
      {'N', 1, false, true, false}, {'7', 1, false, true, true},
  };
  for (const auto& c : cases) {
    Pcboard p = long_pcboard();
    p.bytes[lay::kGraphics] = static_cast<uint8_t>(c.graphics);
    p.bytes[lay::kAnsiCodes] = c.byte128;
    s = DoorSession{};
    ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
    EXPECT_EQ(s.ansi_colour, c.colour) << c.graphics << int(c.byte128);
    EXPECT_EQ(s.ansi_codes, c.codes) << c.graphics << int(c.byte128);
    EXPECT_EQ(s.seven_bit, c.seven_bit) << c.graphics << int(c.byte128);
    ::close(s.pcboard_fd);
    s.pcboard_fd = -1;
  }
}

TEST_F(DropFileTest, PcboardFullNameKeepsAtMostThreeWords) {
  struct Case {
    const char* name;
    const char* caller_name;
  } cases[] = {
      {"JOHN  Q   SMITH JR", "JOHN Q SMITH"},
      {"   MADONNA", "MADONNA"},
      {"A B C D E", "A B C"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Pcboard p = long_pcboard();
    p.text(lay::kFullName, std::string(25, ' ')).text(lay::kFullName, c.name);
    s = DoorSession{};
    ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
    EXPECT_EQ(s.caller_name, c.caller_name) << c.name;
    ::close(s.pcboard_fd);
    s.pcboard_fd = -1;
  }
}

TEST_F(DropFileTest, LongPcboardEdgeValues) {
  Pcboard p = long_pcboard();
  p.i16(lay::kUsedToday, -32768)
      .raw(lay::kNode, {200})
      .text(lay::kComPort, "9")
      .text(lay::kFirstName, "BARTHOLOMEW-JONATHAN");
  ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
  EXPECT_EQ(s.time_used_today, 32767);
  EXPECT_EQ(s.node_text, "20");  // a three-digit node does not fit the field
  EXPECT_EQ(s.com_port, 0);      // only "0"-"8" is a port
  EXPECT_EQ(s.port_text, "");
  EXPECT_EQ(s.first_name, "BARTHOLOMEW-JON");
}

TEST_F(DropFileTest, ReadsEveryShortPcboardField) {
  ASSERT_EQ(Open("PCBOARD.SYS", short_pcboard().str()), kDoorOk);
  EXPECT_TRUE(s.short_pcboard);
  EXPECT_EQ(s.node_text, " ");
  EXPECT_TRUE(s.screen_on);
  EXPECT_TRUE(s.page_bell);
  EXPECT_EQ(s.sysop_next_char, 'N');
  EXPECT_EQ(s.baud_text, "2400");
  EXPECT_EQ(s.com_port, 1);
  EXPECT_EQ(s.caller_name, "JANE DOE");
  EXPECT_EQ(s.first_name, "JANE");
  EXPECT_TRUE(s.ansi_colour);
  EXPECT_TRUE(s.ansi_codes);
  EXPECT_EQ(s.caller_password, "PASS");
  EXPECT_EQ(s.user_record_number, 17);
  EXPECT_EQ(s.logon_minute, 600);
  EXPECT_EQ(s.time_allowed, 45);
  EXPECT_EQ(s.logon_time_text, "10:00");
  EXPECT_EQ(s.conference, 2);
  EXPECT_EQ(s.conference_add_time, 10);
  EXPECT_EQ(s.time_credits, 5);
  EXPECT_TRUE(s.error_correcting);
  EXPECT_EQ(s.node_chat_char, 'U');
  EXPECT_EQ(s.pcboard_size, 128u);
  EXPECT_GE(s.pcboard_fd, 0);
}

// Seconds cut to a whole number first, then divided by 60 (C division, towards
// zero): 119.75 s is 1 minute, not 2; -59.75 s is 0, not -1.
TEST_F(DropFileTest, ShortPcboardMbfTimesAreTruncatedThenMinutes) {
  struct Case {
    std::initializer_list<uint8_t> seconds;
    int16_t minutes;
  } cases[] = {
      {{0x00, 0x00, 0x70, 0x86}, 1},      // 60.0
      {{0x00, 0x00, 0x61, 0x8C}, 60},     // 3600.0
      {{0x00, 0x00, 0x6C, 0x86}, 0},      // 59.0
      {{0x00, 0x00, 0x6F, 0x86}, 0},      // 59.75
      {{0x00, 0x00, 0x72, 0x86}, 1},      // 60.5
      {{0x00, 0x80, 0x6F, 0x87}, 1},      // 119.75
      {{0x00, 0xF8, 0x60, 0x8C}, 59},     // 3599.5
      {{0x00, 0x00, 0x00, 0x00}, 0},      // 0
      {{0x00, 0x00, 0xEF, 0x86}, 0},      // -59.75
      {{0x00, 0x00, 0xF2, 0x86}, -1},     // -60.5
      {{0x00, 0x80, 0xEF, 0x87}, -1},     // -119.75
      {{0x00, 0x00, 0xE1, 0x8C}, -60},    // -3600.0
      {{0x00, 0x00, 0x00, 0xFF}, 32767},  // about 2^126: clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    Pcboard p = short_pcboard();
    p.raw(sht::kAllowedSeconds, c.seconds).raw(sht::kLogonSeconds, c.seconds);
    s = DoorSession{};
    ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
    EXPECT_EQ(s.time_allowed, c.minutes);
    EXPECT_EQ(s.logon_minute, c.minutes);
    ::close(s.pcboard_fd);
    s.pcboard_fd = -1;
  }
}

TEST_F(DropFileTest, ShortPcboardRateAndGraphics) {
  struct Case {
    const char* rate;
    uint8_t g56, g57;
    const char* baud;
    int port;
    bool colour, seven_bit;
  } cases[] = {
      {"LOCA", 'Y', 0, "Local", 0, true, false},
      {"9600", 'N', 0, "9600", 1, false, false},
      {"2400", '7', 0, "2400", 1, false, true},
      {"2400", '7', ' ', "2400", 1, true, false},  // "7" alone only when byte 57 is zero
  };
  for (const auto& c : cases) {
    Pcboard p = short_pcboard();
    p.text(sht::kRate, c.rate).raw(sht::kGraphics, {c.g56, c.g57});
    s = DoorSession{};
    ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
    EXPECT_EQ(s.baud_text, c.baud) << c.rate;
    EXPECT_EQ(s.com_port, c.port) << c.rate;
    EXPECT_EQ(s.ansi_colour, c.colour) << c.rate << c.g56;
    EXPECT_EQ(s.seven_bit, c.seven_bit) << c.rate << c.g56;
    ::close(s.pcboard_fd);
    s.pcboard_fd = -1;
  }
}

TEST_F(DropFileTest, PcboardWithoutACallerIsNotReadAndIsClosed) {
  struct Case {
    const char* what;
    Pcboard record;
  } cases[] = {
      {"long, blank bytes 9-28",
       long_pcboard().text(pcb::kCallerCheck, std::string(pcb::kCallerCheckSize, ' '))},
      {"short, blank bytes 9-28",
       short_pcboard().text(pcb::kCallerCheck, std::string(pcb::kCallerCheckSize, ' '))},
      {"long, first name starts with a space", long_pcboard().text(lay::kFirstName, " JOHN")},
      {"short, blank first name", short_pcboard().text(sht::kFirstName, std::string(15, ' '))},
      {"short, first name starts with a space", short_pcboard().text(sht::kFirstName, " JANE")},
  };
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    s = DoorSession{};
    EXPECT_EQ(Open("PCBOARD.SYS", c.record.str()), kDropNotRead) << c.what;
    EXPECT_EQ(s.pcboard_fd, -1) << c.what;
    EXPECT_EQ(open_fd_count(), fds) << c.what;
  }
}

TEST_F(DropFileTest, PcboardHeldByAnotherDoorIsNotOpened) {
  path_ = dir_.file("PCBOARD.SYS");
  write_file(path_, long_pcboard().str());
  int other = ::open(path_.c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &fl), 0);
  const int fds = open_fd_count();
  EXPECT_EQ(read_drop_file(path_, "12:34:56", s), kDropNotOpened);
  EXPECT_EQ(s.pcboard_fd, -1);
  EXPECT_EQ(open_fd_count(), fds);
  ::close(other);
}

// ---- errors -------------------------------------------------------------------------

TEST_F(DropFileTest, ErrorCodes) {
  EXPECT_EQ(read_drop_file(dir_.file("DOOR.SYS"), "12:34:56", s), kDropNotOpened);
  EXPECT_EQ(read_drop_file(dir_.file("PCBOARD.SYS"), "12:34:56", s), kDropNotOpened);
  s = DoorSession{};
  EXPECT_EQ(Open("EXITINFO.BBS", DoorSys().bytes()), kDropUnknown);
  EXPECT_EQ(s.drop_format, DropFormat::kNone);
  EXPECT_FALSE(s.drop_text_read);
  // A directory opens read-only but cannot be read.
  ASSERT_EQ(::mkdir(dir_.file("DOOR.SYS.d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.file("DOOR.SYS.d/GENERIC.SYS").c_str(), 0755), 0);
  const int fds = open_fd_count();
  EXPECT_EQ(read_drop_file(dir_.file("DOOR.SYS.d/GENERIC.SYS"), "12:34:56", s), kDropNotRead);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(DropFileTest, PathIsOpenedExactlyAsGiven) {
  write_file(dir_.file("door.sys"), DoorSys().bytes());
  EXPECT_EQ(read_drop_file(dir_.file("DOOR.SYS"), "12:34:56", s), kDropNotOpened);
  EXPECT_EQ(read_drop_file(dir_.file("door.sys"), "12:34:56", s), kDoorOk);
  EXPECT_EQ(s.caller_name, "JOHN SMITH");
}

// ---- sweeps ---------------------------------------------------------------------------

struct SweepFormat {
  const char* name;
  std::string bytes;
  bool may_refuse;  // PCBOARD.SYS refuses a record without a caller
};

std::vector<SweepFormat> sweep_formats() {
  return {
      {"DOOR.SYS", DoorSys().bytes(), false},
      {"CALLINFO.BBS", crlf(kCallinfoLines), false},
      {"DORINFO1.DEF", crlf(kDorinfoLines), false},
      {"GENERIC.SYS", crlf({"SYSOP", "COM1:", "30"}), false},
      {"DOOR32.SYS", crlf(kDoor32Lines), false},
      {"PCBOARD.SYS", long_pcboard().str(), true},
      {"PCBOARD.SYS", short_pcboard().str(), true},
  };
}

TEST_F(DropFileTest, EveryPrefixOfADropFileOpensOrFailsCleanly) {
  const int fds = open_fd_count();
  for (const auto& f : sweep_formats()) {
    for (size_t len = 0; len <= f.bytes.size(); ++len) {
      s = DoorSession{};
      int rc = Open(f.name, f.bytes.substr(0, len));
      if (f.may_refuse && rc == kDropNotRead) {
        EXPECT_EQ(s.pcboard_fd, -1);
      } else {
        ASSERT_EQ(rc, kDoorOk) << f.name << " cut to " << len;
      }
      expect_fields_within_size(s);
      if (s.pcboard_fd >= 0) {
        EXPECT_EQ(s.pcboard_size, len);
        ::close(s.pcboard_fd);
        s.pcboard_fd = -1;
      }
      ASSERT_EQ(open_fd_count(), fds) << f.name << " cut to " << len;
    }
  }
}

TEST_F(DropFileTest, PcboardCutBeforeByte114IsReadInTheShortLayout) {
  const std::string bytes = long_pcboard().str();
  ASSERT_EQ(Open("PCBOARD.SYS", bytes.substr(0, lay::kLayoutMark)), kDoorOk);
  EXPECT_TRUE(s.short_pcboard);
  ::close(s.pcboard_fd);
  s = DoorSession{};
  ASSERT_EQ(Open("PCBOARD.SYS", bytes.substr(0, lay::kLayoutMark + 1)), kDoorOk);
  EXPECT_FALSE(s.short_pcboard);
  EXPECT_EQ(s.event_time_text, "14:");
  EXPECT_EQ(s.time_left, 45);
  EXPECT_FALSE(s.event_active);  // past the end: left as it was
}

TEST_F(DropFileTest, RandomBytesNeverOverrunAField) {
  std::mt19937 rng(1992);
  const char* kAlphabet =
      "0123456789 -:YNGR7EL\r\n\x1a"
      "COMabc";
  for (const auto& f : sweep_formats()) {
    for (int round = 0; round < 200; ++round) {
      std::string bytes = f.bytes;
      for (int i = 0; i < 12 && !bytes.empty(); ++i) {
        size_t at = rng() % bytes.size();
        bytes[at] = (rng() % 2) ? kAlphabet[rng() % std::strlen(kAlphabet)]
                                : static_cast<char>(rng() % 256);
      }
      s = DoorSession{};
      int rc = Open(f.name, bytes);
      EXPECT_TRUE(rc == kDoorOk || (f.may_refuse && rc == kDropNotRead)) << f.name;
      expect_fields_within_size(s);
      if (s.pcboard_fd >= 0) {
        ::close(s.pcboard_fd);
        s.pcboard_fd = -1;
      }
    }
  }
}

}  // namespace
}  // namespace doorkit
