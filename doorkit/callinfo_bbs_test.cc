/*
 * Checks what a CALLINFO.BBS puts into the session, through the shared fixture's Open, which
 * returns the result code and leaves the session in s. One test compares a full file field by
 * field; the others change single lines of it, or use a file of two lines, to try the rate codes,
 * mono, the local line and the expert flag. The loops set s to a new session before each file, so
 * that no value carries over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doorkit/drop_files.h"
#include "testing/drop_file_fixture.h"

namespace doorkit {
namespace {

using testing_support::crlf;
using testing_support::DropFileTest;
using testing_support::kCallinfoLines;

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
  EXPECT_FALSE(s.local_caller);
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
    // Port 3 is a marker: code 5 must set it to 0, and the other codes must leave it alone. Code 9
    // and an empty line give no rate text.
    s.com_port = 3;
    ASSERT_EQ(Open("CALLINFO.BBS", crlf({"JANE DOE", c.code})), kDoorOk);
    EXPECT_EQ(s.baud_text, c.baud) << c.code;
    EXPECT_EQ(s.local_caller, c.local) << c.code;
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
  EXPECT_TRUE(s.local_caller);
  EXPECT_EQ(s.baud_text, "Local");
}

TEST_F(DropFileTest, CallinfoExpertLineEGivesOneAndNGivesZero) {
  for (auto [line, expert] : {std::pair{"E", true}, {"N", false}}) {
    std::vector<std::string> lines = kCallinfoLines;
    lines[18] = line;
    // Without a new session, the true left by E could still be there in the N case.
    s = DoorSession{};
    ASSERT_EQ(Open("CALLINFO.BBS", crlf(lines)), kDoorOk);
    EXPECT_EQ(s.expert, expert) << line;
  }
}

}  // namespace
}  // namespace doorkit
