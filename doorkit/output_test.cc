#include "doorkit/output.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/fake_port.h"
#include "testing/fake_screen.h"

namespace doorkit {
namespace {

using testing_support::FakePort;
using testing_support::FakeScreen;

// Output on a fake line and screen: what reaches each side under the session's
// switches (line off, screen off, colour and ANSI of the caller).
class OutputTest : public ::testing::Test {
 protected:
  OutputTest() {
    auto port = std::make_unique<FakePort>();
    port_ = port.get();
    line_.open_port(std::move(port), 1);
    output_.set_screen(&screen_);
  }

  DoorSession session_;
  LineFlags flags_;
  SerialDriver line_{session_, flags_};
  FakePort* port_ = nullptr;
  FakeScreen screen_;
  Output output_{session_, flags_, line_};
};

TEST_F(OutputTest, EachSideGetsTextOnlyWhileItsSwitchIsOn) {
  struct Case {
    bool remote_off, screen_on;
    const char* sent;
    const char* shown;
  } cases[] = {
      {false, true, "hi\r\n", "hi\r\n"},
      {true, true, "", "hi\r\n"},
      {false, false, "hi\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.remote_off << c.screen_on);
    size_t sent_before = port_->written().size();
    size_t shown_before = screen_.plain_text.size();
    flags_.remote_off = c.remote_off;
    session_.screen_on = c.screen_on;
    int lines = output_.line_counter();
    output_.put_text("hi");
    output_.put_newline();
    EXPECT_EQ(port_->written().substr(sent_before), c.sent);
    EXPECT_EQ(screen_.plain_text.substr(shown_before), c.shown);
    EXPECT_EQ(output_.line_counter(), lines + 1) << "a line end counts either way";
  }
}

TEST_F(OutputTest, ColourGoesToTheCallerOnlyWithColourAndTheScreenAlways) {
  struct Case {
    bool caller_colour;
    int colour;
    const char* sent;
    const char* shown;
    int current;
  } cases[] = {
      {true, 12, "\x1b[1;31m", "\x1b[1;31m", 12},
      {true, 18, "\x1b[0;37m", "\x1b[0;37m", 7},
      {false, 12, "", "\x1b[0;37m", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    size_t sent_before = port_->written().size();
    size_t shown_before = screen_.console_bytes.size();
    session_.ansi_colour = c.caller_colour;
    output_.set_colour(c.colour);
    EXPECT_EQ(port_->written().substr(sent_before), c.sent);
    EXPECT_EQ(screen_.console_bytes.substr(shown_before), c.shown);
    EXPECT_EQ(output_.current_colour(), c.current);
  }
}

}  // namespace
}  // namespace doorkit
