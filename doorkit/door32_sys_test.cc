#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doorkit/drop_files.h"
#include "testing/drop_file_fixture.h"

namespace doorkit {
namespace {

using testing_support::crlf;
using testing_support::DropFileTest;
using testing_support::kDoor32Lines;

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
  EXPECT_FALSE(s.local_caller);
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
  EXPECT_TRUE(s.local_caller);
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
    // The reader only ever turns the ANSI flags on, so without a fresh session the true from "3"
    // could carry over into "4".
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
  // Far more digits than 32 bits can hold: the value stops at the maximum instead of wrapping.
  EXPECT_EQ(s.door32_handle, INT32_MAX);
  EXPECT_EQ(s.baud_text, "11520");
  EXPECT_EQ(s.caller_name, "Maximilian-Alexander Wort");
  // The first word ends at a space, not at the hyphen, so here the 14-character limit decides
  // where the name is cut.
  EXPECT_EQ(s.first_name, "Maximilian-Ale");
  // 1000 saturates at the top of the 0 to 255 range.
  EXPECT_EQ(s.security_level, 255);
  EXPECT_EQ(s.node_text, "12");
}

}  // namespace
}  // namespace doorkit
