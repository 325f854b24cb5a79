/*
 * Opens a small GENERIC.SYS through the fixture, for port 0 and port 2, and checks the session
 * fields it fills.
 */
#include <gtest/gtest.h>

#include "doorkit/drop_files.h"
#include "testing/drop_file_fixture.h"

namespace doorkit {
namespace {

using testing_support::crlf;
using testing_support::DropFileTest;

// ---- GENERIC.SYS ----------------------------------------------------------------

TEST_F(DropFileTest, ReadsGenericSys) {
  struct Case {
    const char* port_line;
    int port;
    const char* baud;
  } cases[] = {{"COM0:", 0, "Local"}, {"COM2:", 2, ""}};
  for (const auto& c : cases) {
    // A fresh session keeps "Local" from the first case out of the second.
    s = DoorSession{};
    ASSERT_EQ(Open("GENERIC.SYS", crlf({"SYSOP WITH A LONG NAME", c.port_line, "30"})), kDoorOk);
    EXPECT_EQ(s.drop_format, DropFormat::kGenericSys);
    // The 22-character name is cut to 15.
    EXPECT_EQ(s.sysop_name, "SYSOP WITH A LO");
    EXPECT_EQ(s.com_port, c.port);
    EXPECT_EQ(s.baud_text, c.baud);
    EXPECT_EQ(s.time_left, 30);
  }
}

}  // namespace
}  // namespace doorkit
