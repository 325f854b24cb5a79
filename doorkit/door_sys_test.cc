/*
 * Feeds DOOR.SYS images through the fixture's Open and checks the session that results. A complete
 * sample file is the starting point; each test replaces or cuts off the lines it is about, so the
 * remaining lines stay valid and a failure points at the changed one. The session s belongs to the
 * fixture, and loops reset it before each case because the reader leaves fields without input as
 * they were. The expectations also pin down how text is cut, numbers are clamped and dates are
 * rearranged.
 */
#include <gtest/gtest.h>

#include <string>

#include "doorkit/drop_files.h"
#include "testing/drop_file_fixture.h"

namespace doorkit {
namespace {

using testing_support::DoorSys;
using testing_support::DropFileTest;
using testing_support::expect_fields_within_size;

// ---- DOOR.SYS -------------------------------------------------------------------

TEST_F(DropFileTest, ReadsEveryDoorSysField) {
  // The asserting form stops the test when the file is refused, as the checks below would then
  // only report a session that was never filled.
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().bytes()), kDoorOk);
  EXPECT_EQ(s.drop_format, DropFormat::kDoorSys);
  EXPECT_EQ(s.com_port, 2);
  EXPECT_EQ(s.port_text, "2");
  EXPECT_EQ(s.baud_text, "14400");
  EXPECT_EQ(s.data_bits, '8');
  EXPECT_EQ(s.node_text, "3");
  EXPECT_EQ(s.dte_text, "38400");
  EXPECT_TRUE(s.screen_starts_on);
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
  EXPECT_FALSE(s.local_caller);
  EXPECT_EQ(pcboard.fd, -1);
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
  // Only the fourth character counts and it must be a digit: COM9 without a colon gives 9, while
  // COMX:, CO and an empty line all give port 0. Port 0 in turn makes the rate text "Local".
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
  // The text is cut to five characters first, sign included, and then converted and clamped. So
  // 123456 gives 12345, -99999 becomes "-9999" and gives -9999, and 99999 fits the five characters
  // but is clamped to 32767, the top of int16_t.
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
    // The text is made from the clamped level and not copied from the line: 300 reads back as
    // "255" and x as "0".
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
    EXPECT_EQ(s.screen_starts_on, c.value) << c.line;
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
  // The expected values fit pairs counted from the end of the line: the last two characters, then
  // the pair starting eight from the end, then the pair starting five from the end. 1-15-24 is one
  // short, so its month drops out and 2415 remains. In 01-15-2024 the longer year shifts the later
  // pairs onto the dashes, giving 24, -1 and -2.
  for (const auto& c : cases) {
    s = DoorSession{};
    ASSERT_EQ(Open("DOOR.SYS", DoorSys().set(17, c.line).set(25, c.line).bytes()), kDoorOk);
    EXPECT_EQ(s.caller_record.last_call_date, c.yymmdd) << c.line;
    EXPECT_EQ(s.caller_record.expiry_date, c.yymmdd) << c.line;
  }
}

TEST_F(DropFileTest, DoorSysOverlongFieldsAreCutToSize) {
  DoorSys d;
  // The name has its first blank after 30 characters, beyond the 25 that are kept. The first name
  // therefore finds no blank to stop at and is cut by its own limit of 14.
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
  // Copied before s is reset and filled again from the other form of the file.
  DoorSession from_lf = s;
  s = DoorSession{};
  ASSERT_EQ(Open("DOOR.SYS", DoorSys().bytes()), kDoorOk);
  EXPECT_EQ(from_lf.caller_name, s.caller_name);
  EXPECT_EQ(from_lf.time_left, s.time_left);
  EXPECT_EQ(from_lf.sysop_name, s.sysop_name);
  EXPECT_EQ(from_lf.caller_record.comment, s.caller_record.comment);
  // Comparing the two sessions alone would also pass if both had stayed empty; this literal rules
  // that out.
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
  EXPECT_TRUE(s.screen_starts_on);
  EXPECT_EQ(s.caller_name, "");
  EXPECT_EQ(s.time_left, 0);
}

}  // namespace
}  // namespace doorkit
