/*
 * Checks the exact bytes Output sends down the line and shows on the local screen. The first tests
 * build Output by hand on a shared session state and a serial driver, and flip the switches in
 * that state directly. The later ones take it from a door opened through OpenDoorTest, so the
 * caller's graphics setting decides colour and ANSI. The fakes keep adding to what they hold, so
 * the hand-built tests note lengths first and compare the tail, while the door tests read the new
 * bytes through Sent().
 */
#include "doorkit/output.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/fake_port.h"
#include "testing/fake_screen.h"
#include "testing/open_door.h"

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
    // The port moves into line_ on the next line; the raw pointer taken here is how the tests
    // still reach what was written.
    port_ = port.get();
    line_.open_port(std::move(port), 1);
    output_.set_screen(&screen_);
  }

  // The order of these members matters: line_ is built from state_, and output_ from both, so each
  // must be declared after what it uses.
  SessionState state_;
  SerialDriver line_{state_};
  FakePort* port_ = nullptr;
  FakeScreen screen_;
  Output output_{state_, line_};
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
    // Both fakes still hold the earlier cases' bytes, so the lengths taken here mark where this
    // case's own output begins.
    size_t sent_before = port_->written().size();
    size_t shown_before = screen_.plain_text.size();
    state_.remote_off = c.remote_off;
    state_.screen_on = c.screen_on;
    int lines = output_.line_counter();
    output_.put_text("hi");
    output_.put_newline();
    EXPECT_EQ(port_->written().substr(sent_before), c.sent);
    EXPECT_EQ(screen_.plain_text.substr(shown_before), c.shown);
    // The second case has the line off and the third the screen off, yet the counter goes up by
    // one in both.
    EXPECT_EQ(output_.line_counter(), lines + 1) << "a line end counts either way";
  }
}

// Colour 12 reaches both sides when the caller has colour. Without it the line gets nothing, the
// screen gets the sequence of 7, and 7 becomes the current colour. A number outside the table, 18
// here, also ends up as 7.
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
    output_.set_terminal(c.caller_colour, c.caller_colour);
    output_.set_colour(c.colour);
    EXPECT_EQ(port_->written().substr(sent_before), c.sent);
    EXPECT_EQ(screen_.console_bytes.substr(shown_before), c.shown);
    EXPECT_EQ(output_.current_colour(), c.current);
  }
}

// ---------------------------------------------------------------- in an open door

// The same part in a session door_open brought up from a drop file, driven as a
// door drives it.
using testing_support::OpenDoorTest;
class OutputInADoorTest : public OpenDoorTest {};

// The numbers 0 and 17 still get sequences of their own, while -1 and 18 on either side fall back
// to that of 7.
TEST_F(OutputInADoorTest, ColourOutsideTheTableAndWithoutColourIsSeven) {
  Open(true, "GR");
  struct Case {
    int colour;
    const char* sent;
  } cases[] = {{18, "\x1b[0;37m"}, {-1, "\x1b[0;37m"},    {12, "\x1b[1;31m"},
               {1, "\x1b[34;40m"}, {17, "\x1b[0;31;47m"}, {0, "\x1b[0m"}};
  for (const auto& c : cases) {
    door_->output().set_colour(c.colour);
    EXPECT_EQ(Sent(), c.sent) << c.colour;
  }
}

TEST_F(OutputInADoorTest, CallerWithoutColourNeverReceivesAColourSequence) {
  Open(true, "NG");
  door_->output().set_colour(12);
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(door_->output().current_colour(), 7);
  // The local screen was given colour 7 in place of 12, in step with the current colour.
  EXPECT_EQ(screen_->console_bytes, "\x1b[0;37m");
}

// Rows run from 1 to 25 and columns from 1 to 80; a position outside sends nothing and is not
// moved to the nearest edge. The sequence names the row first, so row 3, column 12 becomes 3;12.
TEST_F(OutputInADoorTest, PositionCursorOnlyInsideTheScreen) {
  Open(true, "GR");
  struct Case {
    int row, column;
    const char* sent;
  } cases[] = {
      {26, 1, ""}, {1, 81, ""}, {0, 5, ""}, {3, 12, "\x1b[3;12H"}, {25, 80, "\x1b[25;80H"}};
  for (const auto& c : cases) {
    door_->output().position_cursor(c.row, c.column);
    EXPECT_EQ(Sent(), c.sent) << c.row << "," << c.column;
  }
}

TEST_F(OutputInADoorTest, ClearScreenSendsAFormFeedWithoutAnsi) {
  Open(true, "7E");
  door_->output().clear_screen();
  EXPECT_EQ(Sent(), "\f");
  EXPECT_EQ(screen_->console_bytes, "\x1b[2J");
}

TEST_F(OutputInADoorTest, ClearScreenSendsAnsiWhenTheCallerHasIt) {
  Open(true, "GR");
  door_->output().clear_screen();
  EXPECT_EQ(Sent(), "\x1b[2J");
  // With leave_flag set the same call sends nothing, though the caller still has ANSI.
  door_->state().leave_flag = true;
  door_->output().clear_screen();
  EXPECT_EQ(Sent(), "");
}

// One erase is step back, write a space over the character, step back again, so a count of 3 gives
// three such groups and 0 gives none.
TEST_F(OutputInADoorTest, BackSpaceSendsOneEraseACount) {
  Open();
  door_->output().back_space(0);
  EXPECT_EQ(Sent(), "");
  door_->output().back_space(3);
  EXPECT_EQ(Sent(), "\b \b\b \b\b \b");
}

TEST_F(OutputInADoorTest, ScreenOffKeepsTextFromTheLocalScreen) {
  Open(true, "NG");
  door_->state().screen_on = false;
  door_->output().put_text("hello");
  // Turning the screen off holds back the text but not the colour: one sequence still reaches the
  // console, that of 7 and not 3, because this caller has no colour.
  door_->output().set_colour(3);
  EXPECT_EQ(screen_->plain_text, "");
  EXPECT_EQ(screen_->console_bytes, "\x1b[0;37m");
  EXPECT_EQ(Sent(), "hello");
}

TEST_F(OutputInADoorTest, NewlineCountsLines) {
  Open();
  int before = door_->output().line_counter();
  door_->output().put_newline();
  door_->output().put_newline();
  EXPECT_EQ(door_->output().line_counter(), before + 2);
  EXPECT_EQ(Sent(), "\r\n\r\n");
}

TEST_F(OutputInADoorTest, LocalSessionSendsNothingToTheLine) {
  Open(false);
  door_->output().put_text("hello");
  // A search rather than an exact match, so other text on the screen does not matter; the line is
  // checked whole and must be empty.
  EXPECT_NE(screen_->plain_text.find("hello"), std::string::npos);
  EXPECT_EQ(port_->written(), "");
}

}  // namespace
}  // namespace doorkit
