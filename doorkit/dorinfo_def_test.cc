/*
 * Checks how a DORINFOn.DEF file ends up in DoorSession. The tests take the sample lines, mostly
 * with a few replaced, pass them to the fixture's Open and then look at the session s. Line n of
 * the file is lines[n - 1] here. Tests that open several files in a loop start each round from a
 * fresh session, because the reader leaves some fields as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doorkit/drop_files.h"
#include "testing/drop_file_fixture.h"

namespace doorkit {
namespace {

using testing_support::crlf;
using testing_support::DoorSys;
using testing_support::DropFileTest;
using testing_support::kDorinfoLines;

// ---- DORINFOn.DEF -----------------------------------------------------------------

TEST_F(DropFileTest, ReadsEveryDorinfoField) {
  ASSERT_EQ(Open("DORINFO1.DEF", crlf(kDorinfoLines)), kDoorOk);
  EXPECT_EQ(s.drop_format, DropFormat::kDorinfo);
  EXPECT_EQ(s.bbs_name, "THE BBS");
  EXPECT_EQ(s.sysop_name, "SYSOP PERSON");
  EXPECT_EQ(s.com_port, 1);
  EXPECT_EQ(s.port_text, "1");
  // The trailing space stays: text_of cuts by length and trims nothing.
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
  // The preset 9 must give way to the 3 after DORINFO in the path, which open_line_file stores
  // once read_dorinfo is done.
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
    // ansi_codes is or-ed by the reader, so without a fresh session the colour of "3" would still
    // show in the empty-line case.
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
      {"jsmith", "jsmith", true, "jsmith jsmith"},
      {"JSmith", "jsmith", true, "JSmith jsmith"},
      {"JOHN", "SMITH", false, "JOHN SMITH"},
      {"JOHN", "JOHNS", false, "JOHN JOHNS"},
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
    // Two empty names still join to a single space, so the name is not compared in that case.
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
  // 20 characters, the space and 4 of the second word make 25.
  EXPECT_EQ(s.sysop_name, "MAXIMILIAN-ALEXANDER WORT");
  EXPECT_EQ(s.first_name, "BARTHOLOMEW-JON");
  EXPECT_EQ(s.caller_name, "BARTHOLOMEW-JONATHAN SMIT");
}

}  // namespace
}  // namespace doorkit
